/*
 * Builds the curl header list of one request without allocating list nodes. The constructor sizes
 * one buffer for the lines that vary and writes each of them into it, ended by a NUL. It then
 * links the fixed and varying lines, in send order, through append into the object's own node
 * array. lines() walks the same links to read the lines back.
 */
#include "delivery/request_headers.hpp"

#include <charconv>
#include <initializer_list>
#include <stdexcept>

namespace relay {
namespace {

// curl reads the lines and never writes them; its list type only has no const.
char* fixed(const char* line) {
  return const_cast<char*>(line);
}

constexpr std::string_view kHost = "host: ";
constexpr std::string_view kContentLength = "content-length: ";
constexpr std::string_view kWebhookId = "webhook-id: ";
constexpr std::string_view kWebhookTimestamp = "webhook-timestamp: ";
constexpr std::string_view kWebhookSignature = "webhook-signature: ";

}  // namespace

RequestHeaders::RequestHeaders(std::string_view hostHeader, HopMethod method, std::size_t bodyBytes,
                               const SignatureHeaders* signature) {
  const bool post = method == HopMethod::post;
  // A GET never carries signature lines, whatever the caller passes.
  if (!post) signature = nullptr;
  char digits[24];
  // 24 characters hold any 64-bit size in decimal, which needs at most 20 digits.
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, bodyBytes);
  const std::string_view length(digits, static_cast<std::size_t>(end - digits));

  // Every varying line in one buffer, sized first.
  std::size_t size = kHost.size() + hostHeader.size() + 1;
  // Each line counts its prefix, its value and a closing NUL. For example, host "example.org"
  // takes 6 + 11 + 1 = 18 bytes.
  if (post) size += kContentLength.size() + length.size() + 1;
  if (signature) {
    size += kWebhookId.size() + signature->id.size() + 1 + kWebhookTimestamp.size() +
            signature->timestamp.size() + 1 + kWebhookSignature.size() +
            signature->signature.size() + 1;
  }
  char* text = inline_.data();
  // text_ is used only when the lines exceed the 96 inline bytes. The object can be neither copied
  // nor moved, so node pointers into either buffer stay valid.
  if (size > inline_.size()) {
    text_.resize(size);
    text = text_.data();
  }
  std::size_t used = 0;
  // add returns the start of the line it writes, and used moves past the NUL, so the next line
  // starts right after it.
  auto add = [text, &used](std::initializer_list<std::string_view> parts) {
    char* line = text + used;
    for (std::string_view part : parts) {
      part.copy(text + used, part.size());
      used += part.size();
    }
    text[used++] = '\0';
    return line;
  };
  char* host = add({kHost, hostHeader});
  char* contentLength = post ? add({kContentLength, length}) : nullptr;
  char* id = nullptr;
  char* timestamp = nullptr;
  char* signed_ = nullptr;
  if (signature) {
    id = add({kWebhookId, signature->id});
    timestamp = add({kWebhookTimestamp, signature->timestamp});
    signed_ = add({kWebhookSignature, signature->signature});
  }

  append(fixed("Host:"));
  append(host);
  if (post) {
    append(fixed("content-type: application/json"));
    append(contentLength);
  }
  append(fixed("accept-encoding: gzip"));
  append(fixed("user-agent: notification-relay/" RELAY_VERSION));
  if (signature) {
    append(id);
    append(timestamp);
    append(signed_);
  }
  append(fixed("Accept:"));
  // A signed POST above kExpectAbove sends 11 lines, which is exactly kMaxLines.
  if (post && bodyBytes > kExpectAbove) append(fixed("Expect:"));
}

void RequestHeaders::append(char* line) {
  if (count_ == kMaxLines) throw std::logic_error("too many request header lines");
  nodes_[count_].data = line;
  nodes_[count_].next = nullptr;
  if (count_ > 0) nodes_[count_ - 1].next = &nodes_[count_];
  ++count_;
}

std::vector<std::string_view> RequestHeaders::lines() const {
  std::vector<std::string_view> out;
  // An empty list yields no lines; otherwise the nodes are followed from the first one.
  for (const curl_slist* node = count_ > 0 ? nodes_.data() : nullptr; node; node = node->next) {
    out.emplace_back(node->data);
  }
  return out;
}

}  // namespace relay
