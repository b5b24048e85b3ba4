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
    : visited_{std::move(firstUrl)}, maxRedirects_(maxRedirects) {}

std::optional<RedirectStop> RedirectChain::follow(const std::string& location) {
  if (followed_ >= maxRedirects_) return RedirectStop{"Redirect limit exceeded", current()};
  if (std::find(visited_.begin(), visited_.end(), location) != visited_.end()) {
    return RedirectStop{"Redirect loop detected", location};
  }
  visited_.push_back(location);
  ++followed_;
  return std::nullopt;
}

}  // namespace relay
