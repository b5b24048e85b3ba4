#include "routes/registry_routes.hpp"

#include <memory>

#include "codec/json.hpp"
#include "core/log.hpp"
#include "http/answering_failures.hpp"
#include "http/json_answer.hpp"
#include "registry/receiver_address.hpp"
#include "registry/receiver_bound.hpp"
#include "registry/registration_body.hpp"

namespace relay {
namespace {

boost::asio::awaitable<Answer> registerReceiver(Registry& registry, const HandlerRequest& request) {
  const wire::Registration client = co_await readRegistration(request);
  const std::string url = ensureHttp(receiverUrl(client));
  auto registering = registry.registerUrl(url);
  if (co_await std::move(registering) == Registration::refused) {
    log().info("Registry full, not adding client " + escapeControlChars(url));
    co_return registryFullAnswer(registry.maxReceivers().value_or(0));
  }
  log().info("Added client " + escapeControlChars(url));
  // {"ok":true,"added":url}, written as text: building it as a JSON object and writing that costs
  // more than the rest of the answer.
  std::string answer = R"({"ok":true,"added":)";
  appendJsonString(answer, url);
  answer.push_back('}');
  co_return jsonTextAnswer(200, std::move(answer));
}

boost::asio::awaitable<Answer> reportHealth(Registry& registry) {
  auto reporting = registry.healthReport();
  SharedBody report = co_await std::move(reporting);
  co_return sharedJsonTextAnswer(200, std::move(report));
}

}  // namespace

Handler addClientHandler(Registry& registry) {
  return answeringFailures("addClient", [&registry](const HandlerRequest& request) {
    return registerReceiver(registry, request);
  });
}

Handler healthHandler(Registry& registry) {
  return answeringUnavailable(
      "health", [&registry](const HandlerRequest&) { return reportHealth(registry); });
}

}  // namespace relay
