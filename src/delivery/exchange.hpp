// One HTTP exchange of a delivery: one request on a fresh connection, on an easy handle from the
// client's pool (easy_handle_pool.hpp), and the answer it gets, read whole.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "delivery/answer_headers.hpp"
#include "delivery/delivery_outcome.hpp"
#include "delivery/delivery_settings.hpp"
#include "delivery/easy_handle.hpp"
#include "delivery/easy_handle_pool.hpp"
#include "delivery/receiver_networks.hpp"
#include "delivery/redirect_policy.hpp"
#include "delivery/request_headers.hpp"

namespace relay {

struct ExchangeRequest {
  const std::string* url = nullptr;  // absolute http or https URL; must outlive the set-up
  std::string_view hostHeader;
  HopMethod method = HopMethod::post;
  std::string_view body;                 // sent with a POST only; must outlive the exchange
  MemoryBudget* memory = nullptr;        // what the answer body is charged to
  std::chrono::milliseconds timeout{0};  // bounds the whole exchange
  std::size_t maxBodyBytes = 0;
  const ReceiverNetworks* receiverNetworks = nullptr;  // none: any address; must outlive it
  std::optional<SignatureHeaders> signature;           // a signed POST's; none: unsigned
};

// An answer, with the resolved location when the answer is a redirect for the request's method
// (empty when it has none or it cannot be resolved).
struct ExchangeAnswer {
  DeliveryAnswer answer;
  std::string location;
};

class Exchange {
 public:
  // Sets up an easy handle taken from `pool`, its proxy and trust store from `settings` alone
  // (curl reads no proxy variable of its own), and with receiver networks the guard of its
  // connections; throws std::runtime_error when curl refuses an option. Every handle of one pool
  // must be set up from the same settings and receiver networks: the options that all its
  // transfers share are set once per handle.
  Exchange(const ExchangeRequest& request, const DeliverySettings& settings, EasyHandlePool& pool);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  CURL* handle() const { return easy_->get(); }

  // Whether the connection of this exchange, once made, runs from local `address`:`port` to
  // remote port `peerPort`.
  bool connectedFrom(std::string_view address, long port, long peerPort) const;

  // The outcome once the transfer ended with `code`; `uri` names the URL in failure texts.
  // Then gives the handle back to `pool`, which keeps it when it can carry another transfer.
  std::variant<ExchangeAnswer, DeliveryFailure> finish(CURLcode code, std::string_view uri,
                                                       EasyHandlePool& pool);

 private:
  // The steps of the set-up: once per handle, the options that every transfer shares; then
  // those of this transfer.
  void setShared(const DeliverySettings& settings);
  void setTransfer(const ExchangeRequest& request, const DeliverySettings& settings);
  void setMethod(const ExchangeRequest& request);

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userp);
  bool redirectAnswer() const;

  std::unique_ptr<EasyHandle> easy_;
  HopMethod method_;
  RequestHeaders requestHeaders_;
  AnswerHeaders headers_;
  std::string overflow_;                 // why the head reader stopped the transfer
  const MemoryBudget* memory_;           // for the refusal reason of a body it stopped
  std::unique_ptr<ConnectGuard> guard_;  // with receiver networks only
};

// The failure text of a transfer that ended with `code`: socket-level failures name the
// socket's own error (`osErrno`), HTTP-level ones curl's message; any other failure is curl's
// message alone. `curlMessage` is curl's error text for the transfer, possibly empty.
std::string transferFailureText(CURLcode code, long osErrno, std::string_view curlMessage,
                                std::string_view uri);

}  // namespace relay
