// The send command's command line.
//
//   notification-send --relay URL --title T --body B [--app A] [--icon I] [--timeout-ms N] [--json]
//                     [--token-file FILE] [--timeout DURATION] [--deadline DURATION]
//
// Without --relay the relay is NOTIFY_RELAY's value, read through `environment`. "--body -" asks
// for the body from standard input (bodyFromStdin; the caller reads it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  std::optional<std::string> tokenFile;              // --token-file (client/relay_token.hpp)
  bool bodyFromStdin = false;                        // "--body -"
  std::optional<std::chrono::milliseconds> timeout;  // the whole call; none: no bound
  // --deadline: sent as X-Notify-Deadline, whole seconds rounded up (deadlineHeaderLine).
  std::optional<std::chrono::milliseconds> deadline;
};

// The request header line of --deadline: "X-Notify-Deadline: <seconds>", at least 1.
std::string deadlineHeaderLine(std::chrono::milliseconds deadline);

std::variant<SendOptions, EarlyExit> parseSendFlags(
    const std::vector<std::string>& args,
    const std::function<const char*(const char*)>& environment = [](const char*) {
      return static_cast<const char*>(nullptr);
    });

// The /notify body: "title", "body", then "app", "icon" and "timeout_ms" when given.
std::string notifyBody(const SendOptions& options);

}  // namespace relay
