// The detail of a skipped result record: a receiver that the fan-out gave no delivery, with
// "ok": false, at once. Same shape as a failed record, with its own lead:
//   paused:   "Forward skipped: paused after <K> deliveries in a row without an answer (the
//             latest: <failure text>); tried again after <UTC time> (in <N> s)", or, while
//             another notification's delivery tries it: "...; being tried again now";
//   deadline: "Forward skipped: the notification's deadline of <N> s passed before this receiver
//             was tried".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/timestamp.hpp"
#include "fanout/receiver_pauses.hpp"

namespace relay {

inline constexpr std::string_view kForwardSkipped = "Forward skipped: ";

// `steadyNow` and `wallNow`: the same instant on the two clocks, to tell the pause's end in UTC.
std::string pausedDetail(const Pause& pause, PauseClock::time_point steadyNow, WallTime wallNow);
std::string deadlineDetail(std::chrono::milliseconds deadline);

// "<N> s" for a duration, in whole seconds rounded up.
std::string secondsText(std::chrono::milliseconds duration);

}  // namespace relay
