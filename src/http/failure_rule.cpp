#include "http/failure_rule.hpp"

#include <boost/beast/http/error.hpp>

#include "core/failure.hpp"
#include "http/request.hpp"
#include "http/request_target.hpp"

namespace relay {
namespace {

namespace http = boost::beast::http;

// Beast's parser found bytes that break the message's syntax or framing, as opposed to a message
// that stopped short because the connection ended.
bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

FailureKind failureKind(const std::exception& failure) {
  if (dynamic_cast<const FormatError*>(&failure) != nullptr) return FailureKind::kBadContent;
  if (dynamic_cast<const Unavailable*>(&failure) != nullptr) return FailureKind::kUnavailable;
  if (dynamic_cast<const BodyTooLarge*>(&failure) != nullptr) return FailureKind::kBodyTooLarge;
  if (dynamic_cast<const MalformedBody*>(&failure) != nullptr) return FailureKind::kMalformedBody;
  if (dynamic_cast<const BadRequest*>(&failure) != nullptr) return FailureKind::kBadRequest;
  return FailureKind::kInternal;
}

std::optional<FailureKind> headReadFailure(const boost::system::error_code& ec) {
  if (isParseError(ec)) return FailureKind::kBadRequest;
  return std::nullopt;
}

std::optional<FailureKind> bodyReadFailure(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit) return FailureKind::kBodyTooLarge;
  if (isParseError(ec)) return FailureKind::kMalformedBody;
  return std::nullopt;
}

}  // namespace relay
