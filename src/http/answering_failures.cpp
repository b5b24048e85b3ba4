/*
 * Wraps a handler so that its failure becomes an answer: answeringFailures catches every
 * std::exception, answeringUnavailable only Unavailable, and both hand the failure to
 * failureAnswer, which takes status, record and headers from its kind. Each wrapper keeps its
 * label and handler in one immutable Guard, and a request that ends without failure tells the
 * process-wide UnavailableLog.
 */
#include "http/answering_failures.hpp"

#include <memory>
#include <utility>

#include "core/failure.hpp"
#include "core/log.hpp"
#include "http/failure_rule.hpp"
#include "http/json_answer.hpp"
#include "http/unavailable_log.hpp"
#include "wire/error_body.hpp"

namespace relay {
namespace {

struct Guard {
  std::string label;
  Handler work;
};

// The seconds a client is asked to wait after a 503 for an unreachable registry: the longest
// pause between the relay's tries to connect again.
constexpr int kUnavailableRetryAfterSeconds = 2;

// One for the process: every guarded route shares the outage's records.
UnavailableLog& unavailableLog() {
  // A function-local static, made on first use and shared by every guard and coroutine.
  static UnavailableLog log;
  return log;
}

Answer detailAnswer(int status, std::string_view detail) {
  return jsonTextAnswer(status, wire::writeErrorBody(detail));
}

// The answer and record that the failure's kind calls for. Called inside the catch block, so that
// the stack trace is the failure's.
Answer failureAnswer(const std::string& label, const std::exception& failure) {
  const FailureKind kind = failureKind(failure);
  const FailureRule rule = failureRule(kind);
  std::string detail = failure.what();
  // This record goes through the UnavailableLog, which gives none when it holds the record back,
  // so an outage does not write one record per request.
  if (rule.record == FailureRecord::kMessage) {
    const auto record =
        unavailableLog().failed(label + " failed: " + detail, std::chrono::steady_clock::now());
    if (record) log().logRecord(kSevere, *record, std::nullopt, std::nullopt);
  } else if (rule.record == FailureRecord::kWithTrace) {
    const std::string text = failureText(failure);
    log().severe(label + " failed: " + text, text, stackTraceText());
  }
  if (kind == FailureKind::kInternal) detail = "Internal error: " + failureText(failure);
  // Busy is recognized by its type, whatever kind failureKind gave it, and adds its own
  // Retry-After.
  const auto* busy = dynamic_cast<const Busy*>(&failure);
  if (busy != nullptr) {
    log().info(label + " refused: " + detail);
    detail = "Too busy: " + detail + "; try again later";
  }
  Answer answer = detailAnswer(rule.status, detail);
  answer.closeConnection = rule.closeConnection;
  if (busy != nullptr) answer.headers.add("retry-after", std::to_string(busy->retryAfterSeconds()));
  if (kind == FailureKind::kUnavailable) {
    answer.headers.add("retry-after", std::to_string(kUnavailableRetryAfterSeconds));
  }
  return answer;
}

void noteServed() {
  if (const auto record = unavailableLog().served(std::chrono::steady_clock::now())) {
    log().info(*record);
  }
}

boost::asio::awaitable<Answer> runGuarded(std::shared_ptr<const Guard> guard,
                                          const HandlerRequest& request) {
  try {
    // The handler is called inside the try, so a failure thrown while the answer is made or
    // awaited is answered too.
    auto pending = guard->work(request);
    Answer answer = co_await std::move(pending);
    noteServed();
    co_return answer;
  } catch (const std::exception& e) {
    co_return failureAnswer(guard->label, e);
  }
}

boost::asio::awaitable<Answer> runAnsweringUnavailable(std::shared_ptr<const Guard> guard,
                                                       const HandlerRequest& request) {
  try {
    auto pending = guard->work(request);
    Answer answer = co_await std::move(pending);
    noteServed();
    co_return answer;
  } catch (const Unavailable& e) {
    co_return failureAnswer(guard->label, e);
  }
}

}  // namespace

Handler answeringFailures(std::string label, Handler work) {
  auto guard = std::make_shared<const Guard>(Guard{std::move(label), std::move(work)});
  // The lambda captures only the shared pointer, so copies of the Handler share one Guard, and
  // each running coroutine keeps it alive.
  return [guard](const HandlerRequest& request) { return runGuarded(guard, request); };
}

Handler answeringUnavailable(std::string label, Handler work) {
  auto guard = std::make_shared<const Guard>(Guard{std::move(label), std::move(work)});
  return [guard](const HandlerRequest& request) { return runAnsweringUnavailable(guard, request); };
}

}  // namespace relay
