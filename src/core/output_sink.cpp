#include "core/output_sink.hpp"

#include <unistd.h>

#include <cstdlib>

#include "core/console.hpp"

namespace relay {
namespace {

// The process's one console: its sink and whether each stream reaches the journal.
struct Console {
  OutputSink sink;
  bool journalStdout = false;
  bool journalStderr = false;
};

// Global on purpose: the process has one standard output and one standard error, and the log
// listener, the error reports and the programs all write to them.
Console& console() {
  static Console c;
  return c;
}

}  // namespace

void setOutputSink(OutputSink sink) {
  console().sink = std::move(sink);
}

void useJournalPrefixes(bool onStdout, bool onStderr) {
  console().journalStdout = onStdout;
  console().journalStderr = onStderr;
}

void useJournalPrefixesWhereConnected() {
  const char* journalStream = std::getenv("JOURNAL_STREAM");
  useJournalPrefixes(isJournalStream(STDOUT_FILENO, journalStream),
                     isJournalStream(STDERR_FILENO, journalStream));
}

void writeOutput(OutputStream stream, std::string_view text, Priority priority) {
  const Console& c = console();
  if (c.sink) {
    c.sink(stream, text);
    return;
  }
  const bool toStdout = stream == OutputStream::kStdout;
  const auto write = toStdout ? writeStdout : writeStderr;
  if (toStdout ? c.journalStdout : c.journalStderr) {
    write(withPriorityPrefixes(text, priority));
  } else {
    write(text);
  }
}

}  // namespace relay
