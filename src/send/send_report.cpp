#include "send/send_report.hpp"

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <vector>

#include "codec/json.hpp"
#include "core/failure.hpp"
#include "core/log.hpp"
#include "wire/error_body.hpp"
#include "wire/result_record.hpp"

namespace relay {
namespace {

constexpr std::size_t kMaxDetail = 200;
constexpr std::string_view kProgram = "notification-send: ";

using Row = std::array<std::string, 4>;

// Characters, not bytes: UTF-8 continuation bytes do not count.
std::size_t width(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Escaped to one line and cut after kMaxDetail characters, never inside a character.
std::string cell(std::string_view text) {
  std::string escaped = escapeControlChars(text);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if ((escaped[i] & 0xC0) != 0x80 && chars++ == kMaxDetail) {
      return escaped.substr(0, i) + "...";
    }
  }
  return escaped;
}

std::optional<Row> rowOf(const boost::json::value& v, bool& allOk) {
  const std::optional<wire::ResultRecord> record = wire::readResultRecord(v);
  if (!record) return std::nullopt;
  Row row;
  row[0] = cell(record->forwardedTo);
  if (record->ok) {
    row[1] = "delivered";
    row[2] = "2xx";
    row[3] = record->forwardedToReturned ? cell(writeJson(*record->forwardedToReturned)) : "";
    return row;
  }
  allOk = false;
  if (record->receiverHttp) {
    row[1] = "refused";
    row[2] = std::to_string(*record->receiverHttp);
  } else {
    row[1] = "failed";
    row[2] = "-";
  }
  row[3] = cell(record->detail.value_or(""));
  return row;
}

std::string table(const std::vector<Row>& rows) {
  std::array<std::size_t, 4> widths{};
  for (const Row& row : rows) {
    for (std::size_t c = 0; c < 3; ++c) widths[c] = std::max(widths[c], width(row[c]));
  }
  std::string out;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < 3; ++c) {
      line += row[c] + std::string(widths[c] - width(row[c]) + 2, ' ');
    }
    line += row[3];
    while (line.ends_with(' ')) line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string relayDetail(const RelayAnswer& answer) {
  return cell(wire::readErrorBody(answer.body).value_or(answer.body));
}

}  // namespace

SendReport reportOf(const RelayReply& reply, bool json) {
  SendReport report;
  if (const auto* failure = std::get_if<RelayFailure>(&reply)) {
    report.err = std::string(kProgram) + "cannot reach the relay: " + failure->text + "\n";
    return report;
  }
  const auto& answer = std::get<RelayAnswer>(reply);
  if (json) report.out = answer.body + "\n";
  if (answer.status != 200) {
    report.err = std::string(kProgram) + "the relay answered " + std::to_string(answer.status) +
                 ": " + relayDetail(answer) + "\n";
    return report;
  }
  std::vector<Row> rows{{"RECEIVER", "OUTCOME", "STATUS", "DETAIL"}};
  bool allOk = true;
  bool wellFormed = true;
  try {
    const boost::json::value v = parseJson(answer.body);
    if (!v.is_array()) {
      wellFormed = false;
    } else {
      for (const auto& record : v.as_array()) {
        auto row = rowOf(record, allOk);
        if (!row) {
          wellFormed = false;
          break;
        }
        rows.push_back(std::move(*row));
      }
    }
  } catch (const FormatError&) {
    wellFormed = false;
  }
  if (!wellFormed) {
    report.err = std::string(kProgram) +
                 "the relay's answer is not a list of result records: " + cell(answer.body) + "\n";
    return report;
  }
  if (rows.size() == 1) {
    report.status = kNoReceiver;
    report.err = std::string(kProgram) + "no receiver is registered with the relay\n";
    return report;
  }
  if (!json) report.out = table(rows);
  report.status = allOk ? kAllDelivered : kSomeFailed;
  return report;
}

}  // namespace relay
