#include "agent/leaving.hpp"

#include "agent/receiver_log.hpp"
#include "client/relay_url.hpp"
#include "core/log.hpp"
#include "wire/error_body.hpp"

namespace relay {

Removal removalOf(const RelayReply& reply) {
  const auto* answer = std::get_if<RelayAnswer>(&reply);
  if (answer == nullptr) return Removal::failed;
  if (answer->status == 200) return Removal::removed;
  if (answer->status == 404) {
    return wire::readErrorBody(answer->body) ? Removal::notRegistered : Removal::notAllowed;
  }
  return Removal::failed;
}

std::string removalText(const RelayReply& reply, const std::string& relayName,
                        const std::string& url) {
  switch (removalOf(reply)) {
    case Removal::removed:
      return "Removed the registration " + url + " from " + relayName;
    case Removal::notRegistered:
      return "The registration " + url + " was no longer known to " + relayName;
    case Removal::notAllowed:
      return "Could not remove the registration " + url + " from " + relayName +
             ": the relay does not allow it (VRX_ALLOW_REMOVE is off); it ends when it goes "
             "stale";
    case Removal::failed:
      break;
  }
  std::string why;
  if (const auto* failure = std::get_if<RelayFailure>(&reply)) {
    why = failure->text;
  } else {
    const auto& answer = std::get<RelayAnswer>(reply);
    std::string detail = wire::readErrorBody(answer.body).value_or(answer.body);
    if (detail.size() > 200) detail = detail.substr(0, 200) + "...";
    why = "POST /removeClient answered " + std::to_string(answer.status) +
          (detail.empty() ? "" : " " + escapeControlChars(detail));
  }
  return "Could not remove the registration " + url + " from " + relayName + ": " + why +
         "; it ends when it goes stale";
}

boost::asio::awaitable<void> leaveRelay(RelayClient& client, std::string relayUrl, std::string body,
                                        std::string url, const Logger& log) {
  RelayReply reply = RelayFailure{"not sent"};
  try {
    auto request = client.postJson(relayRoute(relayUrl, "/removeClient"), std::move(body));
    reply = co_await std::move(request);
  } catch (const std::exception& e) {
    reply = RelayFailure{e.what()};
  }
  const std::string text =
      removalText(reply, escapeControlChars(relayUrl), escapeControlChars(url));
  if (removalOf(reply) == Removal::failed) {
    logProblem(log, text);
  } else {
    log.info(text);
  }
}

}  // namespace relay
