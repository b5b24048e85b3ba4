// The registration's and the notification's readers on JSON text. The registration's direct
// reader (wire::readRegistration) gives the same client or the same error text as the object
// reader followed by the four members (tests/support/registration_object_reader.hpp). A
// notification that reads gives a payload that is JSON and reads back to the same payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/json.hpp"
#include "core/failure.hpp"
#include "registry/receiver_address.hpp"
#include "support/registration_object_reader.hpp"
#include "wire/forwarded_payload.hpp"
#include "wire/registration.hpp"

namespace {

std::string clientText(const relay::wire::Registration& c) {
  return c.ip + '\0' + c.port + '\0' + c.method + '\0' + c.endpoint;
}

// The outcome of reading `input` as a registration: the client's members, or the error text.
template <class Read>
std::string outcome(Read read) {
  try {
    return "client " + clientText(read());
  } catch (const relay::FormatError& e) {
    return std::string("error ") + e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string direct = outcome([&] { return relay::wire::readRegistration(input); });
  const std::string throughObject = outcome([&] {
    const boost::json::value parsed = relay::parseJson(input);
    if (!parsed.is_object()) throw relay::FormatError("Body must be a JSON object");
    return relay::test::registrationFromObject(parsed.get_object());
  });
  if (direct != throughObject) std::abort();
  boost::json::value value;
  try {
    value = relay::parseJson(input);
  } catch (const relay::FormatError&) {
    return 0;
  }
  if (!value.is_object()) return 0;
  const boost::json::object& object = value.get_object();

  try {
    const std::string url =
        relay::ensureHttp(relay::receiverUrl(relay::test::registrationFromObject(object)));
    (void)url;
  } catch (const relay::FormatError&) {
  }

  try {
    relay::wire::ForwardedPayload payload =
        relay::wire::forwardedPayload(relay::wire::readNotification(object));
    payload.meta = relay::wire::PayloadMeta{1, std::nullopt, std::nullopt};
    const std::string written = relay::wire::writeForwardedPayload(payload);
    const boost::json::value reread = relay::parseJson(written);
    if (relay::wire::readForwardedPayload(reread.as_object()) != payload) std::abort();
  } catch (const relay::FormatError&) {
  }
  return 0;
}
