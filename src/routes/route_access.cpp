/*
 * Wraps a handler so that a request reaches it only when its bearer token grants the route's role.
 * A refusal is counted by reason, logged at most once a minute per client address, and answered
 * 401 or 403 with a JSON detail and a closed connection. With openHeadHealth, a HEAD on a read
 * route skips the check.
 */
#include "routes/route_access.hpp"

#include <optional>
#include <string>

#include "access/bearer_check.hpp"
#include "core/ascii_case.hpp"
#include "core/log.hpp"
#include "http/client_address.hpp"
#include "http/json_answer.hpp"
#include "wire/error_body.hpp"

namespace relay {
namespace {

std::string_view reasonText(Access access) {
  switch (access) {
    case Access::noToken:
      return "no bearer token";
    case Access::unknownToken:
      return "an unknown bearer token";
    case Access::wrongRole:
      return "a token without the route's role";
    case Access::granted:
      break;
  }
  // Granted has no reason text; countAndLog is only called for refusals.
  return "";
}

// The answer closes the connection: a body the client may still be sending is never read.
Answer refusedAnswer(Access access, Role role) {
  Answer answer;
  // A known token lacking the role gets 403 naming the role; a missing or unknown token gets 401
  // with www-authenticate: Bearer.
  if (access == Access::wrongRole) {
    answer = jsonTextAnswer(403, wire::writeErrorBody("This token does not have the " +
                                                      std::string(roleWord(role)) + " role"));
  } else {
    answer = jsonTextAnswer(
        401, wire::writeErrorBody(access == Access::noToken ? "A bearer token is required"
                                                            : "The bearer token is not known"));
    answer.headers.add("www-authenticate", "Bearer");
  }
  answer.closeConnection = true;
  return answer;
}

void countAndLog(RouteAccess& access, Access result, const HandlerRequest& request) {
  // Refusal results index the counters as their value minus one; granted never reaches this line.
  ++access.metrics.accessRefused[static_cast<std::size_t>(result) - 1];
  // Requests with no connection all share the source "unknown" and so one gate entry.
  const std::string source = request.connection ? clientAddressOf(request) : "unknown";
  // A refusal the gate does not admit is still counted above, just not logged.
  if (!access.records.admit(source, SourceMinuteGate::Clock::now())) return;
  log().info("Access refused: " + std::string(reasonText(result)) + " for " +
             upperCase(request.method) + " " + escapeControlChars(request.path) + " from " +
             escapeControlChars(source) +
             "; further failures from this address are only counted for a minute");
}

}  // namespace

Handler requiringRole(Handler inner, RouteAccess& access, Role role) {
  return [inner = std::move(inner), &access,
          role](const HandlerRequest& request) -> boost::asio::awaitable<Answer> {
    // The method is compared ignoring case, so "head" also skips the token check.
    if (access.openHeadHealth && role == Role::read && equalsIgnoreCase(request.method, "HEAD")) {
      return inner(request);
    }
    const std::optional<std::string> authorization = request.headers.get("authorization");
    const Access result =
        checkAccess(access.tokens,
                    authorization ? std::optional<std::string_view>(*authorization) : std::nullopt,
                    role, &access.recent);
    if (result == Access::granted) return inner(request);
    countAndLog(access, result, request);
    // The refusal goes into an immediately invoked coroutine so both paths return the same
    // awaitable type; taken by value, the answer lives in the coroutine frame.
    return [](Answer answer) -> boost::asio::awaitable<Answer> {
      co_return answer;
    }(refusedAnswer(result, role));
  };
}

}  // namespace relay
