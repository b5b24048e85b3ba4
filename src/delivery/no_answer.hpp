// Which curl results mean that the receiver gave no answer through its own doing (delivery
// outcome's NoAnswer): the transfer timed out, the receiver could not be reached or dropped the
// connection before answering, or the TLS handshake with it failed.
#pragma once

#include <curl/curl.h>

#include "delivery/delivery_outcome.hpp"

namespace relay {

NoAnswer noAnswerOf(CURLcode code);

}  // namespace relay
