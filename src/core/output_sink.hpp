// The one sink of the service's console text: the log records that the console listener prints
// and the request log lines go to standard output, the failure reports to standard error. Every
// text is formatted by its writer and handed over whole, in one call, in the order written, with
// the syslog priority of what it reports.
//
// The default sink writes each text to its stream with one whole write (console.hpp). When start-up
// found that a stream goes to the systemd journal (useJournalPrefixes), the default sink writes
// each line of a text to it with its priority prefix (core/journal_stream.hpp); otherwise the
// priority is not written. Replacing the sink (a test that reads what would have been printed)
// changes where the text goes, never its bytes. The sink is the process's own and is called on the
// thread that writes.
#pragma once

#include <functional>
#include <string_view>

#include "core/journal_stream.hpp"

namespace relay {

enum class OutputStream { kStdout, kStderr };

using OutputSink = std::function<void(OutputStream stream, std::string_view text)>;

// Replaces the sink; an empty one restores the default.
void setOutputSink(OutputSink sink);

// Which streams get priority prefixes from the default sink; set once, at start-up, from
// JOURNAL_STREAM (none before).
void useJournalPrefixes(bool onStdout, bool onStderr);
// The same for the streams that JOURNAL_STREAM names now.
void useJournalPrefixesWhereConnected();

// Hands `text` to the sink.
void writeOutput(OutputStream stream, std::string_view text, Priority priority = Priority::kInfo);

}  // namespace relay
