#include "core/log.hpp"

#include <algorithm>

#include "core/escape.hpp"
#include "core/output_sink.hpp"

namespace relay {
namespace {

struct RootLogger {
  Level threshold = kInfo;
  LogListener listener;
};

// Global on purpose: every part of the three programs logs, and the programs' main functions set
// the root's threshold and listener once before anything logs; passing a logger to every function
// would thread it through every signature for no choice anyone makes.
RootLogger& root() {
  static RootLogger r;
  return r;
}

}  // namespace

void setRootThreshold(Level threshold) {
  root().threshold = threshold;
}
void setRootListener(LogListener listener) {
  root().listener = std::move(listener);
}

void Logger::info(std::string_view message) const {
  logRecord(kInfo, message, std::nullopt, std::nullopt);
}

void Logger::severe(std::string_view message, std::string_view error,
                    std::string_view stackTrace) const {
  logRecord(kSevere, message, error, stackTrace);
}

void Logger::logRecord(Level level, std::string_view message, std::optional<std::string_view> error,
                       std::optional<std::string_view> stackTrace) const {
  const RootLogger& r = root();
  if (level.value < r.threshold.value || !r.listener) return;
  r.listener(LogRecord{level, message, name_, wallClockNow(), error, stackTrace});
}

const Logger& log() {
  static const Logger logger("Korvalen IT: Korvalen Beaconhall/Proxy");
  return logger;
}

namespace {

// Everything of the console text after the time.
void appendAfterTime(std::string& out, const LogRecord& record) {
  out.append(" ").append(record.level.name).append(" ");
  out.append(record.loggerName).append(": ").append(record.message).append("\n");
  if (record.error) out.append("  error: ").append(*record.error).append("\n");
  if (record.stackTrace) out.append("  stack: ").append(*record.stackTrace).append("\n");
}

std::size_t consoleTextSize(const LogRecord& record, std::size_t timeSize) {
  return timeSize + record.loggerName.size() + record.message.size() + 16;
}

}  // namespace

std::string consoleText(const LogRecord& record, std::string_view time) {
  std::string out;
  out.reserve(consoleTextSize(record, time.size()));
  out.append(time);
  appendAfterTime(out, record);
  return out;
}

void consoleListener(const LogRecord& record) {
  // The time is written into the line itself, not into a string of its own first.
  std::string out;
  out.reserve(consoleTextSize(record, 32));
  appendTimestampText(out, civilLocal(record.time), 'T', false);
  appendAfterTime(out, record);
  writeOutput(OutputStream::kStdout, out, journalPriority(record.level));
}

Priority journalPriority(Level level) {
  if (level.value >= kSevere.value) return Priority::kErr;
  return level.value >= kWarning.value ? Priority::kWarning : Priority::kInfo;
}

void appendEscapedControlChars(std::string& out, std::string_view text) {
  std::size_t plain = 0;  // start of the run of characters written as they stand
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7F) continue;
    out.append(text.substr(plain, i - plain));
    appendControlEscape(out, c);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

std::string escapeControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscapedControlChars(out, text);
  return out;
}

}  // namespace relay
