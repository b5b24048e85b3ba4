#include "settings/settings.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/env.hpp"
#include "settings/setting_table.hpp"

namespace relay {
namespace {

std::int64_t number(const EnvironmentLookup& lookup, const SettingRow& row) {
  return wholeNumberSetting(lookup(row.name), row.fallback);
}

// A bound of work or bytes: a value below 1 gives the default too.
std::size_t positive(const EnvironmentLookup& lookup, const SettingRow& row) {
  const std::int64_t value = number(lookup, row);
  return static_cast<std::size_t>(value < 1 ? row.fallback : value);
}

// A duration or a rate where 0 turns something off: a negative value gives the default.
std::uint64_t notNegative(const EnvironmentLookup& lookup, const SettingRow& row) {
  const std::int64_t value = number(lookup, row);
  return static_cast<std::uint64_t>(value < 0 ? row.fallback : value);
}

std::string text(const EnvironmentLookup& lookup, const char* name) {
  const char* value = lookup(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

Settings Settings::from(const EnvironmentLookup& lookup) {
  Settings settings;
  if (const std::string address = text(lookup, kListenAddressSetting.name); !address.empty()) {
    settings.listenAddress = address;
  }
  settings.listenPort = number(lookup, kListenPortSetting);
  settings.staleAfterMinutes = number(lookup, kStaleAfterSetting);
  settings.shutdownGrace = gracePeriod(number(lookup, kShutdownGraceSetting));
  settings.metricsPort = number(lookup, kMetricsPortSetting);
  settings.maxNotificationsInFlight = positive(lookup, kMaxNotificationsInFlightSetting);
  settings.maxDeliveriesInFlight = positive(lookup, kMaxDeliveriesInFlightSetting);
  settings.answerBytesPerNotification = positive(lookup, kAnswerBytesPerNotificationSetting);
  settings.answerBytesTotal = positive(lookup, kAnswerBytesTotalSetting);
  settings.maxAbandonedDeliveries = positive(lookup, kMaxAbandonedDeliveriesSetting);
  settings.maxMemoryBytes = positive(lookup, kMaxMemoryBytesSetting);
  const std::int64_t maxReceivers = number(lookup, kMaxReceiversSetting);
  if (maxReceivers > 0) settings.maxReceivers = static_cast<std::size_t>(maxReceivers);
  constexpr std::uint64_t kDay = 24 * 3600;
  settings.bodyGrace = std::chrono::seconds(std::min(notNegative(lookup, kBodyGraceSetting), kDay));
  settings.bodyMinBytesPerSecond = notNegative(lookup, kBodyMinRateSetting);
  const std::int64_t perSource = number(lookup, kMaxConnectionsPerSourceSetting);
  if (perSource > 0) settings.maxConnectionsPerSource = static_cast<std::size_t>(perSource);
  settings.registryUrl = text(lookup, kRegistryUrlSetting.name);
  settings.registryCaFile = text(lookup, kRegistryCaFileSetting.name);
  settings.tokensFile = text(lookup, kTokensFileSetting.name);
  settings.signingSecretFile = text(lookup, kSigningSecretFileSetting.name);
  settings.healthProbeWithoutToken = number(lookup, kHealthProbeWithoutTokenSetting) != 0;
  settings.receiverNetworks = text(lookup, kReceiverNetworksSetting.name);
  settings.trustedProxies = text(lookup, kTrustedProxiesSetting.name);
  settings.allowRemove = number(lookup, kAllowRemoveSetting) != 0;
  if (const std::int64_t failures = number(lookup, kPauseAfterFailuresSetting); failures > 0) {
    settings.pauseAfterFailures = static_cast<std::size_t>(failures);
  }
  settings.pauseSeconds = std::chrono::seconds(
      std::min<std::int64_t>(static_cast<std::int64_t>(positive(lookup, kPauseSecondsSetting)),
                             std::int64_t{100} * 366 * 24 * 3600));
  if (const std::int64_t deadline = number(lookup, kNotifyDeadlineSetting); deadline > 0) {
    settings.notifyDeadline =
        std::chrono::seconds(std::min<std::int64_t>(deadline, std::int64_t{24} * 3600));
  }
  settings.notifySocket = text(lookup, "NOTIFY_SOCKET");
  return settings;
}

Settings Settings::fromEnvironment() {
  return from([](const char* name) -> const char* { return std::getenv(name); });
}

std::optional<std::chrono::seconds> gracePeriod(std::int64_t seconds) {
  constexpr std::int64_t kLongest = 100LL * 366 * 24 * 3600;
  if (seconds < 0 || seconds > kLongest) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace relay
