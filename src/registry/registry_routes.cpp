#include "registry/registry_routes.hpp"

#include <boost/json/object.hpp>

#include "core/log.hpp"
#include "http/guard.hpp"
#include "http/json.hpp"
#include "http/json_answer.hpp"
#include "http/json_body.hpp"
#include "registry/notify_client.hpp"

namespace relay {

Handler addClientHandler(ForwardTargetStore& store) {
  return guarded("addClient",
                 [&store](const HandlerRequest& request) -> boost::asio::awaitable<Answer> {
                   const boost::json::object body = co_await readJsonObject(request);
                   const std::string url = ensureHttp(NotifyClient::fromJson(body).toUrl());
                   store.addOrRefresh(url);
                   log().info("Added client " + escapeControlChars(url));
                   boost::json::object answer;
                   answer["ok"] = true;
                   answer["added"] = url;
                   co_return jsonAnswer(200, answer);
                 });
}

std::string healthReportJson(const ForwardTargetStore& store) {
  boost::json::object forwardTo;
  const TargetSnapshot targets = store.snapshot();
  forwardTo.reserve(targets.size());
  for (const auto& [url, stamped] : targets) forwardTo[url] = utcTimestampText(stamped);
  boost::json::object report;
  report["ok"] = true;
  report["stale_after_minutes"] = store.staleAfterMinutes();
  report["forward_to"] = std::move(forwardTo);
  return writeJson(report);
}

Handler healthHandler(const ForwardTargetStore& store) {
  return [&store](const HandlerRequest&) -> boost::asio::awaitable<Answer> {
    co_return jsonTextAnswer(200, healthReportJson(store));
  };
}

}  // namespace relay
