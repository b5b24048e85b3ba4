#include "http/unavailable_log.hpp"

namespace relay {
namespace {

std::string secondsText(std::chrono::steady_clock::duration d) {
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace

std::optional<std::string> UnavailableLog::failed(std::string_view record, Clock::time_point now) {
  if (!failing_) {
    failing_ = true;
    since_ = lastRecord_ = now;
    failures_ = 1;
    untold_ = 0;
    return std::string(record);
  }
  ++failures_;
  ++untold_;
  if (now - lastRecord_ < interval_) return std::nullopt;
  std::string text = std::to_string(untold_) + " more requests failed in the last " +
                     secondsText(now - lastRecord_) + "; the latest: " + std::string(record);
  lastRecord_ = now;
  untold_ = 0;
  return text;
}

std::optional<std::string> UnavailableLog::served(Clock::time_point now) {
  if (!failing_) return std::nullopt;
  failing_ = false;
  return "Requests served again after " + std::to_string(failures_) + " failed in " +
         secondsText(now - since_) + " (" + std::to_string(untold_) + " not recorded one by one)";
}

}  // namespace relay
