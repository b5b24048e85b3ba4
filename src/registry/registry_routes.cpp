#include "registry/registry_routes.hpp"

#include <boost/json/object.hpp>
#include <charconv>
#include <memory>

#include "core/log.hpp"
#include "core/utc_stamp_writer.hpp"
#include "http/guard.hpp"
#include "http/json.hpp"
#include "http/json_answer.hpp"
#include "http/json_body.hpp"
#include "registry/health_report.hpp"
#include "registry/notify_client.hpp"

namespace relay {

namespace {

boost::asio::awaitable<Answer> registerClient(ForwardTargetStore& store, ReceiverBound bound,
                                              const HandlerRequest& request) {
  const boost::json::object body = co_await readJsonObject(request);
  const std::string url = ensureHttp(NotifyClient::fromJson(body).toUrl());
  if (!admits(store, url, bound)) {
    log().info("Registry full, not adding client " + escapeControlChars(url));
    co_return registryFullAnswer(*bound);
  }
  store.addOrRefresh(url);
  log().info("Added client " + escapeControlChars(url));
  // {"ok":true,"added":url}, written as text: building it as a JSON object and writing that costs
  // more than the rest of the answer.
  std::string answer = R"({"ok":true,"added":)";
  appendJsonString(answer, url);
  answer.push_back('}');
  co_return jsonTextAnswer(200, std::move(answer));
}

}  // namespace

Handler addClientHandler(ForwardTargetStore& store) {
  return addClientHandler(store, std::nullopt);
}

Handler addClientHandler(ForwardTargetStore& store, ReceiverBound bound) {
  return guarded("addClient", [&store, bound](const HandlerRequest& request) {
    return registerClient(store, bound, request);
  });
}

// Written as text rather than through a JSON object: with many receivers the object's copies of
// every URL and time text cost more than the report itself.
std::string healthReportJson(const ForwardTargetStore& store) {
  std::string out;
  out.reserve(64 + store.size() * 64);
  out.append(R"({"ok":true,"stale_after_minutes":)");
  char number[24];
  const auto [end, ec] = std::to_chars(number, number + sizeof number, store.staleAfterMinutes());
  (void)ec;
  out.append(number, end);
  out.append(R"(,"forward_to":{)");
  bool first = true;
  UtcStampWriter stamps;
  store.forEach([&](const std::string& url, Micros stamped) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, url);
    out.append(":\"");  // the time text holds nothing that JSON escapes
    stamps.append(out, stamped);
    out.push_back('"');
  });
  out.append("}}");
  return out;
}

namespace {

boost::asio::awaitable<Answer> answerHealth(std::shared_ptr<HealthReport> report) {
  co_return report->answer();
}

}  // namespace

Handler healthHandler(const ForwardTargetStore& store) {
  auto report = std::make_shared<HealthReport>(store);
  return [report](const HandlerRequest&) { return answerHealth(report); };
}

}  // namespace relay
