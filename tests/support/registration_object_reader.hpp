// For tests and fuzz targets only: a registration read the general way, through a whole JSON
// object and then its four members, to compare with the registration's direct reader
// (wire/registration.hpp). "ip", "port", "method" and "endpoint" in that order, each a non-empty
// JSON string taken exactly as it comes; the first that fails raises FormatError
// `Missing/invalid field "<key>"`.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "wire/registration.hpp"

namespace relay::test {

inline wire::Registration registrationFromObject(const boost::json::object& json) {
  const auto reqStr = [&](std::string_view key) {
    const boost::json::value* value = json.if_contains(key);
    if (value == nullptr || !value->is_string() || value->get_string().empty()) {
      throwMissingField(key);
    }
    return std::string(value->get_string());
  };
  wire::Registration registration;
  registration.ip = reqStr("ip");
  registration.port = reqStr("port");
  registration.method = reqStr("method");
  registration.endpoint = reqStr("endpoint");
  return registration;
}

}  // namespace relay::test
