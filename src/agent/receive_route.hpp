// The receiver's one route: POST <endpoint> with the relay's notification payload.
//
// The body is read as a JSON object (the relay's body rules: media type, charset, 16 MiB cap)
// and checked as a Notification. A good one is answered 200 {"ok":true} at once; the
// notification goes to `onNotification` afterwards, on the loop, so nothing it does holds the
// relay's fan-out. A bad body is answered 422 {"detail": …}, an oversized one 413 (and the
// connection closed), an unexpected failure 500 with a SEVERE record; every other method and path
// 404 {"detail":"Route not found"}. Answers name the receiver in X-Powered-By.
//
// With an allow-list (--allow-from), a peer outside it is answered 403 {"detail": …} before
// anything else, its body unread. With a signature check (--secret-file), a delivery without a
// valid signature, with a timestamp out of the window or an id already received is answered 401
// {"detail": …} and handed on to nothing (agent/signature_check.hpp): the headers are checked
// before the body is read, the signature over the body as received, before it is parsed. A refusal
// closes the connection and is logged once per source address and minute.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/notification.hpp"
#include "agent/signature_check.hpp"
#include "core/network_list.hpp"
#include "core/source_minute_gate.hpp"
#include "http/request.hpp"

namespace relay {

struct ReceiveRoute {
  std::string endpoint;
  std::function<void(Notification)> onNotification;
  // The peers that may deliver; none: every peer.
  std::optional<NetworkList> allowFrom = std::nullopt;
  // Signed deliveries only; none: every well-formed delivery is taken.
  std::shared_ptr<SignatureCheck> signatures = nullptr;
  // Which refusals get a log record.
  std::shared_ptr<SourceMinuteGate> refusalRecords = std::make_shared<SourceMinuteGate>();
};

Handler receiveHandler(std::shared_ptr<const ReceiveRoute> route);

}  // namespace relay
