/*
 * Builds the handlers for /addClient, /removeClient and /health over one registry, each a
 * coroutine inside a named guard that turns failures into answers. Registration and removal both
 * read the body and turn it into a URL the same way, await one registry call, and only when that
 * call succeeds run the caller's hook, log and answer with the URL. Health reads nothing from the
 * request and answers with the registry's report. The handlers hold the registry by reference, so
 * it must outlive them.
 */
#include "routes/registry_routes.hpp"

#include <memory>

#include "codec/json.hpp"
#include "core/log.hpp"
#include "delivery/delivery_url.hpp"
#include "delivery/receiver_networks.hpp"
#include "http/answering_failures.hpp"
#include "http/json_answer.hpp"
#include "registry/receiver_address.hpp"
#include "registry/receiver_bound.hpp"
#include "registry/registration_body.hpp"
#include "wire/error_body.hpp"

namespace relay {
namespace {

// Why `url` may not be registered under `networks`: its host is a literal address outside them.
// Empty when it may (a name, or a URL that deliveries will refuse with a text of their own).
std::string outsideNetworks(const std::string& url, const NetworkList& networks) {
  const DeliveryUrlCheck checked = checkDeliveryUrl(url);
  const auto* target = std::get_if<DeliveryUrl>(&checked);
  // Anything that does not parse as a delivery target passes here, so refusing it is left to the
  // delivery.
  if (target == nullptr) return {};
  const auto& literal = target->hostAddress;
  // A host name has no hostAddress and passes; a literal address inside the list passes too.
  if (!literal || networks.contains(*literal)) return {};
  return outsideReceiverNetworksText(*literal);
}

// 200 {"ok":true,"<member>":url}, written as text: building it as a JSON object and writing that
// costs more than the rest of the answer.
Answer urlAnswer(std::string_view member, const std::string& url) {
  std::string answer = R"({"ok":true,")";
  answer.append(member).append("\":");
  appendJsonString(answer, url);
  answer.push_back('}');
  return jsonTextAnswer(200, std::move(answer));
}

boost::asio::awaitable<Answer> registerReceiver(Registry& registry, const NetworkList* networks,
                                                const UrlHook& onRegistered,
                                                const HandlerRequest& request) {
  const wire::Registration client = co_await readRegistration(request);
  // /removeClient builds its URL with the same two calls, so it matches the exact text that
  // registration stored.
  const std::string url = ensureHttp(receiverUrl(client));
  // A null list means no network check; with a list, a refused literal address is answered 403
  // before the registry is touched.
  if (networks != nullptr) {
    if (std::string why = outsideNetworks(url, *networks); !why.empty()) {
      log().info("Refused client " + escapeControlChars(url) + ": " + why);
      co_return jsonTextAnswer(403, wire::writeErrorBody("Receiver " + why));
    }
  }
  auto registering = registry.registerUrl(url);
  // Only Registration::refused stops the route, answering 503; any other result counts as stored.
  if (co_await std::move(registering) == Registration::refused) {
    log().info("Registry full, not adding client " + escapeControlChars(url));
    // With no receiver bound set, maxReceivers is empty and 0 is passed.
    co_return registryFullAnswer(registry.maxReceivers().value_or(0));
  }
  // The hook runs only after the registry kept the URL, so a 403 or 503 registration never reaches
  // it.
  if (onRegistered) onRegistered(url);
  log().info("Added client " + escapeControlChars(url));
  co_return urlAnswer("added", url);
}

boost::asio::awaitable<Answer> removeReceiver(Registry& registry, const UrlHook& onRemoved,
                                              const HandlerRequest& request) {
  const wire::Registration client = co_await readRegistration(request);
  const std::string url = ensureHttp(receiverUrl(client));
  auto removing = registry.removeUrl(url);
  // A URL the registry does not hold gives 404 with neither the hook nor a log record.
  if (!co_await std::move(removing)) {
    co_return jsonTextAnswer(404, wire::writeErrorBody(unknownClientText(url)));
  }
  if (onRemoved) onRemoved(url);
  log().info("Removed client " + escapeControlChars(url));
  co_return urlAnswer("removed", url);
}

boost::asio::awaitable<Answer> reportHealth(Registry& registry) {
  auto reporting = registry.healthReport();
  SharedBody report = co_await std::move(reporting);
  co_return sharedJsonTextAnswer(200, std::move(report));
}

}  // namespace

Handler addClientHandler(Registry& registry, const NetworkList* receiverNetworks,
                         UrlHook onRegistered) {
  // The registry is captured by reference and the hook by value, so the handler keeps its own hook
  // but not the registry.
  return answeringFailures(
      "addClient", [&registry, receiverNetworks,
                    onRegistered = std::move(onRegistered)](const HandlerRequest& request) {
        return registerReceiver(registry, receiverNetworks, onRegistered, request);
      });
}

Handler removeClientHandler(Registry& registry, UrlHook onRemoved) {
  return answeringFailures(
      "removeClient", [&registry, onRemoved = std::move(onRemoved)](const HandlerRequest& request) {
        return removeReceiver(registry, onRemoved, request);
      });
}

std::string unknownClientText(const std::string& url) {
  return "Client not registered: " + url;
}

Handler healthHandler(Registry& registry) {
  // Health uses answeringUnavailable rather than answeringFailures.
  return answeringUnavailable(
      "health", [&registry](const HandlerRequest&) { return reportHealth(registry); });
}

}  // namespace relay
