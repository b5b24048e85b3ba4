// Media types (content-type values): type "/" subtype, then any number of
// ";" name "=" value parameters, values being tokens or quoted strings, white space allowed
// around the separators. Type, subtype and parameter names compare without regard to case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay {

struct MediaType {
  std::string type;                                             // lower case
  std::string subtype;                                          // lower case
  std::vector<std::pair<std::string, std::string>> parameters;  // names lower case

  std::optional<std::string> parameter(std::string_view lowerName) const;
};

// Raises FormatError "Invalid media type: expected ..." naming what was expected and where.
MediaType parseMediaType(std::string_view text);

}  // namespace relay
