// Where the delivery client's requests go and whom they trust: the proxies and the trust store,
// read from the process environment once, at start-up, by the relay's main (next to its
// settings, settings/settings.hpp), and given to the client.
//
// The variables, each counted as unset when empty:
//   the proxy of http URLs    http_proxy, else HTTP_PROXY, else all_proxy, else ALL_PROXY
//   the proxy of https URLs   https_proxy, else HTTPS_PROXY, else all_proxy, else ALL_PROXY
//   hosts reached directly    no_proxy, else NO_PROXY (curl's list form; "*" for every host)
//   the https trust store     SSL_CERT_FILE (a bundle) and SSL_CERT_DIR (a hashed directory),
//                             for the receivers and the proxies alike; unset: the system's store
// These are curl's own proxy variables, in curl's order of precedence, plus the upper-case
// HTTP_PROXY that curl leaves out.
//
// Next to them, the signer of the deliveries: the relay's main makes it from the secrets file
// that VRX_SIGNING_SECRET_FILE names (signing/signing_secrets.hpp); none, the default, leaves
// every delivery as it is, unsigned.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "signing/webhook_signature.hpp"

namespace relay {

struct DeliverySettings {
  std::string httpProxy;   // empty: no proxy
  std::string httpsProxy;  // empty: no proxy
  std::string noProxy;     // empty: every host through its proxy
  std::string caFile;      // empty: the system's trust store
  std::string caDir;       // empty: the system's trust store
  // Signs each delivery's POST (delivery.hpp); none: unsigned.
  std::shared_ptr<const WebhookSigner> signer = nullptr;

  // The proxy of a request to `url`, an http or https URL as curl writes it back; empty for none.
  const std::string& proxyFor(std::string_view url) const;
};

// The settings from `lookup`, which gives a variable's text or nullptr when it is unset.
DeliverySettings deliverySettingsFrom(const std::function<const char*(const char*)>& lookup);

}  // namespace relay
