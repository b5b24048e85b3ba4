#include "http/request_log.hpp"

#include <charconv>
#include <exception>
#include <memory>

#include "core/failure.hpp"
#include "core/output_sink.hpp"
#include "core/timestamp.hpp"

namespace relay {
namespace {

void appendPathAndQuery(std::string& out, std::string_view path, std::string_view query) {
  out.append(path);
  if (!query.empty()) out.append("?").append(query);
}

}  // namespace

std::string requestLogLine(std::string_view startTime, std::chrono::microseconds elapsed,
                           std::string_view method, int status, std::string_view path,
                           std::string_view query) {
  char took[kMaxDurationText];
  const std::size_t tookSize = writeDurationText(took, elapsed);
  char code[16];
  const auto codeEnd = std::to_chars(code, code + sizeof code, status).ptr;
  std::string line;
  line.reserve(startTime.size() + 40 + method.size() + path.size() + query.size());
  line.append(startTime).push_back(' ');
  if (tookSize < 15) line.append(15 - tookSize, ' ');
  line.append(took, tookSize).push_back(' ');
  line.append(method);
  if (method.size() < 7) line.append(7 - method.size(), ' ');
  line.append(" [").append(code, codeEnd).append("] ");
  appendPathAndQuery(line, path, query);
  line.push_back('\n');
  return line;
}

std::string requestFailureLine(std::string_view startReportTime, std::chrono::microseconds elapsed,
                               std::string_view method, std::string_view path,
                               std::string_view query, std::string_view failure,
                               std::string_view stackTrace) {
  std::string line = "[ERROR] ";
  line.append(startReportTime).append("\t").append(durationText(elapsed)).append("\t");
  line.append(method).append("\t");
  appendPathAndQuery(line, path, query);
  line.append("\n").append(failure).append("\n").append(stackTrace).append("\n");
  return line;
}

namespace {

boost::asio::awaitable<Answer> logRequest(std::shared_ptr<const Handler> inner,
                                          const HandlerRequest& request) {
  const WallTime start = wallClockNow();
  const auto stopwatch = std::chrono::steady_clock::now();
  const auto elapsed = [stopwatch] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 stopwatch);
  };
  std::exception_ptr failure;
  try {
    auto pending = (*inner)(request);
    Answer answer = co_await std::move(pending);
    writeOutput(OutputStream::kStdout,
                requestLogLine(localTimestampText(start), elapsed(), request.method, answer.status,
                               request.path, request.query));
    co_return answer;
  } catch (...) {
    failure = std::current_exception();
  }
  writeOutput(
      OutputStream::kStdout,
      requestFailureLine(reportTimestampText(start), elapsed(), request.method, request.path,
                         request.query, failureText(failure), stackTraceText()),
      Priority::kErr);
  std::rethrow_exception(failure);
}

}  // namespace

Handler logRequests(Handler inner) {
  auto shared = std::make_shared<const Handler>(std::move(inner));
  return [shared](const HandlerRequest& request) { return logRequest(shared, request); };
}

}  // namespace relay
