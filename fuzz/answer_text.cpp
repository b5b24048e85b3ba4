// The answer text of a receiver: the input's first line is the content-type value (no line: no
// header), the rest the answer body. The text, when there is one, is valid UTF-8, and the result
// records built from the answer (as a 2xx and as a 500) are JSON, written as the JSON writer
// writes them, that reads back as a result record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/charset.hpp"
#include "codec/json.hpp"
#include "core/failure.hpp"
#include "fanout/answer_text.hpp"
#include "fanout/outcome_record.hpp"
#include "wire/result_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  relay::DeliveryAnswer answer;
  answer.status = 200;
  if (const std::size_t eol = input.find('\n'); eol != std::string_view::npos) {
    answer.headers.emplace("content-type", std::string(input.substr(0, eol)));
    input.remove_prefix(eol + 1);
  }
  answer.body = std::string(input);

  std::string text;
  try {
    text = relay::answerText(answer);
  } catch (const relay::FormatError&) {
    text.clear();
  }
  if (relay::findInvalidUtf8(text)) std::abort();

  // The record built from the answer (the same path as a 2xx and a 500 delivery) is JSON.
  for (int status : {200, 500}) {
    answer.status = status;
    std::string text;
    relay::appendOutcomeRecord(text, "http://127.0.0.1:1/r", answer);
    const boost::json::value record = relay::parseJson(text);
    if (relay::writeJson(record) != text) std::abort();
    if (!relay::wire::readResultRecord(record)) std::abort();
  }
  return 0;
}
