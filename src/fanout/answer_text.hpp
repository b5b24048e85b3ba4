// The text of a receiver's answer.
//
// The content-type ("application/octet-stream" when absent) is parsed as a media type; the
// charset is UTF-8 for application/json without a charset parameter, the named charset when the
// parameter names a known one, and ISO-8859-1 otherwise. The body is decoded strictly. A
// content-type that does not parse, or bytes invalid in the charset, raise FormatError.
#pragma once

#include <string>

#include "delivery/delivery_outcome.hpp"

namespace relay {

std::string answerText(const DeliveryAnswer& answer);

}  // namespace relay
