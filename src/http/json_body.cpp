#include "http/json_body.hpp"

#include "codec/charset.hpp"
#include "codec/json.hpp"
#include "codec/media_type.hpp"
#include "core/failure.hpp"

namespace relay {
namespace {

Charset requestCharset(std::optional<std::string_view> contentType) {
  if (!contentType || *contentType == "application/json") return Charset::kUtf8;
  const MediaType media = parseMediaType(*contentType);
  const std::optional<std::string> name = media.parameter("charset");
  if (!name) return Charset::kUtf8;
  return charsetByName(*name).value_or(Charset::kUtf8);
}

boost::json::object objectFromText(std::string_view text) {
  boost::json::value value = parseJson(text);
  if (!value.is_object()) throw FormatError(kBodyNotAnObject);
  return std::move(value.get_object());
}

}  // namespace

std::string jsonBodyText(std::optional<std::string_view> contentType, std::string body) {
  return decodeText(std::move(body), requestCharset(contentType));
}

boost::asio::awaitable<std::string> readJsonBodyText(const HandlerRequest& request) {
  const std::optional<std::string> contentType = request.headers.get("content-type");
  const Charset charset = requestCharset(contentType);
  std::string body = co_await request.readBody();
  co_return decodeText(std::move(body), charset);
}

boost::json::object parseJsonObjectBody(std::optional<std::string_view> contentType,
                                        std::string body) {
  return objectFromText(jsonBodyText(contentType, std::move(body)));
}

boost::asio::awaitable<boost::json::object> readJsonObject(const HandlerRequest& request) {
  const std::optional<std::string> contentType = request.headers.get("content-type");
  const Charset charset = requestCharset(contentType);
  std::string body = co_await request.readBody();
  co_return objectFromText(decodeText(std::move(body), charset));
}

}  // namespace relay
