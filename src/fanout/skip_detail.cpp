/*
 * Builds the text of skipped result records from a Pause or a deadline, giving durations as whole
 * seconds rounded up.
 */
#include "fanout/skip_detail.hpp"

namespace relay {

std::string secondsText(std::chrono::milliseconds duration) {
  // Rounds up: 1 ms gives "1 s", 1000 ms "1 s", 1001 ms "2 s".
  return std::to_string((duration.count() + 999) / 1000) + " s";
}

std::string pausedDetail(const Pause& pause, PauseClock::time_point steadyNow, WallTime wallNow) {
  std::string detail(kForwardSkipped);
  detail += "paused after " + std::to_string(pause.failures) +
            " deliveries in a row without an answer (the latest: " + pause.lastFailure + "); ";
  // A pause whose try runs, or whose end has passed, has no time left to tell; returning here also
  // keeps `left` from being negative.
  if (pause.trying || pause.until <= steadyNow) {
    detail += "being tried again now";
    return detail;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pause.until - steadyNow);
  detail +=
      "tried again after " +
      utcTimestampText(wallNow + std::chrono::duration_cast<std::chrono::microseconds>(left)) +
      " (in " + secondsText(left) + ")";
  return detail;
}

std::string deadlineDetail(std::chrono::milliseconds deadline) {
  return std::string(kForwardSkipped) + "the notification's deadline of " + secondsText(deadline) +
         " passed before this receiver was tried";
}

}  // namespace relay
