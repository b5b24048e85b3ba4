/*
 * Checks the two steps that turn a failure into an answer. failureKind looks at the exception's
 * dynamic type, so a subclass is judged by its relay base. failureRule then maps that kind to a
 * status, a close-connection flag and a record style. Read error codes get their own mapping, once
 * for the head phase and once for the body phase. An empty optional means the error has no kind at
 * all.
 */
#include "http/failure_rule.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <memory>
#include <string>

#include "core/failure.hpp"
#include "http/request.hpp"
#include "http/request_target.hpp"

namespace relay {
namespace {

namespace http = boost::beast::http;

// A failure kind that derives from one of the relay's: it is answered as its base.
struct ReceiverFormatError : FormatError {
  using FormatError::FormatError;
};

TEST(FailureRule, EachFailureGetsItsStatusConnectionAndRecord) {
  // Each row holds the exception as thrown, then the kind and the three rule fields expected for
  // it.
  const struct {
    const char* name;
    std::shared_ptr<const std::exception> failure;
    FailureKind kind;
    int status;
    bool closeConnection;
    FailureRecord record;
  } cases[] = {
      {"BadRequest", std::make_shared<BadRequest>("Requested URI has a fragment"),
       FailureKind::kBadRequest, 400, true, FailureRecord::kWithTrace},
      {"MalformedBody", std::make_shared<MalformedBody>("bad chunk"), FailureKind::kMalformedBody,
       400, true, FailureRecord::kNone},
      {"BodyTooLarge", std::make_shared<BodyTooLarge>(), FailureKind::kBodyTooLarge, 413, true,
       FailureRecord::kNone},
      {"FormatError", std::make_shared<FormatError>("Body must be a JSON object"),
       FailureKind::kBadContent, 422, false, FailureRecord::kNone},
      {"a FormatError of its own", std::make_shared<ReceiverFormatError>("x"),
       FailureKind::kBadContent, 422, false, FailureRecord::kNone},
      {"Unavailable", std::make_shared<Unavailable>("Redis is unreachable"),
       FailureKind::kUnavailable, 503, false, FailureRecord::kMessage},
      {"runtime_error", std::make_shared<std::runtime_error>("boom"), FailureKind::kInternal, 500,
       false, FailureRecord::kWithTrace},
      {"logic_error", std::make_shared<std::logic_error>("read twice"), FailureKind::kInternal, 500,
       false, FailureRecord::kWithTrace},
      {"bad_alloc", std::make_shared<std::bad_alloc>(), FailureKind::kInternal, 500, false,
       FailureRecord::kWithTrace},
  };
  // In these rows, the framing failures (400 and 413) close the connection. Content, availability
  // and internal failures (422, 503, 500) keep it open. Only BadRequest and internal failures are
  // recorded with a trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing *c.failure lets the dynamic type decide. ReceiverFormatError comes out as
    // kBadContent, the same as FormatError.
    const FailureKind kind = failureKind(*c.failure);
    EXPECT_EQ(kind, c.kind);
    // failureRule takes only the kind, so every failure of one kind gets the same rule.
    const FailureRule rule = failureRule(kind);
    EXPECT_EQ(rule.status, c.status);
    EXPECT_EQ(rule.closeConnection, c.closeConnection);
    EXPECT_EQ(rule.record, c.record);
  }
}

TEST(FailureRule, ReadErrorsOfTheClientHaveAKindAndBrokenConnectionsNone) {
  const struct {
    boost::system::error_code ec;
    // nullopt for a connection that ended or broke, and a kind for a malformed request.
    std::optional<FailureKind> head;
    std::optional<FailureKind> body;
  } cases[] = {
      {http::error::bad_chunk, FailureKind::kBadRequest, FailureKind::kMalformedBody},
      {http::error::bad_chunk_extension, FailureKind::kBadRequest, FailureKind::kMalformedBody},
      {http::error::bad_method, FailureKind::kBadRequest, FailureKind::kMalformedBody},
      {http::error::bad_field, FailureKind::kBadRequest, FailureKind::kMalformedBody},
      {http::error::bad_content_length, FailureKind::kBadRequest, FailureKind::kMalformedBody},
      {http::error::header_limit, FailureKind::kBadRequest, FailureKind::kMalformedBody},
      {http::error::body_limit, FailureKind::kBadRequest, FailureKind::kBodyTooLarge},
      // The connection ended or broke: nothing to answer the request with.
      {http::error::end_of_stream, std::nullopt, std::nullopt},
      {http::error::partial_message, std::nullopt, std::nullopt},
      {boost::beast::error::timeout, std::nullopt, std::nullopt},
      {boost::asio::error::connection_reset, std::nullopt, std::nullopt},
      {boost::asio::error::operation_aborted, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ec.message());
    // One code can map differently by phase. body_limit is kBadRequest while the head is read but
    // kBodyTooLarge while the body is read. The other parser errors become kMalformedBody in the
    // body.
    EXPECT_EQ(headReadFailure(c.ec), c.head);
    EXPECT_EQ(bodyReadFailure(c.ec), c.body);
  }
}

}  // namespace
}  // namespace relay
