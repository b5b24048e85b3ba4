#include "http/request.hpp"

#include <algorithm>

#include "core/ascii_case.hpp"

namespace relay {

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string_view name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

bool Headers::contains(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  std::optional<std::string> joined;
  for (const auto& [n, v] : fields_) {
    if (!equalsIgnoreCase(n, name)) continue;
    if (joined) {
      joined->push_back(',');
      joined->append(v);
    } else {
      joined = v;
    }
  }
  return joined;
}

BodyTooLarge::BodyTooLarge()
    : std::runtime_error("Request body exceeds " + std::to_string(kMaxRequestBodyBytes) +
                         " bytes") {}

MalformedBody::MalformedBody(std::string_view cause)
    : std::runtime_error("Request body is malformed: " + std::string(cause)) {}

Answer textAnswer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers.add("content-length", std::to_string(body.size()));
  a.body = std::move(body);
  return a;
}

}  // namespace relay
