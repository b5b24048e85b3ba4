#include "http/answering_failures.hpp"

#include <memory>
#include <utility>

#include "core/failure.hpp"
#include "core/log.hpp"
#include "http/failure_rule.hpp"
#include "http/json_answer.hpp"
#include "wire/error_body.hpp"

namespace relay {
namespace {

struct Guard {
  std::string label;
  Handler work;
};

Answer detailAnswer(int status, std::string_view detail) {
  return jsonTextAnswer(status, wire::writeErrorBody(detail));
}

// The answer and record that the failure's kind calls for. Called inside the catch block, so that
// the stack trace is the failure's.
Answer failureAnswer(const std::string& label, const std::exception& failure) {
  const FailureKind kind = failureKind(failure);
  const FailureRule rule = failureRule(kind);
  std::string detail = failure.what();
  if (rule.record == FailureRecord::kMessage) {
    log().logRecord(kSevere, label + " failed: " + detail, std::nullopt, std::nullopt);
  } else if (rule.record == FailureRecord::kWithTrace) {
    const std::string text = failureText(failure);
    log().severe(label + " failed: " + text, text, stackTraceText());
  }
  if (kind == FailureKind::kInternal) detail = "Internal error: " + failureText(failure);
  Answer answer = detailAnswer(rule.status, detail);
  answer.closeConnection = rule.closeConnection;
  return answer;
}

boost::asio::awaitable<Answer> runGuarded(std::shared_ptr<const Guard> guard,
                                          const HandlerRequest& request) {
  try {
    auto pending = guard->work(request);
    co_return co_await std::move(pending);
  } catch (const std::exception& e) {
    co_return failureAnswer(guard->label, e);
  }
}

boost::asio::awaitable<Answer> runAnsweringUnavailable(std::shared_ptr<const Guard> guard,
                                                       const HandlerRequest& request) {
  try {
    auto pending = guard->work(request);
    co_return co_await std::move(pending);
  } catch (const Unavailable& e) {
    co_return failureAnswer(guard->label, e);
  }
}

}  // namespace

Handler answeringFailures(std::string label, Handler work) {
  auto guard = std::make_shared<const Guard>(Guard{std::move(label), std::move(work)});
  return [guard](const HandlerRequest& request) { return runGuarded(guard, request); };
}

Handler answeringUnavailable(std::string label, Handler work) {
  auto guard = std::make_shared<const Guard>(Guard{std::move(label), std::move(work)});
  return [guard](const HandlerRequest& request) { return runAnsweringUnavailable(guard, request); };
}

}  // namespace relay
