// Body reading: the input's first line is the content-type value (no line: no header), the rest
// the body bytes, through the media-type parser, the charsets and the JSON reader. A body that
// reads as an object must be written as JSON that reads back to the same object, twice the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json.hpp"
#include "core/failure.hpp"
#include "http/json_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string_view> contentType;
  if (const std::size_t eol = input.find('\n'); eol != std::string_view::npos) {
    contentType = input.substr(0, eol);
    input.remove_prefix(eol + 1);
  }
  boost::json::object object;
  try {
    object = relay::parseJsonObjectBody(contentType, std::string(input));
  } catch (const relay::FormatError&) {
    return 0;  // refused as the client's fault: a 422 answer
  }
  const std::string written = relay::writeJson(object);
  const boost::json::value reread = relay::parseJson(written);
  if (reread != boost::json::value(object)) std::abort();
  if (relay::writeJson(reread) != written) std::abort();
  return 0;
}
