#include "agent/receive_route.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agent/receiver_log.hpp"
#include "codec/json.hpp"
#include "core/failure.hpp"
#include "core/log.hpp"
#include "http/failure_rule.hpp"
#include "http/json_answer.hpp"
#include "http/json_body.hpp"
#include "wire/error_body.hpp"

namespace relay {
namespace {

namespace asio = boost::asio;

// The method as received, in any letter case.
bool isPost(std::string_view method) {
  constexpr std::string_view kPost = "POST";
  return method.size() == kPost.size() &&
         std::equal(method.begin(), method.end(), kPost.begin(),
                    [](char a, char b) { return (a >= 'a' && a <= 'z' ? a - 32 : a) == b; });
}

Answer named(Answer answer) {
  answer.headers.set("X-Powered-By", "notification-receiver/" RELAY_VERSION);
  return answer;
}

Answer detailAnswer(int status, std::string_view detail) {
  return named(jsonTextAnswer(status, wire::writeErrorBody(detail)));
}

// The answer that the failure's kind calls for (http/failure_rule.hpp); the receiver's own
// failures are logged.
Answer failureAnswer(const std::exception& e) {
  const FailureKind kind = failureKind(e);
  const FailureRule rule = failureRule(kind);
  if (rule.record != FailureRecord::kNone) {
    logProblem(receiverLog(), "Receiving a notification failed: " + failureText(e));
  }
  Answer answer = detailAnswer(
      rule.status, kind == FailureKind::kInternal ? "Internal error: " + failureText(e) : e.what());
  answer.closeConnection = rule.closeConnection;
  return answer;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The refusal of a delivery that is not shown: its answer closes the connection, so a body the
// sender may still be sending is never read, and it is logged once per source and minute.
Answer refusedAnswer(const ReceiveRoute& route, const HandlerRequest& request, int status,
                     std::string_view detail) {
  const std::string source = request.connection ? request.connection->remoteAddress : "unknown";
  if (route.refusalRecords->admit(source, SourceMinuteGate::Clock::now())) {
    receiverLog().info("Refused a delivery from " + escapeControlChars(source) + " (" +
                       std::to_string(status) + "): " + std::string(detail) +
                       "; further refusals from this address are not logged for a minute");
  }
  Answer answer = detailAnswer(status, detail);
  if (status == 401) answer.headers.set("www-authenticate", "webhook-signature");
  answer.closeConnection = true;
  return answer;
}

// The payload of a signed delivery: the head checked, the body read whole and its signature
// checked over the bytes received, then parsed. Gives the refusal's answer instead when a check
// fails.
asio::awaitable<std::variant<boost::json::object, Answer>> readSignedPayload(
    const ReceiveRoute& route, const HandlerRequest& request) {
  auto head = route.signatures->checkHead(request.headers, unixNow());
  if (const auto* refusal = std::get_if<SignatureRefusal>(&head)) {
    co_return refusedAnswer(route, request, 401, refusalDetail(*refusal));
  }
  std::string body = co_await request.readBody();
  if (auto refusal = route.signatures->checkBody(std::get<SignedHead>(head), body, unixNow())) {
    co_return refusedAnswer(route, request, 401, refusalDetail(*refusal));
  }
  co_return parseJsonObjectBody(request.headers.get("content-type"), std::move(body));
}

// Whether the request's peer is one that may deliver. A peer whose address does not read (no
// connection, as in a test without one) is outside every list.
bool allowedPeer(const ReceiveRoute& route, const HandlerRequest& request) {
  if (!route.allowFrom) return true;
  if (!request.connection) return false;
  boost::system::error_code error;
  const auto address = asio::ip::make_address(request.connection->remoteAddress, error);
  return !error && route.allowFrom->contains(address);
}

asio::awaitable<Answer> receive(const ReceiveRoute& route, const HandlerRequest& request) {
  if (!allowedPeer(route, request)) {
    co_return refusedAnswer(route, request, 403, "This address may not deliver here");
  }
  if (!isPost(request.method) || request.path != route.endpoint) {
    co_return detailAnswer(404, "Route not found");
  }
  std::optional<Notification> notification;
  std::optional<Answer> refusal;
  try {
    if (route.signatures) {
      auto payload = co_await readSignedPayload(route, request);
      if (auto* answer = std::get_if<Answer>(&payload)) {
        refusal = std::move(*answer);
      } else {
        notification = Notification::fromJson(std::get<boost::json::object>(payload));
      }
    } else {
      const boost::json::object payload = co_await readJsonObject(request);
      notification = Notification::fromJson(payload);
    }
  } catch (const std::exception& e) {
    refusal = failureAnswer(e);
  }
  if (refusal) co_return std::move(*refusal);
  const auto executor = co_await asio::this_coro::executor;
  asio::post(executor, [&route, n = std::move(*notification)]() mutable {
    route.onNotification(std::move(n));
  });
  co_return named(jsonTextAnswer(200, R"({"ok":true})"));
}

}  // namespace

Handler receiveHandler(std::shared_ptr<const ReceiveRoute> route) {
  return [route](const HandlerRequest& request) { return receive(*route, request); };
}

}  // namespace relay
