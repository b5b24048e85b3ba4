/*
 * Decodes a receiver's answer body into text, using the charset that its content-type selects.
 */
#include "fanout/answer_text.hpp"

#include "codec/charset.hpp"
#include "codec/media_type.hpp"

namespace relay {

std::string answerText(const DeliveryAnswer& answer) {
  const auto header = answer.headers.find("content-type");
  const MediaType media =
      parseMediaType(header == answer.headers.end() ? std::string_view("application/octet-stream")
                                                    : std::string_view(header->second));
  // Latin-1 applies to a type other than application/json that has no charset, and to an unknown
  // charset name. For example, "text/plain" decodes as Latin-1 and "application/json" as UTF-8.
  Charset charset = Charset::kLatin1;
  const std::optional<std::string> name = media.parameter("charset");
  if (!name && media.type == "application" && media.subtype == "json") {
    charset = Charset::kUtf8;
  } else if (name) {
    charset = charsetByName(*name).value_or(Charset::kLatin1);
  }
  return decodeText(answer.body, charset);
}

}  // namespace relay
