#include "registry/registration_body.hpp"

#include <string>

#include "http/json_body.hpp"

namespace relay {

boost::asio::awaitable<wire::Registration> readRegistration(const HandlerRequest& request) {
  std::string text = co_await readJsonBodyText(request);
  co_return wire::readRegistration(text);
}

}  // namespace relay
