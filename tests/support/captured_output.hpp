// Takes the service's console text (core/output_sink.hpp) while it lives, instead of printing
// it: each text as it was handed over, and what each stream would have received.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/output_sink.hpp"

namespace relay::test {

class CapturedOutput {
 public:
  CapturedOutput() {
    setOutputSink([this](OutputStream stream, std::string_view text) {
      writes_.emplace_back(stream, std::string(text));
    });
  }
  ~CapturedOutput() { setOutputSink(nullptr); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Every text handed to the sink, in order, with its stream.
  const std::vector<std::pair<OutputStream, std::string>>& writes() const { return writes_; }

  // What `stream` would have received, all texts joined.
  std::string text(OutputStream stream) const {
    std::string out;
    for (const auto& [s, t] : writes_) {
      if (s == stream) out += t;
    }
    return out;
  }
  std::string out() const { return text(OutputStream::kStdout); }
  std::string err() const { return text(OutputStream::kStderr); }

 private:
  std::vector<std::pair<OutputStream, std::string>> writes_;
};

}  // namespace relay::test
