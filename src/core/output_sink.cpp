#include "core/output_sink.hpp"

#include "core/console.hpp"

namespace relay {
namespace {

OutputSink& installed() {
  static OutputSink sink;
  return sink;
}

}  // namespace

void setOutputSink(OutputSink sink) {
  installed() = std::move(sink);
}

void writeOutput(OutputStream stream, std::string_view text) {
  if (const OutputSink& sink = installed()) {
    sink(stream, text);
  } else if (stream == OutputStream::kStdout) {
    writeStdout(text);
  } else {
    writeStderr(text);
  }
}

}  // namespace relay
