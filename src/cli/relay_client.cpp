#include "cli/relay_client.hpp"

#include <curl/curl.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "delivery/curl_loop.hpp"

namespace relay {

namespace asio = boost::asio;

namespace {

void initCurlOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw std::runtime_error("Cannot initialise libcurl");
}

// One request: its easy handle, what it sends and what it reads.
struct Transfer {
  Transfer() : easy(curl_easy_init()) {}
  ~Transfer() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* self = static_cast<Transfer*>(userp);
    const std::size_t length = size * count;
    if (self->body.size() + length > self->maxBytes) {
      self->overflow = true;
      return 0;
    }
    self->body.append(data, length);
    return length;
  }

  void header(const std::string& line) {
    curl_slist* grown = curl_slist_append(headers, line.c_str());
    if (!grown) throw std::bad_alloc();
    headers = grown;
  }

  RelayReply finish(CURLcode code) {
    if (code != CURLE_OK) {
      std::string text;
      long osErrno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      if (overflow) {
        text = "the answer exceeds " + std::to_string(maxBytes) + " bytes";
      } else if (osErrno != 0 && (code == CURLE_COULDNT_CONNECT || code == CURLE_RECV_ERROR ||
                                  code == CURLE_SEND_ERROR)) {
        text = std::strerror(static_cast<int>(osErrno));
      } else {
        text = errorText[0] != 0 ? errorText.data() : curl_easy_strerror(code);
      }
      return RelayFailure{text + " (" + url + ")"};
    }
    RelayAnswer answer;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    answer.status = static_cast<int>(status);
    answer.body = std::move(body);
    char* local = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &local) == CURLE_OK && local) {
      answer.localIp = local;
    }
    return answer;
  }

  CURL* easy;
  curl_slist* headers = nullptr;
  std::string url;
  std::string body;
  std::size_t maxBytes = 0;
  bool overflow = false;
  std::array<char, CURL_ERROR_SIZE> errorText{};
  std::optional<asio::any_completion_handler<void(RelayReply)>> handler;
};

void setOpt(CURLcode rc, const char* what) {
  if (rc != CURLE_OK) {
    throw std::runtime_error(std::string("Cannot set ") + what + ": " + curl_easy_strerror(rc));
  }
}

}  // namespace

struct RelayClient::Impl {
  Impl(asio::io_context& io, std::string userAgent, RelayClientLimits limits)
      : io(io), userAgent(std::move(userAgent)), limits(limits), loop(io) {}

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
  CurlLoop loop;
};

std::shared_ptr<Transfer> RelayClient::Impl::prepare(std::string url,
                                                     const std::optional<std::string>& body) {
  auto t = std::make_shared<Transfer>();
  if (!t->easy) throw std::runtime_error("Cannot create a curl handle");
  t->url = std::move(url);
  t->maxBytes = limits.maxAnswerBytes;
  CURL* e = t->easy;
  setOpt(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorText.data()), "error buffer");
  setOpt(curl_easy_setopt(e, CURLOPT_URL, t->url.c_str()), "URL");
  setOpt(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols");
  setOpt(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L), "no signals");
  setOpt(curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L), "quick exit");
  setOpt(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L), "no reuse");
  setOpt(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                          static_cast<long>(limits.connectTimeout.count())),
         "connect time-out");
  setOpt(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count())),
         "time-out");
  setOpt(curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent.c_str()), "user-agent");
  setOpt(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody), "body reader");
  setOpt(curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get()), "body reader");
  t->header("Accept: application/json");
  t->header("Expect:");
  if (body) {
    t->header("Content-Type: application/json");
    setOpt(curl_easy_setopt(e, CURLOPT_POST, 1L), "POST");
    setOpt(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size())),
           "body size");
    setOpt(curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body->data()), "body");
  }
  setOpt(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers), "headers");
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
  if (!loop.start(raw->easy, std::move(done))) {
    auto handler = std::move(*raw->handler);
    raw->handler.reset();
    asio::post(
        io.get_executor(),
        asio::append(std::move(handler),
                     RelayReply{RelayFailure{"cannot start the request (" + raw->url + ")"}}));
  }
}

RelayClient::RelayClient(asio::io_context& io, std::string userAgent, RelayClientLimits limits) {
  initCurlOnce();
  impl_ = std::make_unique<Impl>(io, std::move(userAgent), limits);
}

RelayClient::~RelayClient() = default;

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
