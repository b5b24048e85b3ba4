#include "fanout/outcome_record.hpp"

#include <optional>

#include "codec/json.hpp"
#include "core/failure.hpp"
#include "fanout/answer_text.hpp"
#include "wire/result_record.hpp"

namespace relay {
namespace {

// The record's parts with `url` and `ok` and nothing else yet.
wire::ResultRecordParts recordOf(const std::string& url, bool ok) {
  wire::ResultRecordParts parts;
  parts.forwardedTo = url;
  parts.ok = ok;
  return parts;
}

void appendFailedRecord(std::string& out, const std::string& url, std::string_view text) {
  const std::string detail = wire::forwardFailedDetail(text);
  wire::ResultRecordParts record = recordOf(url, false);
  record.detail = detail;
  wire::appendResultRecord(out, record);
}

void appendAnsweredRecord(std::string& out, const std::string& url, const DeliveryAnswer& answer) {
  if (isDelivered(answer)) {
    std::optional<boost::json::value> returned;
    try {
      boost::json::value parsed = parseJson(answerText(answer));
      if (parsed.is_object()) returned = std::move(parsed);
    } catch (const FormatError&) {
      // A 2xx answer that is not a JSON object is still a delivery.
    }
    wire::ResultRecordParts record = recordOf(url, true);
    if (returned) record.forwardedToReturned = &*returned;
    wire::appendResultRecord(out, record);
    return;
  }
  const std::string text = answerText(answer);
  wire::ResultRecordParts record = recordOf(url, false);
  record.receiverHttp = answer.status;
  record.detail = text;
  wire::appendResultRecord(out, record);
}

}  // namespace

// Written straight as text: a record per delivery is built without an object and its copies of
// the texts.
void appendOutcomeRecord(std::string& out, const std::string& url, const DeliveryOutcome& outcome) {
  if (const auto* failure = std::get_if<DeliveryFailure>(&outcome)) {
    appendFailedRecord(out, url, failure->text);
    return;
  }
  const std::size_t mark = out.size();
  try {
    appendAnsweredRecord(out, url, std::get<DeliveryAnswer>(outcome));
  } catch (const FormatError& e) {
    out.resize(mark);
    appendFailedRecord(out, url, e.what());
  } catch (const std::exception& e) {
    out.resize(mark);
    appendFailedRecord(out, url, failureText(e));
  }
}

void appendSkippedRecord(std::string& out, const std::string& url, std::string_view detail) {
  wire::ResultRecordParts record = recordOf(url, false);
  record.detail = detail;
  wire::appendResultRecord(out, record);
}

void appendLeftOutRecord(std::string& out, const std::string& url, const DeliveryAnswer& answer,
                         const std::string& why) {
  if (isDelivered(answer)) {
    wire::ResultRecordParts record = recordOf(url, true);
    record.answerLeftOut = why;
    wire::appendResultRecord(out, record);
    return;
  }
  std::string text;
  try {
    text = answerText(answer);
  } catch (const FormatError& e) {
    // Not a refusal with a text but a failed delivery, as in the full record.
    appendFailedRecord(out, url, e.what());
    return;
  }
  const std::string excerpt = utf8Prefix(text, kLeftOutExcerptBytes);
  wire::ResultRecordParts record = recordOf(url, false);
  record.receiverHttp = answer.status;
  record.detail = excerpt;
  record.answerLeftOut = why;
  wire::appendResultRecord(out, record);
}

std::string utf8Prefix(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace relay
