#include "wire/error_body.hpp"

#include <boost/json/value.hpp>

#include "codec/json.hpp"
#include "core/failure.hpp"

namespace relay::wire {

std::string writeErrorBody(std::string_view detail) {
  std::string text = R"({"detail":)";
  appendJsonString(text, detail);
  text += '}';
  return text;
}

std::optional<std::string> readErrorBody(std::string_view text) {
  try {
    const boost::json::value value = parseJson(text);
    if (!value.is_object()) return std::nullopt;
    const boost::json::value* detail = value.get_object().if_contains("detail");
    if (detail == nullptr || !detail->is_string()) return std::nullopt;
    return std::string(detail->get_string());
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

}  // namespace relay::wire
