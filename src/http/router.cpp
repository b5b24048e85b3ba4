/*
 * Keeps routes as method and path pairs in a list and answers a request from the first pair that
 * matches, or with the shared not-found answer.
 */
#include "http/router.hpp"

#include "core/ascii_case.hpp"

namespace relay {

const Answer& notFoundAnswer() {
  // Built once, on the first call, and then shared by every caller.
  static const Answer answer = textAnswer(404, "Route not found");
  return answer;
}

void Router::get(std::string path, Handler handler) {
  // The HEAD entry takes a copy of the path and handler because the GET entry moves them next;
  // reversing the two lines would leave HEAD with an empty path.
  entries_.push_back(Entry{"HEAD", path, handler});
  entries_.push_back(Entry{"GET", std::move(path), std::move(handler)});
}

void Router::post(std::string path, Handler handler) {
  entries_.push_back(Entry{"POST", std::move(path), std::move(handler)});
}

boost::asio::awaitable<Answer> Router::dispatch(const HandlerRequest& request) const {
  // Upper-cased once per request, so "get" matches the stored "GET".
  const std::string method = upperCase(request.method);
  for (const Entry& entry : entries_) {
    if (entry.method == method && entry.path == request.path) {
      // The first match in registration order wins, so a later duplicate route is never reached.
      auto pending = entry.handler(request);
      co_return co_await std::move(pending);
    }
  }
  co_return notFoundAnswer();
}

std::optional<std::string_view> Router::match(std::string_view method,
                                              std::string_view path) const {
  const std::string upper = upperCase(method);
  for (const Entry& entry : entries_) {
    if (entry.method == upper && entry.path == path) return entry.path;
  }
  return std::nullopt;
}

Handler Router::handler() const {
  return [this](const HandlerRequest& request) { return dispatch(request); };
}

}  // namespace relay
