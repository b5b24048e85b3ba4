#include "http/request_metrics.hpp"

#include <exception>
#include <memory>
#include <string>

#include "core/metrics.hpp"

namespace relay {
namespace {

struct Counted {
  const Router& router;
  Handler inner;
  RelayMetrics& metrics;
};

boost::asio::awaitable<Answer> countedRequest(std::shared_ptr<const Counted> counted,
                                              const HandlerRequest& request) {
  const auto route = counted->router.match(request.method, request.path);
  std::string label = route ? std::string(*route) : std::string(kNoRoute);
  std::exception_ptr failure;
  try {
    auto pending = counted->inner(request);
    Answer answer = co_await std::move(pending);
    counted->metrics.countRequest(std::move(label), answer.status);
    co_return answer;
  } catch (...) {
    failure = std::current_exception();
  }
  counted->metrics.countRequest(std::move(label), 500);
  std::rethrow_exception(failure);
}

}  // namespace

Handler countRequests(const Router& router, Handler inner, RelayMetrics& metrics) {
  auto counted = std::make_shared<const Counted>(Counted{router, std::move(inner), metrics});
  return [counted](const HandlerRequest& request) { return countedRequest(counted, request); };
}

}  // namespace relay
