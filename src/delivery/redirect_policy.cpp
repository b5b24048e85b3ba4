/*
 * Decides which statuses are redirects for a hop's method, and tracks a delivery's chain of URLs,
 * stopping it at the limit or at a URL visited before.
 */
#include "delivery/redirect_policy.hpp"

#include <algorithm>

namespace relay {

bool isRedirect(HopMethod method, int status) {
  if (method == HopMethod::post) return status == 303;
  switch (status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return true;
    default:
      return false;
  }
}

RedirectChain::RedirectChain(std::string firstUrl, int maxRedirects)
    : first_(std::move(firstUrl)), maxRedirects_(maxRedirects) {}

std::optional<RedirectStop> RedirectChain::follow(const std::string& location) {
  // The limit is checked before the loop. With maxRedirects 0, the first redirect stops, and its
  // uri is the first URL.
  if (followed_ >= maxRedirects_) return RedirectStop{"Redirect limit exceeded", current()};
  if (location == first_ || std::find(later_.begin(), later_.end(), location) != later_.end()) {
    return RedirectStop{"Redirect loop detected", location};
  }
  later_.push_back(location);
  ++followed_;
  return std::nullopt;
}

}  // namespace relay
