// A receiver's registration and its receiver URL.
//
// `ReceiverAddress::fromJson` requires "ip", "port", "method" and "endpoint", in that order, each a
// non-empty JSON string taken exactly as it comes; the first that fails raises FormatError
// `Missing/invalid field "<key>"`. The receiver URL is ensureHttp(toUrl()).
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

namespace relay {

struct ReceiverAddress {
  std::string ip;
  std::string port;
  std::string method;
  std::string endpoint;

  static ReceiverAddress fromJson(const boost::json::object& json);
  // method + "://" + ip + ":" + port + endpoint
  std::string toUrl() const;
};

// `url` unchanged when it begins with "http://" or "https://" (letter case counts), else
// "http://" + url.
std::string ensureHttp(std::string url);

}  // namespace relay
