#include "registry/registry_routes.hpp"

#include <boost/json/object.hpp>

#include "core/log.hpp"
#include "http/guard.hpp"
#include "http/json.hpp"
#include "http/json_answer.hpp"
#include "http/json_body.hpp"
#include "registry/notify_client.hpp"

namespace relay {

Handler addClientHandler(Registry& registry) {
  return guarded("addClient",
                 [&registry](const HandlerRequest& request) -> boost::asio::awaitable<Answer> {
                   const boost::json::object body = co_await readJsonObject(request);
                   const std::string url = ensureHttp(NotifyClient::fromJson(body).toUrl());
                   auto registering = registry.registerUrl(url);
                   co_await std::move(registering);
                   log().info("Added client " + escapeControlChars(url));
                   // {"ok":true,"added":url}, written as text: building it as a JSON object
                   // and writing that costs more than the rest of the answer.
                   std::string answer = R"({"ok":true,"added":)";
                   appendJsonString(answer, url);
                   answer.push_back('}');
                   co_return jsonTextAnswer(200, std::move(answer));
                 });
}

Handler healthHandler(Registry& registry) {
  return answeringUnavailable("health",
                              [&registry](const HandlerRequest&) -> boost::asio::awaitable<Answer> {
                                auto reporting = registry.healthReport();
                                std::string report = co_await std::move(reporting);
                                co_return jsonTextAnswer(200, std::move(report));
                              });
}

}  // namespace relay
