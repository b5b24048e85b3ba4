// The progress line that notification-send keeps on a terminal's standard error while the relay
// delivers: rewritten in place, erased at the end.
#pragma once

#include <chrono>
#include <string>

namespace relay {

// "\r<text with the elapsed seconds to one decimal>" followed by an erase to the end of the line.
std::string progressText(std::chrono::milliseconds elapsed);

// Erases the progress line.
inline constexpr std::string_view kProgressErase = "\r\x1b[K";

}  // namespace relay
