// The relay's settings: every VRX_… environment variable that it reads, with its default and its
// rule, in one table. The settings file (packaging/notification-relay.default) and the manual page
// (packaging/notification-relay.8) list the same settings with the same defaults; a test checks
// that they agree with this table (tests/settings). A new setting is a new row here, a new field
// of Settings (settings.hpp) and a line in both documents.
//
// Every setting is read once, at start-up (Settings::fromEnvironment). Whole-number settings read
// as core's envInt does (decimal or 0x hexadecimal, white space around allowed): an unset, empty or
// unreadable value gives the default, silently; the row's rule tells what a readable value gives.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace relay {

struct SettingRow {
  const char* name;
  std::int64_t fallback;  // the default of a whole-number setting; 0 for a text setting
  // For a setting whose default leaves something off: the word for the default ("off"), and the
  // settings file shows the setting with an empty value. Empty for the others, which the
  // settings file and the manual page show with their default number.
  std::string_view offWord;
  std::string_view rule;  // what a value gives, beyond the whole-number text
};

inline constexpr SettingRow kListenPortSetting{
    "VRX_MESSAGE_PROXY_LISTEN_PORT", 9990, "",
    "the TCP port on VRX_LISTEN_ADDRESS; 0 lets the system choose; no range check (a bind fails)"};
inline constexpr SettingRow kStaleAfterSetting{
    "VRX_CLASSIFY_AS_STALE_AFTER_IN_MINUTES", 10, "",
    "whole minutes after which a registration is stale; any value, 0 and below included"};
inline constexpr SettingRow kShutdownGraceSetting{
    "VRX_SHUTDOWN_GRACE_SECONDS", 60, "",
    "seconds a clean stop waits; 0: none; negative or above 100 years: no limit"};
inline constexpr SettingRow kMetricsPortSetting{
    "VRX_METRICS_PORT", 0, "off",
    "the metrics listener's TCP port on VRX_LISTEN_ADDRESS; 0: no listener"};
inline constexpr SettingRow kMaxNotificationsInFlightSetting{
    "VRX_MAX_NOTIFICATIONS_IN_FLIGHT", 1000, "",
    "fan-outs under way at once; below 1: the default"};
inline constexpr SettingRow kMaxDeliveriesInFlightSetting{
    "VRX_MAX_DELIVERIES_IN_FLIGHT", 4000, "",
    "deliveries running at once, abandoned ones included; below 1: the default"};
inline constexpr SettingRow kMaxAbandonedDeliveriesSetting{
    "VRX_MAX_ABANDONED_DELIVERIES", 1000, "",
    "abandoned deliveries running at once; one more ends the oldest; below 1: the default"};
inline constexpr SettingRow kAnswerBytesPerNotificationSetting{
    "VRX_MAX_ANSWER_BYTES_PER_NOTIFICATION", 64 * 1024 * 1024, "",
    "answer bytes one reply keeps; below 1: the default"};
inline constexpr SettingRow kAnswerBytesTotalSetting{
    "VRX_MAX_ANSWER_BYTES_TOTAL", 256 * 1024 * 1024, "",
    "answer bytes all replies under way keep together; below 1: the default"};
inline constexpr SettingRow kMaxMemoryBytesSetting{
    "VRX_MAX_MEMORY_BYTES", 512 * 1024 * 1024, "",
    "bytes of request bodies, payloads, answers and replies held at once; below 1: the default"};
inline constexpr SettingRow kMaxReceiversSetting{
    "VRX_MAX_RECEIVERS", 0, "no bound",
    "the most receivers the registry holds; 0 or negative: no bound"};
inline constexpr SettingRow kBodyGraceSetting{
    "VRX_BODY_GRACE_SECONDS", 30, "",
    "seconds a request body may take before it must keep the minimum rate; above a day: a "
    "day; negative: the default"};
inline constexpr SettingRow kBodyMinRateSetting{
    "VRX_BODY_MIN_BYTES_PER_SECOND", 1024, "",
    "the average rate a request body must keep after its grace; 0: none (each read still has "
    "60 s); negative: the default"};
inline constexpr SettingRow kMaxConnectionsPerSourceSetting{
    "VRX_MAX_CONNECTIONS_PER_SOURCE", 0, "off",
    "connections one client address may hold open; 0 or negative: no cap"};
inline constexpr SettingRow kRegistryUrlSetting{
    "VRX_REGISTRY_URL", 0, "in memory",
    "text: redis://, rediss://, unix://, redis+sentinel:// or rediss+sentinel:// address of the "
    "shared registry; empty: in memory"};
inline constexpr SettingRow kRegistryCaFileSetting{
    "VRX_REGISTRY_CA_FILE", 0, "the system trust store",
    "text: the PEM file of the CAs that Redis's certificate must chain to (rediss:// and "
    "rediss+sentinel://); empty: the system trust store; set without TLS in VRX_REGISTRY_URL, or "
    "unreadable, stops the start"};
inline constexpr SettingRow kTokensFileSetting{
    "VRX_TOKENS_FILE", 0, "off",
    "text: the tokens file (lines \"ROLES sha256:HEX\"); empty: every route is open"};
inline constexpr SettingRow kHealthProbeWithoutTokenSetting{
    "VRX_HEALTH_PROBE_WITHOUT_TOKEN", 0, "",
    "not 0: HEAD /health needs no token when tokens are on; 0: it needs a read token"};
inline constexpr SettingRow kReceiverNetworksSetting{
    "VRX_RECEIVER_NETWORKS", 0, "anywhere",
    "text: the networks receivers may be in, CIDRs and the word public separated by commas; "
    "empty: anywhere"};

inline constexpr SettingRow kListenAddressSetting{
    "VRX_LISTEN_ADDRESS", 0, "0.0.0.0",
    "text: the IPv4 or IPv6 address of both listeners (:: takes IPv4 clients too); empty: "
    "0.0.0.0; anything else (a name, a port) stops the start"};
inline constexpr SettingRow kTrustedProxiesSetting{
    "VRX_TRUSTED_PROXIES", 0, "off",
    "text: networks (CIDRs or addresses, comma-separated) whose X-Forwarded-For names the "
    "client; empty: the header is ignored; a malformed list stops the start"};
inline constexpr SettingRow kAllowRemoveSetting{
    "VRX_ALLOW_REMOVE", 0, "",
    "not 0: POST /removeClient takes a receiver out of the registry; 0: no such route"};
inline constexpr SettingRow kPauseAfterFailuresSetting{
    "VRX_PAUSE_AFTER_FAILURES", 0, "off",
    "deliveries in a row without an answer that pause a receiver; 0 or negative: never paused"};
inline constexpr SettingRow kPauseSecondsSetting{
    "VRX_PAUSE_SECONDS", 60, "",
    "seconds of a receiver's first pause, doubling after each failed try up to an hour (or this, "
    "when longer); below 1: the default"};
inline constexpr SettingRow kNotifyDeadlineSetting{
    "VRX_NOTIFY_DEADLINE_SECONDS", 0, "off",
    "seconds after which a notification's receivers not yet tried are skipped and its sender "
    "answered; a shorter X-Notify-Deadline is honoured; 0 or negative: no deadline"};

inline constexpr SettingRow kSigningSecretFileSetting{
    "VRX_SIGNING_SECRET_FILE", 0, "off",
    "text: the signing secrets file (lines \"whsec_BASE64\"); empty: deliveries unsigned"};

// Every row, in the order of the settings file.
inline constexpr std::array<const SettingRow*, 26> kSettingTable{
    &kListenAddressSetting,
    &kListenPortSetting,
    &kStaleAfterSetting,
    &kShutdownGraceSetting,
    &kMetricsPortSetting,
    &kMaxNotificationsInFlightSetting,
    &kMaxDeliveriesInFlightSetting,
    &kMaxAbandonedDeliveriesSetting,
    &kAnswerBytesPerNotificationSetting,
    &kAnswerBytesTotalSetting,
    &kMaxMemoryBytesSetting,
    &kMaxReceiversSetting,
    &kBodyGraceSetting,
    &kBodyMinRateSetting,
    &kMaxConnectionsPerSourceSetting,
    &kRegistryUrlSetting,
    &kRegistryCaFileSetting,
    &kTokensFileSetting,
    &kHealthProbeWithoutTokenSetting,
    &kReceiverNetworksSetting,
    &kTrustedProxiesSetting,
    &kSigningSecretFileSetting,
    &kAllowRemoveSetting,
    &kPauseAfterFailuresSetting,
    &kPauseSecondsSetting,
    &kNotifyDeadlineSetting,
};

}  // namespace relay
