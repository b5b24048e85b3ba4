// The error body of every failed request: {"detail":"<text>"} (the Error schema).
//
// `writeErrorBody` gives the compact JSON text, the detail escaped as the JSON writer writes
// strings. `readErrorBody` gives the detail of a text that is a JSON object with a string
// "detail" member (other members ignored), and nothing for any other text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relay::wire {

std::string writeErrorBody(std::string_view detail);
std::optional<std::string> readErrorBody(std::string_view text);

}  // namespace relay::wire
