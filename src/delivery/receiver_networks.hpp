// The networks that receivers may be in (VRX_RECEIVER_NETWORKS), applied to the addresses that a
// delivery really connects to: after name resolution, at every redirect hop (each hop is an
// exchange of its own), and for each address curl tries when a name has several. A name that
// resolves into a refused network is caught where it connects, so is a redirect to one, and so is
// a name whose address changes between registration and delivery.
//
// Through a proxy the proxy connects, not the relay: a delivery's connection then goes to the
// proxy, which the guard lets through by its address and port (resolved once, at start-up), and
// only a URL whose host is a literal address is checked by the relay; the proxy must hold the
// policy for names. An address refused never sees a packet: the delivery fails at once.
#pragma once

#include <curl/curl.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/network_list.hpp"

namespace relay {

// A proxy's address and port, which a guarded delivery may connect to.
struct ProxyEndpoint {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};

struct ReceiverNetworks {
  NetworkList networks;
  std::vector<ProxyEndpoint> proxies;
};

// The text of a delivery refused by the policy, without the "uri=" that the failure text adds.
std::string outsideReceiverNetworksText(const boost::asio::ip::address& address);

// The addresses and port of the proxy URL `proxy` ("http://proxy:3128"; curl's default port 1080
// when it names none), its name resolved now; none when the text is empty or does not resolve.
std::vector<ProxyEndpoint> proxyEndpoints(const std::string& proxy);

// The guard of one exchange's connections, installed as curl's open-socket callback: it opens a
// socket only for an address inside the networks (or a proxy's endpoint) and counts those it
// refused. It must outlive the transfer.
class ConnectGuard {
 public:
  explicit ConnectGuard(const ReceiverNetworks& policy) : policy_(policy) {}
  ConnectGuard(const ConnectGuard&) = delete;
  ConnectGuard& operator=(const ConnectGuard&) = delete;

  // Sets the callback on `easy`; false when curl refuses it.
  bool install(CURL* easy);

  // The refusal's text when every address tried was refused; empty otherwise.
  std::string refusal() const;

 private:
  static curl_socket_t open(void* self, curlsocktype purpose, curl_sockaddr* address);
  bool allows(const boost::asio::ip::address& address, std::uint16_t port) const;

  const ReceiverNetworks& policy_;
  int tried_ = 0;
  int refused_ = 0;
  std::optional<boost::asio::ip::address> lastRefused_;
};

}  // namespace relay
