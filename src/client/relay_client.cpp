#include "client/relay_client.hpp"

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "delivery/curl_loop.hpp"
#include "delivery/easy_handle.hpp"

namespace relay {

namespace asio = boost::asio;

namespace {

void initCurlOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw std::runtime_error("Cannot initialise libcurl");
}

// One request: its easy handle, what it sends and what it reads.
struct Transfer {
  Transfer(std::string url, std::size_t maxBytes) : easy(maxBytes), url(std::move(url)) {}

  RelayReply finish(CURLcode code) {
    if (code != CURLE_OK) {
      std::string text;
      long osErrno = 0;
      curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &osErrno);
      if (easy.bodyOverflowed()) {
        text = "the answer exceeds " + std::to_string(easy.maxBodyBytes()) + " bytes";
      } else if (osErrno != 0 && (code == CURLE_COULDNT_CONNECT || code == CURLE_RECV_ERROR ||
                                  code == CURLE_SEND_ERROR)) {
        text = std::strerror(static_cast<int>(osErrno));
      } else {
        text = easy.errorText()[0] != 0 ? easy.errorText() : curl_easy_strerror(code);
      }
      return RelayFailure{text + " (" + url + ")"};
    }
    RelayAnswer answer;
    answer.status = easy.status();
    answer.body = easy.takeBody();
    char* local = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_LOCAL_IP, &local) == CURLE_OK && local) {
      answer.localIp = local;
    }
    return answer;
  }

  EasyHandle easy;
  std::string url;
  std::optional<asio::any_completion_handler<void(RelayReply)>> handler;
};

}  // namespace

struct RelayClient::Impl {
  Impl(asio::io_context& io, std::string userAgent, RelayClientLimits limits,
       std::optional<std::string> bearerToken)
      : io(io),
        userAgent(std::move(userAgent)),
        limits(limits),
        bearerToken(std::move(bearerToken)),
        loop(io) {}

  std::shared_ptr<Transfer> prepare(std::string url, const std::optional<std::string>& body);
  void start(std::shared_ptr<Transfer> transfer);

  // The request as an operation. Only the transfer owns its caller's handler, and nothing of the
  // caller's owns the transfer: ending the transfer early ends the caller without a cycle.
  auto run(std::string url, std::optional<std::string> body) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(RelayReply)>(
        [this](auto handler, std::string url, std::optional<std::string> body) {
          std::shared_ptr<Transfer> transfer;
          try {
            transfer = prepare(url, body);
          } catch (const std::exception& e) {
            asio::post(io.get_executor(),
                       asio::append(std::move(handler),
                                    RelayReply{RelayFailure{e.what() + (" (" + url + ")")}}));
            return;
          }
          transfer->handler.emplace(std::move(handler));
          start(std::move(transfer));
        },
        asio::use_awaitable, std::move(url), std::move(body));
  }

  asio::io_context& io;
  std::string userAgent;
  RelayClientLimits limits;
  std::optional<std::string> bearerToken;
  std::vector<std::string> extraHeaders;
  CurlLoop loop;
};

std::shared_ptr<Transfer> RelayClient::Impl::prepare(std::string url,
                                                     const std::optional<std::string>& body) {
  auto t = std::make_shared<Transfer>(std::move(url), limits.maxAnswerBytes);
  EasyHandle& e = t->easy;
  e.set(CURLOPT_URL, t->url.c_str(), "URL");
  e.set(CURLOPT_PROTOCOLS_STR, "http,https", "protocols");
  e.set(CURLOPT_NOSIGNAL, 1L, "no signals");
  e.set(CURLOPT_QUICK_EXIT, 1L, "quick exit");
  e.set(CURLOPT_FORBID_REUSE, 1L, "no reuse");
  e.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count()),
        "connect time-out");
  e.set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()), "time-out");
  e.set(CURLOPT_USERAGENT, userAgent.c_str(), "user-agent");
  std::vector<std::string> headers = {"Accept: application/json", "Expect:"};
  if (bearerToken) headers.emplace_back("Authorization: Bearer " + *bearerToken);
  headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
  if (body) {
    headers.emplace_back("Content-Type: application/json");
    e.set(CURLOPT_POST, 1L, "POST");
    e.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()), "body size");
    e.set(CURLOPT_COPYPOSTFIELDS, body->data(), "body");
  }
  e.setHeaders(headers);
  return t;
}

void RelayClient::Impl::start(std::shared_ptr<Transfer> transfer) {
  Transfer* raw = transfer.get();
  auto done = [this, transfer](CURLcode code) {
    if (!transfer->handler) return;
    auto handler = std::move(*transfer->handler);
    transfer->handler.reset();
    asio::post(io.get_executor(), asio::append(std::move(handler), transfer->finish(code)));
  };
  if (!loop.start(raw->easy.get(), std::move(done))) {
    auto handler = std::move(*raw->handler);
    raw->handler.reset();
    asio::post(
        io.get_executor(),
        asio::append(std::move(handler),
                     RelayReply{RelayFailure{"cannot start the request (" + raw->url + ")"}}));
  }
}

RelayClient::RelayClient(asio::io_context& io, std::string userAgent, RelayClientLimits limits,
                         std::optional<std::string> bearerToken) {
  initCurlOnce();
  impl_ = std::make_unique<Impl>(io, std::move(userAgent), limits, std::move(bearerToken));
}

RelayClient::~RelayClient() = default;

void RelayClient::addHeader(std::string line) {
  impl_->extraHeaders.push_back(std::move(line));
}

asio::awaitable<RelayReply> RelayClient::get(std::string url) {
  auto pending = impl_->run(std::move(url), std::nullopt);
  RelayReply reply = co_await std::move(pending);
  co_return reply;
}

asio::awaitable<RelayReply> RelayClient::postJson(std::string url, std::string body) {
  auto pending = impl_->run(std::move(url), std::move(body));
  RelayReply reply = co_await std::move(pending);
  co_return reply;
}

}  // namespace relay
