// The relay's settings as one value, read from the environment once, in main, before anything
// else is built; its parts are handed to the parts of the relay that use them. Later changes to
// the environment have no effect. The settings, their defaults and their rules are the rows of
// setting_table.hpp; each field below names its row.
//
// Next to the settings, the start-up value holds the one variable of the service manager that
// the relay reads, NOTIFY_SOCKET (service/service_manager.hpp): it is no setting of the relay and
// no row of the table, but it too is read here, once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "settings/setting_table.hpp"

namespace relay {

// The text of an environment variable, or nullptr when it is unset.
using EnvironmentLookup = std::function<const char*(const char* name)>;

struct Settings {
  // kListenAddressSetting: the text as given, "0.0.0.0" when unset or empty; bindAddressOf
  // (settings/bind_address.hpp) judges it.
  std::string listenAddress = "0.0.0.0";
  std::int64_t listenPort = 0;         // kListenPortSetting
  std::int64_t staleAfterMinutes = 0;  // kStaleAfterSetting
  // kShutdownGraceSetting: none is no limit (see gracePeriod).
  std::optional<std::chrono::seconds> shutdownGrace;
  std::int64_t metricsPort = 0;  // kMetricsPortSetting; 0: no metrics listener
  // The bounds of work in flight and of the answers kept, each at least 1.
  std::size_t maxNotificationsInFlight = 0;    // kMaxNotificationsInFlightSetting
  std::size_t maxDeliveriesInFlight = 0;       // kMaxDeliveriesInFlightSetting
  std::size_t answerBytesPerNotification = 0;  // kAnswerBytesPerNotificationSetting
  std::size_t answerBytesTotal = 0;            // kAnswerBytesTotalSetting
  // kMaxAbandonedDeliveriesSetting and kMaxMemoryBytesSetting, at least 1.
  std::size_t maxAbandonedDeliveries = kMaxAbandonedDeliveriesSetting.fallback;
  std::size_t maxMemoryBytes = kMaxMemoryBytesSetting.fallback;
  std::optional<std::size_t> maxReceivers;  // kMaxReceiversSetting; none: no bound
  // The pace of request bodies: the grace, then the minimum average rate (0: none).
  std::chrono::seconds bodyGrace{0};        // kBodyGraceSetting
  std::uint64_t bodyMinBytesPerSecond = 0;  // kBodyMinRateSetting
  std::size_t maxConnectionsPerSource = 0;  // kMaxConnectionsPerSourceSetting; 0: no cap
  std::string registryUrl;                  // kRegistryUrlSetting; empty: in memory
  std::string registryCaFile;               // kRegistryCaFileSetting; empty: the system's
  std::string tokensFile;                   // kTokensFileSetting; empty: no tokens
  bool healthProbeWithoutToken = false;     // kHealthProbeWithoutTokenSetting
  std::string receiverNetworks;             // kReceiverNetworksSetting; empty: anywhere
  // kTrustedProxiesSetting: the text as given; empty: no trusted proxy. Read as a network list
  // (core/network_list.hpp, "public" not allowed).
  std::string trustedProxies;
  std::string signingSecretFile;       // kSigningSecretFileSetting; empty: unsigned
  bool allowRemove = false;            // kAllowRemoveSetting
  std::size_t pauseAfterFailures = 0;  // kPauseAfterFailuresSetting; 0: never paused
  std::chrono::seconds pauseSeconds{kPauseSecondsSetting.fallback};  // kPauseSecondsSetting
  std::optional<std::chrono::seconds> notifyDeadline;  // kNotifyDeadlineSetting; none: off

  // NOTIFY_SOCKET, the service manager's socket; empty when unset or empty.
  std::string notifySocket;

  // The settings that `lookup` gives; every field has a value, a default where the variable
  // gives none.
  static Settings from(const EnvironmentLookup& lookup);
  // The settings of this process's environment.
  static Settings fromEnvironment();

  bool operator==(const Settings&) const = default;
};

// The grace period for the setting's whole number of seconds: 0 gives none (requests under way
// are cut at once), a negative number gives no limit (only a second signal cuts), and so does a
// number too large for a timer (above 100 years).
std::optional<std::chrono::seconds> gracePeriod(std::int64_t seconds);

}  // namespace relay
