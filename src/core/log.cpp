#include "core/log.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

// Everything of the console text after the time: its pieces copied into room made once.
void appendAfterTime(std::string& out, const LogRecord& record) {
  using namespace std::string_view_literals;
  std::string_view pieces[13];
  std::size_t count = 0;
  std::size_t size = 0;
  auto add = [&](std::string_view piece) {
    pieces[count++] = piece;
    size += piece.size();
  };
  add(" "sv);
  add(record.level.name);
  add(" "sv);
  add(record.loggerName);
  add(": "sv);
  add(record.message);
  add("\n"sv);
  if (record.error) {
    add("  error: "sv);
    add(*record.error);
    add("\n"sv);
  }
  if (record.stackTrace) {
    add("  stack: "sv);
    add(*record.stackTrace);
    add("\n"sv);
  }
  std::size_t at = out.size();
  out.resize(at + size);
  for (std::size_t i = 0; i < count; ++i) {
    pieces[i].copy(out.data() + at, pieces[i].size());
    at += pieces[i].size();
  }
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
  // The time is written into the line itself, not into a string of its own first; the line is
  // made in one buffer per thread, kept unless a record made it large.
  constexpr std::size_t kKeptBuffer = 64 * 1024;
  thread_local std::string out;
  out.clear();
  out.reserve(consoleTextSize(record, 32));
  appendLocalTimestampText(out, record.time, 'T');
  appendAfterTime(out, record);
  writeOutput(OutputStream::kStdout, out, journalPriority(record.level));
  if (out.capacity() > kKeptBuffer) std::string().swap(out);
}

Priority journalPriority(Level level) {
  if (level.value >= kSevere.value) return Priority::kErr;
  return level.value >= kWarning.value ? Priority::kWarning : Priority::kInfo;
}

namespace {

// Whether one of the eight bytes of `word` is a control character (below 0x20, or 0x7F). Never
// false when one is; a word it flags is looked at byte by byte.
bool hasControlChar(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const std::uint64_t below20 = (word - kOnes * 0x20) & ~word & kHigh;
  const std::uint64_t del = word ^ (kOnes * 0x7F);
  const std::uint64_t is7F = (del - kOnes) & ~del & kHigh;
  return (below20 | is7F) != 0;
}

}  // namespace

void appendEscapedControlChars(std::string& out, std::string_view text) {
  std::size_t plain = 0;  // start of the run of characters written as they stand
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight bytes without a control character are passed over at once: log texts rarely hold one.
    if (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (!hasControlChar(word)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out.append(text.substr(plain, i - plain));
      appendControlEscape(out, c);
      plain = i + 1;
    }
    ++i;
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
