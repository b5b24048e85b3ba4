// The header list of one outgoing delivery request, in the form curl takes it
// (CURLOPT_HTTPHEADER), in the order the lines go out:
//   "Host:" (removes curl's own, so that the lower-case one is not rewritten), "host: <host>",
//   for a POST "content-type: application/json" and "content-length: <bytes>",
//   "accept-encoding: gzip", "user-agent: notification-relay/<version>",
//   for a signed POST "webhook-id: …", "webhook-timestamp: …", "webhook-signature: …",
//   "Accept:" (removes curl's own "Accept: */*"), and for a POST whose body is larger than
//   kExpectAbove "Expect:" (removes the "Expect: 100-continue" that curl adds to a large body;
//   curl 7.88 adds it above 1 MiB, older versions above 1,024 bytes, never to a smaller one,
//   so for those the line would only cost curl a look at it for every header it checks).
// Built without curl_slist_append: the list's nodes are the object's own, the fixed lines are
// constants, and the lines that vary share one buffer, inside the object when they fit (those of
// an unsigned request to a host of usual length do). curl only reads the list; it must outlive
// the transfer that sends it.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/redirect_policy.hpp"

namespace relay {

// The Standard Webhooks headers of a signed POST (signing/webhook_signature.hpp), sent after the
// request's own headers in this order.
struct SignatureHeaders {
  std::string id;
  std::string timestamp;
  std::string signature;
};

class RequestHeaders {
 public:
  static constexpr std::size_t kExpectAbove = 1024;

  // `signature`: a signed POST's; none (nullptr) for an unsigned one and for a GET, which never
  // carries one.
  RequestHeaders(std::string_view hostHeader, HopMethod method, std::size_t bodyBytes,
                 const SignatureHeaders* signature);
  RequestHeaders(const RequestHeaders&) = delete;
  RequestHeaders& operator=(const RequestHeaders&) = delete;

  // The first node of the list, for CURLOPT_HTTPHEADER.
  curl_slist* list() { return nodes_.data(); }

  // The lines in the list's order, as curl reads them.
  std::vector<std::string_view> lines() const;

 private:
  static constexpr std::size_t kMaxLines = 11;

  void append(char* line);

  std::array<curl_slist, kMaxLines> nodes_{};
  std::size_t count_ = 0;
  // The varying lines, each ended by a NUL: in `inline_` when they fit, else in `text_`.
  std::array<char, 96> inline_;
  std::string text_;
};

}  // namespace relay
