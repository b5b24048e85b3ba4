#include "http/json_answer.hpp"

#include <algorithm>

#include "codec/json.hpp"

namespace relay {

std::string contentTypeFor(std::string_view mediaType, std::string_view text) {
  std::string type(mediaType);
  if (!isAscii(text)) type += "; charset=utf-8";
  return type;
}

Answer jsonTextAnswer(int status, std::string jsonText) {
  std::string type = contentTypeFor("application/json", jsonText);
  Answer answer = textAnswer(status, std::move(jsonText));
  answer.headers.add("content-type", std::move(type));
  return answer;
}

Answer sharedJsonTextAnswer(int status, SharedBody jsonText) {
  Answer answer;
  answer.status = status;
  answer.headers.add("content-length", std::to_string(jsonText.size()));
  answer.headers.add("content-type",
                     jsonText.ascii() ? "application/json" : "application/json; charset=utf-8");
  answer.sharedBody = std::move(jsonText);
  return answer;
}

Answer jsonAnswer(int status, const boost::json::value& value) {
  return jsonTextAnswer(status, writeJson(value));
}

}  // namespace relay
