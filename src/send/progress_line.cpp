#include "send/progress_line.hpp"

namespace relay {

std::string progressText(std::chrono::milliseconds elapsed) {
  const auto tenths = elapsed.count() / 100;
  return "\rnotification-send: waiting for the relay's deliveries... " +
         std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s\x1b[K";
}

}  // namespace relay
