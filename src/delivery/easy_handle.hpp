// One curl easy handle, owned, as the relay's deliveries and the programs' requests to the relay
// both set it up: each option set with a name for its failure ("Cannot set URL: <curl's text>"),
// curl's error text for the transfer kept, a header list that lives as long as the handle, and
// the answer body read whole up to a bound.
//
// The body reader stops the transfer (curl then ends it with CURLE_WRITE_ERROR) at the first
// piece that would take the body past `maxBodyBytes`, and remembers that it did. A `dropBody`
// test, when given, is asked for each piece: a piece it drops is read and forgotten, and counts
// nothing against the bound.
//
// A handle can carry more than one transfer, one after another (easy_handle_pool.hpp):
// startOver() forgets what the last one left here (body, charge, bound, drop test, curl's error
// text), while the options set on the curl handle stay as they were.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/memory_budget.hpp"

namespace relay {

class EasyHandle {
 public:
  // Raises std::runtime_error when curl cannot make a handle.
  explicit EasyHandle(std::size_t maxBodyBytes);
  ~EasyHandle();
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  CURL* get() const { return easy_; }

  // Sets `option`; raises std::runtime_error "Cannot set <what>: <curl's text>" when curl
  // refuses it.
  template <class Value>
  void set(CURLoption option, Value value, const char* what) {
    check(curl_easy_setopt(easy_, option, value), what);
  }

  // Sends `lines` as the request's header list (CURLOPT_HTTPHEADER), in this order.
  void setHeaders(const std::vector<std::string>& lines);
  // Sets `proxy` as CURLOPT_PROXY unless the text set last is that same object: a handle's owner
  // gives its proxies from texts that outlive the handle and never change.
  void setProxy(const std::string& proxy) {
    if (proxy_ == &proxy) return;
    set(CURLOPT_PROXY, proxy.c_str(), "proxy");
    proxy_ = &proxy;
  }
  // Sends `list`, which the caller owns and keeps for as long as the transfer runs.
  void setHeaderList(curl_slist* list) { set(CURLOPT_HTTPHEADER, list, "headers"); }

  // Readies the handle for its next transfer: the body and its charge empty, nothing overflowed,
  // no drop test, the bound `maxBodyBytes`, no error text.
  void startOver(std::size_t maxBodyBytes);

  // Whether the options that every transfer of the handle shares were set (by its owner, which
  // says which they are); false until markSetUp().
  bool setUp() const { return setUp_; }
  void markSetUp() { setUp_ = true; }

  // Asked for each piece of the body: true drops it.
  void dropBodyWhen(std::function<bool()> dropBody) { dropBody_ = std::move(dropBody); }

  // Charges the body's memory to `budget` as it grows (none: counted nowhere); a growth that does
  // not fit stops the transfer as the bound does.
  void chargeBodyTo(MemoryBudget* budget) { charge_ = MemoryCharge(budget, 0); }

  std::size_t maxBodyBytes() const { return maxBodyBytes_; }
  // Whether the body reader stopped the transfer at the bound.
  bool bodyOverflowed() const { return overflowed_; }
  // Whether it stopped the transfer because the memory budget had no room for the body.
  bool bodyOverBudget() const { return overBudget_; }
  std::string takeBody() { return std::move(body_); }
  // The charge of the body taken, given back when the caller is done with the body.
  MemoryCharge takeBodyCharge() { return std::move(charge_); }
  // curl's error text for the transfer; empty when curl gave none.
  const char* errorText() const { return errorText_.data(); }
  // The answer's status code; 0 before one came.
  int status() const;

 private:
  static void check(CURLcode rc, const char* what);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userp);

  CURL* easy_;
  curl_slist* headerList_ = nullptr;
  std::size_t maxBodyBytes_;
  std::function<bool()> dropBody_;
  std::string body_;
  MemoryCharge charge_;
  bool overflowed_ = false;
  bool overBudget_ = false;
  bool setUp_ = false;
  const std::string* proxy_ = nullptr;
  std::array<char, CURL_ERROR_SIZE> errorText_{};
};

}  // namespace relay
