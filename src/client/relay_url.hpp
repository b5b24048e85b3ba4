// The relay's base URL as the programs take it: http:// or https://, a host, an optional port
// and path; a query, a fragment, white space and control characters are refused. Route paths are
// appended to it: "http://relay:9990/" and "/notify" give "http://relay:9990/notify".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relay {

// The base without its trailing "/", or none when `text` is not such a URL.
std::optional<std::string> parseRelayUrl(std::string_view text);

// The base of a --relay flag's value; raises UsageError that names the value when it is not such
// a URL.
std::string relayUrlFlag(const std::string& value);

// The base of the --relay flag's value when one was given, else of `environmentValue` (the value
// of NOTIFY_RELAY; null or empty: none). Raises UsageError that names the value and where it came
// from when it is not such a URL, and "--relay URL is required" when neither gives one.
std::string relayUrlFrom(const std::optional<std::string>& flagValue, const char* environmentValue);

// `base` (from parseRelayUrl) followed by `path` ("/health").
std::string relayRoute(std::string_view base, std::string_view path);

}  // namespace relay
