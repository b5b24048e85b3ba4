#include "agent/registration.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <variant>

#include "agent/leaving.hpp"
#include "agent/receiver_log.hpp"
#include "agent/refresh_period.hpp"
#include "cli/duration.hpp"
#include "cli/listen_address.hpp"
#include "client/relay_client.hpp"
#include "client/relay_url.hpp"
#include "codec/json.hpp"
#include "core/failure.hpp"
#include "core/log.hpp"
#include "wire/error_body.hpp"
#include "wire/health.hpp"
#include "wire/registration.hpp"

namespace relay {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

constexpr milliseconds kPeriodUntilKnown{60'000};

struct Registered {
  std::string body;
  std::string url;
  milliseconds period;
};
struct Failed {
  std::string text;
};

// The relay's answer in a failure text: its "detail" when it has one, else its text, cut short.
std::string answerSummary(const RelayAnswer& answer) {
  std::string text = wire::readErrorBody(answer.body).value_or(answer.body);
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return std::to_string(answer.status) + (text.empty() ? "" : " " + escapeControlChars(text));
}

asio::awaitable<std::variant<Registered, Failed>> registerOnce(RelayClient& client,
                                                               const RegistrationSettings& settings,
                                                               milliseconds period) {
  auto healthRequest = client.get(relayRoute(settings.relayUrl, "/health"));
  const RelayReply health = co_await std::move(healthRequest);
  if (const auto* failure = std::get_if<RelayFailure>(&health)) co_return Failed{failure->text};
  const auto& healthAnswer = std::get<RelayAnswer>(health);
  if (healthAnswer.status != 200) {
    co_return Failed{"GET /health answered " + answerSummary(healthAnswer)};
  }
  if (!settings.refresh) {
    const auto minutes = staleMinutesOf(healthAnswer.body);
    if (!minutes) co_return Failed{"GET /health gave no whole-number \"stale_after_minutes\""};
    period = refreshFromStaleMinutes(*minutes);
  }
  const std::string body = registrationBody(advertisedHost(settings, healthAnswer.localIp),
                                            settings.port, settings.endpoint);
  auto addRequest = client.postJson(relayRoute(settings.relayUrl, "/addClient"), body);
  const RelayReply added = co_await std::move(addRequest);
  if (const auto* failure = std::get_if<RelayFailure>(&added)) co_return Failed{failure->text};
  const auto& addAnswer = std::get<RelayAnswer>(added);
  if (addAnswer.status != 200) {
    co_return Failed{"POST /addClient answered " + answerSummary(addAnswer)};
  }
  std::string url;
  try {
    const boost::json::value v = parseJson(addAnswer.body);
    if (v.is_object() && v.as_object().contains("added") && v.at("added").is_string()) {
      url = std::string(v.at("added").as_string());
    }
  } catch (const FormatError&) {
  }
  if (url.empty()) co_return Failed{"POST /addClient answered without the \"added\" URL"};
  co_return Registered{body, std::move(url), period};
}

}  // namespace

std::string advertisedHost(const RegistrationSettings& settings, std::string_view localIp) {
  if (settings.advertise) return *settings.advertise;
  if (!isAnyAddress(settings.listenHost)) return urlHost(settings.listenHost);
  return urlHost(localIp);
}

std::string registrationBody(std::string_view host, std::uint16_t port, std::string_view endpoint) {
  return wire::writeRegistration(
      wire::Registration{std::string(host), std::to_string(port), "http", std::string(endpoint)});
}

std::optional<std::int64_t> staleMinutesOf(std::string_view healthBody) {
  const std::optional<wire::Health> health = wire::readHealth(healthBody);
  if (!health) return std::nullopt;
  return health->staleAfterMinutes;
}

asio::awaitable<void> keepRegistered(RelayClient& client, RegistrationSettings settings,
                                     const Logger& log, RegistrationStop& stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::string lastBody;  // of the latest accepted registration
  std::string lastAcceptedUrl;
  milliseconds period = settings.refresh.value_or(kPeriodUntilKnown);
  Backoff backoff(period);
  bool registered = false;
  std::string lastUrl;
  const std::string relayName = escapeControlChars(settings.relayUrl);
  while (!stop.stopped()) {
    auto attempt = registerOnce(client, settings, period);
    auto outcome = co_await std::move(attempt);
    milliseconds wait{0};
    if (auto* ok = std::get_if<Registered>(&outcome)) {
      lastBody = ok->body;
      lastAcceptedUrl = ok->url;
      period = ok->period;
      backoff.setCap(period);
      const std::string url = escapeControlChars(ok->url);
      if (!registered && backoff.failures() > 0 && url == lastUrl) {
        log.info("Registered again with " + relayName + " as " + url + " after " +
                 std::to_string(backoff.failures()) + " failed attempt(s)");
      } else if (url != lastUrl) {
        log.info("Registered with " + relayName + " as " + url + "; registering again every " +
                 durationFlagText(period));
      }
      registered = true;
      lastUrl = url;
      backoff.reset();
      wait = period;
    } else {
      wait = backoff.next();
      const std::string& text = std::get<Failed>(outcome).text;
      logProblem(log, (registered ? "Lost the registration with " : "Registration with ") +
                          relayName + (registered ? ": " : " failed: ") + text +
                          "; trying again in " + durationFlagText(wait));
      registered = false;
    }
    if (stop.stopped()) break;
    timer.expires_after(wait);
    stop.timer_ = &timer;
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    stop.timer_ = nullptr;
    if (ec && !stop.stopped()) co_return;
  }
  if (lastBody.empty()) co_return;
  auto leaving = leaveRelay(stop.leaving_, settings.relayUrl, lastBody, lastAcceptedUrl, log);
  co_await std::move(leaving);
}

}  // namespace relay
