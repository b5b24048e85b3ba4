/*
 * Enforces the receiver-network policy when curl opens a socket. ConnectGuard is installed as
 * curl's open-socket callback. For each address curl is about to connect to, it decodes the
 * address and port and refuses them unless the address lies in the networks or the pair matches a
 * proxy endpoint. proxyEndpoints resolves a proxy URL into those endpoints once. refusal() turns
 * the guard's counters into the failure text when every connection attempt was refused.
 */
#include "delivery/receiver_networks.hpp"

#include "delivery/delivery_url.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace relay {
namespace {

namespace ip = boost::asio::ip;

// The address and port of a socket address of `length` bytes (copied out: curl's structure
// declares a plain sockaddr but holds an IPv6 one too).
std::optional<std::pair<ip::address, std::uint16_t>> endpointOf(const void* address,
                                                                std::size_t length) {
  // At most sizeof(sockaddr_storage) bytes are copied, so a larger reported length cannot overrun.
  // Each family branch also requires the length to cover a whole sockaddr_in or sockaddr_in6;
  // otherwise the result is nullopt.
  sockaddr_storage storage{};
  std::memcpy(&storage, address, std::min(length, sizeof storage));
  if (storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, &storage, sizeof in);
    return std::pair{ip::address(ip::address_v4(ntohl(in.sin_addr.s_addr))), ntohs(in.sin_port)};
  }
  if (storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &storage, sizeof in6);
    ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
    return std::pair{ip::address(ip::address_v6(bytes, in6.sin6_scope_id)), ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

}  // namespace

std::string outsideReceiverNetworksText(const ip::address& address) {
  return "address " + address.to_string() +
         " is outside the receiver networks of this relay (VRX_RECEIVER_NETWORKS)";
}

std::vector<ProxyEndpoint> proxyEndpoints(const std::string& proxy) {
  std::vector<ProxyEndpoint> out;
  if (proxy.empty()) return out;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, proxy.c_str(),
                         CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return out;
  }
  char* host = nullptr;
  char* port = nullptr;
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  curl_url_get(u.get(), CURLUPART_PORT, &port, 0);
  const std::string hostText = host != nullptr ? host : "";
  const std::string portText = port != nullptr ? port : "1080";
  curl_free(host);
  curl_free(port);
  // A URL that parses but has no host gives no endpoints.
  if (hostText.empty()) return out;
  const auto portNumber = static_cast<std::uint16_t>(std::stoul(portText));
  // When literalHostAddress gives an address, it is used as it is and no lookup is made.
  if (auto literal = literalHostAddress(hostText)) {
    out.push_back({*literal, portNumber});
    return out;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A failed lookup gives no endpoints. Otherwise each decodable resolved address becomes one
  // endpoint with the same port, in the resolver's order.
  if (getaddrinfo(hostText.c_str(), nullptr, &hints, &found) != 0) return out;
  std::unique_ptr<addrinfo, AddrInfoDeleter> owned(found);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (auto endpoint = endpointOf(a->ai_addr, a->ai_addrlen)) {
      out.push_back({endpoint->first, portNumber});
    }
  }
  return out;
}

bool ConnectGuard::install(CURL* easy) {
  return curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &ConnectGuard::open) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK;
}

std::string ConnectGuard::refusal() const {
  // The text is empty unless at least one attempt was made, all attempts were refused and one of
  // them decoded to an address. If a single attempt was allowed, the transfer's failure is not the
  // policy's.
  if (tried_ == 0 || refused_ != tried_ || !lastRefused_) return {};
  return outsideReceiverNetworksText(*lastRefused_);
}

bool ConnectGuard::allows(const ip::address& address, std::uint16_t port) const {
  // A network match allows any port, while a proxy is allowed only by its exact address and port.
  if (policy_.networks.contains(address)) return true;
  for (const ProxyEndpoint& proxy : policy_.proxies) {
    if (proxy.address == address && proxy.port == port) return true;
  }
  return false;
}

curl_socket_t ConnectGuard::open(void* self, curlsocktype purpose, curl_sockaddr* address) {
  auto* guard = static_cast<ConnectGuard*>(self);
  const auto endpoint = endpointOf(&address->addr, address->addrlen);
  // Only sockets for the connection itself are checked and counted; sockets for other purposes
  // open unchecked. An address that does not decode is refused, but it leaves lastRefused_
  // unchanged.
  if (purpose == CURLSOCKTYPE_IPCXN) {
    ++guard->tried_;
    if (!endpoint || !guard->allows(endpoint->first, endpoint->second)) {
      ++guard->refused_;
      if (endpoint) guard->lastRefused_ = endpoint->first;
      // Returning CURL_SOCKET_BAD means no socket exists for this address, so nothing is sent to
      // it.
      return CURL_SOCKET_BAD;
    }
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by processes the relay executes.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace relay
