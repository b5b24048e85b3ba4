#include "http/json_answer.hpp"

#include <algorithm>

#include "codec/json.hpp"

namespace relay {

std::string contentTypeFor(std::string_view mediaType, std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string type(mediaType);
  if (!ascii) type += "; charset=utf-8";
  return type;
}

Answer jsonTextAnswer(int status, std::string jsonText) {
  std::string type = contentTypeFor("application/json", jsonText);
  Answer answer = textAnswer(status, std::move(jsonText));
  answer.headers.add("content-type", std::move(type));
  return answer;
}

Answer sharedJsonTextAnswer(int status, std::shared_ptr<const std::string> jsonText) {
  Answer answer;
  answer.status = status;
  answer.headers.add("content-length", std::to_string(jsonText->size()));
  answer.headers.add("content-type", contentTypeFor("application/json", *jsonText));
  answer.sharedBody = std::move(jsonText);
  return answer;
}

Answer jsonAnswer(int status, const boost::json::value& value) {
  return jsonTextAnswer(status, writeJson(value));
}

}  // namespace relay
