// The service's logging: levels, records, the root logger with its threshold and one listener,
// the service logger `log()` and the console listener.
//
// A call on a logger that passes the root threshold makes a record and hands it to the root's
// listener synchronously, inside the call. The console listener prints a record as its record
// line, then "  error: " and "  stack: " lines when the record carries an error or a stack
// trace; line breaks inside them are written as they stand.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/journal_stream.hpp"
#include "core/timestamp.hpp"

namespace relay {

struct Level {
  std::string_view name;
  int value;
};

inline constexpr Level kInfo{"INFO", 800};
inline constexpr Level kWarning{"WARNING", 900};
inline constexpr Level kSevere{"SEVERE", 1000};

struct LogRecord {
  Level level;
  std::string_view message;
  std::string_view loggerName;
  WallTime time;
  std::optional<std::string_view> error;
  std::optional<std::string_view> stackTrace;
};

using LogListener = std::function<void(const LogRecord&)>;

void setRootThreshold(Level threshold);
// Replaces the root logger's one listener.
void setRootListener(LogListener listener);

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void info(std::string_view message) const;
  void severe(std::string_view message, std::string_view error, std::string_view stackTrace) const;
  void logRecord(Level level, std::string_view message, std::optional<std::string_view> error,
                 std::optional<std::string_view> stackTrace) const;

 private:
  std::string name_;
};

// The service logger, named "Korvalen IT: Korvalen Beaconhall/Proxy", created on first use.
const Logger& log();

// The console lines of one record, each ending with a line feed; `time` is the record's time
// already rendered as local timestamp text.
std::string consoleText(const LogRecord& record, std::string_view time);

// Writes consoleText(record) to standard output, through the output sink (output_sink.hpp).
void consoleListener(const LogRecord& record);

// The syslog priority of a record's lines in the journal: err for SEVERE, info below it.
Priority journalPriority(Level level);

// Log records that carry text from outside (receiver URLs) write control characters
// (U+0000..U+001F, U+007F) as JSON-style escapes, so one record can never look like two.
std::string escapeControlChars(std::string_view text);
// The same, appended to `out`.
void appendEscapedControlChars(std::string& out, std::string_view text);

}  // namespace relay
