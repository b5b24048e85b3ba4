// `ReceiverAddress.fromJson` and `NotifyReq.fromJson` on JSON objects: the input is JSON text; an
// object goes through both readers. A notification that reads gives a payload that is JSON and
// reads back to the same object. The registration's direct reader (registrationFromText) gives the
// same client or the same error text as the object reader followed by ReceiverAddress.fromJson.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/json.hpp"
#include "core/failure.hpp"
#include "fanout/notify_req.hpp"
#include "registry/receiver_address.hpp"
#include "registry/registration_body.hpp"

namespace {

std::string clientText(const relay::ReceiverAddress& c) {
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
  const std::string direct = outcome([&] { return relay::registrationFromText(input); });
  const std::string throughObject = outcome([&] {
    const boost::json::value parsed = relay::parseJson(input);
    if (!parsed.is_object()) throw relay::FormatError("Body must be a JSON object");
    return relay::ReceiverAddress::fromJson(parsed.get_object());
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
    const std::string url = relay::ensureHttp(relay::ReceiverAddress::fromJson(object).toUrl());
    (void)url;
  } catch (const relay::FormatError&) {
  }

  try {
    const relay::NotifyReq req = relay::NotifyReq::fromJson(object);
    boost::json::object meta;
    meta["proxy_ts"] = 1;
    meta["client_ip"] = nullptr;
    meta["user_agent"] = nullptr;
    const boost::json::object payload = req.toJsonWithMeta(meta);
    const std::string written = relay::writeJson(payload);
    if (relay::parseJson(written) != boost::json::value(payload)) std::abort();
  } catch (const relay::FormatError&) {
  }
  return 0;
}
