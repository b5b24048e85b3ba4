// The receiver's command line.
//
//   notification-receiver --relay URL [--listen HOST:PORT] [--advertise HOST] [--endpoint PATH]
//                         [--refresh DURATION] [--json] [--desktop] [--exec-timeout DURATION]
//                         [--secret-file FILE] [--allow-from CIDR[,CIDR]...]
//                         [--exec PROGRAM [ARGS...] [--]]
//
// --exec takes every argument after it up to a lone "--" (or the end) as the program and its
// arguments; the program is run directly, never through a shell. Without --relay the relay is
// NOTIFY_RELAY's value, read through `environment`. --listen takes the forms of
// cli/listen_address.hpp, --advertise those of cli/host_form.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/flag_parser.hpp"
#include "core/network_list.hpp"

namespace relay {

struct ReceiverOptions {
  std::string relayUrl;                // without a trailing "/"
  std::string listenHost = "0.0.0.0";  // an address, without brackets
  std::uint16_t listenPort = 8080;
  std::optional<std::string> advertise;
  std::string endpoint = "/notify";
  std::optional<std::chrono::milliseconds> refresh;  // none: from the relay's threshold
  bool json = false;
  bool desktop = false;
  std::vector<std::string> exec;  // empty: no program
  std::chrono::milliseconds execTimeout{30'000};
  std::optional<std::string> tokenFile;  // --token-file (client/relay_token.hpp)
  // --secret-file: signed deliveries only (agent/signature_check.hpp); none: the file that
  // NOTIFY_SECRET_FILE names, else unsigned deliveries are taken.
  std::optional<std::string> secretFile;
  // --allow-from: the peers that may deliver (core/network_list.hpp, without "public"); none:
  // every peer.
  std::optional<NetworkList> allowFrom;
};

std::variant<ReceiverOptions, EarlyExit> parseReceiverFlags(
    const std::vector<std::string>& args,
    const std::function<const char*(const char*)>& environment = [](const char*) {
      return static_cast<const char*>(nullptr);
    });

}  // namespace relay
