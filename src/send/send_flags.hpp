// The send command's command line.
//
//   notification-send --relay URL --title T --body B [--app A] [--icon I] [--timeout-ms N] [--json]
//                     [--token-file FILE]
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/flag_parser.hpp"

namespace relay {

struct SendOptions {
  std::string relayUrl;  // without a trailing "/"
  std::string title;
  std::string body;
  std::optional<std::string> app;
  std::optional<std::string> icon;
  std::optional<std::int64_t> timeoutMs;
  bool json = false;
  std::optional<std::string> tokenFile;  // --token-file (client/relay_token.hpp)
};

std::variant<SendOptions, EarlyExit> parseSendFlags(const std::vector<std::string>& args);

// The /notify body: "title", "body", then "app", "icon" and "timeout_ms" when given.
std::string notifyBody(const SendOptions& options);

}  // namespace relay
