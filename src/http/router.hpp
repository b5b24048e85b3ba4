// The route table and its dispatch.
//
// Entries are walked in registration order; an entry matches when its method equals the
// upper-cased request method and its path equals the request path as whole text (query not
// included, letter case counts). Registering a GET route adds a HEAD entry (the same handler,
// giving the GET answer whole: the session sends a HEAD answer without its body, see
// http/server.hpp) and then the GET entry. Unmatched requests get the shared not-found answer:
// 404, body "Route not found", no content-type of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace relay {

class Router {
 public:
  void get(std::string path, Handler handler);
  void post(std::string path, Handler handler);

  boost::asio::awaitable<Answer> dispatch(const HandlerRequest& request) const;
  // The path of the route that `method` (any letter case) and `path` match, or none.
  std::optional<std::string_view> match(std::string_view method, std::string_view path) const;
  // The dispatch as a handler; the router must outlive it.
  Handler handler() const;

 private:
  struct Entry {
    std::string method;
    std::string path;
    Handler handler;
  };
  std::vector<Entry> entries_;
};

const Answer& notFoundAnswer();

}  // namespace relay
