// The redirect rule of a delivery: which answers are redirects, and when a chain of them stops.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace relay {

enum class HopMethod { post, get };

// A POST is redirected only by 303; a GET by 301, 302, 303, 307 and 308.
bool isRedirect(HopMethod method, int status);

// Why a redirect is not followed: the message and the URL it concerns.
struct RedirectStop {
  std::string message;
  std::string uri;
};

// The URLs of one delivery, from the first (a POST) through each redirect followed (GETs).
class RedirectChain {
 public:
  // `firstUrl` in the form the URL parser writes back, so that later locations compare to it.
  RedirectChain(std::string firstUrl, int maxRedirects);

  // Follows a redirect to `location` (absolute, as the URL parser writes it back), or says why
  // not: the limit is reached (uri = the location of the last redirect followed) or `location`
  // was visited before (uri = `location`).
  std::optional<RedirectStop> follow(const std::string& location);

  HopMethod method() const { return followed_ == 0 ? HopMethod::post : HopMethod::get; }
  const std::string& current() const { return followed_ == 0 ? first_ : later_.back(); }
  int followed() const { return followed_; }

 private:
  std::string first_;
  std::vector<std::string> later_;  // the redirects followed: most deliveries have none
  int maxRedirects_;
  int followed_ = 0;
};

}  // namespace relay
