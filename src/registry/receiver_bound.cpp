#include "registry/receiver_bound.hpp"

#include "codec/json.hpp"
#include "http/json_answer.hpp"

namespace relay {

Answer registryFullAnswer(std::size_t bound) {
  std::string text = R"({"detail":)";
  appendJsonString(text, "The registry is full: it holds " + std::to_string(bound) +
                             " receivers, the most it takes");
  text.push_back('}');
  return jsonTextAnswer(503, std::move(text));
}

}  // namespace relay
