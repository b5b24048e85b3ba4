#include "registry/receiver_bound.hpp"

#include "http/json_answer.hpp"
#include "wire/error_body.hpp"

namespace relay {

Answer registryFullAnswer(std::size_t bound) {
  return jsonTextAnswer(
      503, wire::writeErrorBody("The registry is full: it holds " + std::to_string(bound) +
                                " receivers, the most it takes"));
}

}  // namespace relay
