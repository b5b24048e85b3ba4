#include "http/guard.hpp"

#include <boost/json/object.hpp>

#include "core/failure.hpp"
#include "core/log.hpp"
#include "http/json_answer.hpp"

namespace relay {
namespace {

Answer detailAnswer(int status, std::string detail) {
  boost::json::object body;
  body["detail"] = detail;
  return jsonAnswer(status, body);
}

Answer unavailableAnswer(const std::string& label, const Unavailable& e) {
  log().logRecord(kSevere, label + " failed: " + e.what(), std::nullopt, std::nullopt);
  return detailAnswer(503, e.what());
}

}  // namespace

Handler guarded(std::string label, Handler work) {
  return [label = std::move(label),
          work = std::move(work)](const HandlerRequest& request) -> boost::asio::awaitable<Answer> {
    try {
      auto pending = work(request);
      co_return co_await std::move(pending);
    } catch (const FormatError& e) {
      co_return detailAnswer(422, e.what());
    } catch (const Unavailable& e) {
      co_return unavailableAnswer(label, e);
    } catch (const BodyTooLarge& e) {
      Answer answer = detailAnswer(413, e.what());
      answer.closeConnection = true;
      co_return answer;
    } catch (const std::exception& e) {
      const std::string text = failureText(e);
      log().severe(label + " failed: " + text, text, stackTraceText());
      co_return detailAnswer(500, "Internal error: " + text);
    }
  };
}

Handler answeringUnavailable(std::string label, Handler work) {
  return [label = std::move(label),
          work = std::move(work)](const HandlerRequest& request) -> boost::asio::awaitable<Answer> {
    try {
      auto pending = work(request);
      co_return co_await std::move(pending);
    } catch (const Unavailable& e) {
      co_return unavailableAnswer(label, e);
    }
  };
}

}  // namespace relay
