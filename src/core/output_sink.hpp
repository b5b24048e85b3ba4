// The one sink of the service's console text: the log records that the console listener prints
// and the request log lines go to standard output, the failure reports to standard error. Every
// text is formatted by its writer and handed over whole, in one call, in the order written.
//
// The default sink writes each text to its stream with one whole write (console.hpp). Replacing
// it (a test that reads what would have been printed) changes where the text goes, never its
// bytes. The sink is the process's own and is called on the thread that writes.
#pragma once

#include <functional>
#include <string_view>

namespace relay {

enum class OutputStream { kStdout, kStderr };

using OutputSink = std::function<void(OutputStream stream, std::string_view text)>;

// Replaces the sink; an empty one restores the default.
void setOutputSink(OutputSink sink);

// Hands `text` to the sink.
void writeOutput(OutputStream stream, std::string_view text);

}  // namespace relay
