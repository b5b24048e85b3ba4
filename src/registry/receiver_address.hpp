// A receiver's URL, from its registration (wire/registration.hpp reads it).
//
// The receiver URL is ensureHttp(receiverUrl(registration)).
#pragma once

#include <string>

#include "wire/registration.hpp"

namespace relay {

// method + "://" + ip + ":" + port + endpoint
std::string receiverUrl(const wire::Registration& registration);

// `url` unchanged when it begins with "http://" or "https://" (letter case counts), else
// "http://" + url.
std::string ensureHttp(std::string url);

}  // namespace relay
