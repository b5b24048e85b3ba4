#include "wire/result_record.hpp"

#include <charconv>

#include "codec/json.hpp"

namespace relay::wire {

void appendResultRecord(std::string& out, const ResultRecordParts& record) {
  out += R"({"forwarded_to":)";
  appendJsonString(out, record.forwardedTo);
  out += record.ok ? R"(,"ok":true)" : R"(,"ok":false)";
  if (record.receiverHttp) {
    out += R"(,"receiver_http":)";
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *record.receiverHttp).ptr;
    out.append(digits, end);
  }
  if (record.detail) {
    out += R"(,"detail":)";
    appendJsonString(out, *record.detail);
  }
  if (record.forwardedToReturned) {
    out += R"(,"forwarded_to_returned":)";
    appendJson(out, *record.forwardedToReturned);
  }
  if (record.answerLeftOut) {
    out += R"(,"answer_left_out":)";
    appendJsonString(out, *record.answerLeftOut);
  }
  out += '}';
}

std::optional<ResultRecord> readResultRecord(const boost::json::value& value) {
  if (!value.is_object()) return std::nullopt;
  const boost::json::object& members = value.get_object();
  const boost::json::value* forwardedTo = members.if_contains("forwarded_to");
  const boost::json::value* ok = members.if_contains("ok");
  if (forwardedTo == nullptr || !forwardedTo->is_string() || ok == nullptr || !ok->is_bool()) {
    return std::nullopt;
  }
  ResultRecord record;
  record.forwardedTo = std::string(forwardedTo->get_string());
  record.ok = ok->get_bool();
  if (const auto* status = members.if_contains("receiver_http")) {
    if (!status->is_int64()) return std::nullopt;
    record.receiverHttp = status->get_int64();
  }
  const auto readString = [&](std::string_view key, std::optional<std::string>& into) {
    const boost::json::value* text = members.if_contains(key);
    if (text == nullptr) return true;
    if (!text->is_string()) return false;
    into = std::string(text->get_string());
    return true;
  };
  if (!readString("detail", record.detail)) return std::nullopt;
  if (const auto* returned = members.if_contains("forwarded_to_returned")) {
    if (!returned->is_object()) return std::nullopt;
    record.forwardedToReturned = returned->get_object();
  }
  if (!readString("answer_left_out", record.answerLeftOut)) return std::nullopt;
  return record;
}

std::string forwardFailedDetail(std::string_view failureText) {
  std::string detail(kForwardFailed);
  detail += failureText;
  return detail;
}

}  // namespace relay::wire
