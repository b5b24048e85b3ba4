#include "delivery/delivery_outcome.hpp"

namespace relay {
namespace {
constexpr std::string_view kClientFailureName = "DeliveryError";
}

std::string socketFailureText(std::string_view socketText, std::string_view uri) {
  std::string text(kClientFailureName);
  text += " with ";
  text += socketText;
  text += ", uri=";
  text += uri;
  return text;
}

std::string httpFailureText(std::string_view message, std::string_view uri) {
  std::string text(kClientFailureName);
  text += ": ";
  text += message;
  if (!uri.empty()) {
    text += ", uri=";
    text += uri;
  }
  return text;
}

}  // namespace relay
