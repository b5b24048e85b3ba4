// Easy handles kept between the transfers of one delivery client, one transfer at a time each:
// making a curl handle and cleaning it up cost about a tenth of a delivery. Connections are not
// kept: they belong to the transfers, which still forbid reusing them (each opens a fresh one and
// closes it when it ends); only the handle's own memory and its options go on.
//
// What a kept handle carries into its next transfer is what a new one would have:
//   - no TLS session: every handle the pool makes has curl's TLS session cache off, so each
//     handshake is a full one, as on a new handle (nothing to resume from an earlier delivery);
//   - no error of an earlier transfer: a handle goes back only when its transfer ended without
//     an error and curl kept no socket error for it (CURLINFO_OS_ERRNO is never cleared, not even
//     by curl_easy_reset); any other handle is cleaned up, so a failure text can only name the
//     failure of its own delivery;
//   - nothing of its last body or answer (EasyHandle::startOver).
// The options stay as the last transfer set them: the owner sets those that every transfer of
// its handles shares once (EasyHandle::setUp), and the others for every transfer.
//
// At most `kept` idle handles are held; more given back are cleaned up.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "delivery/easy_handle.hpp"

namespace relay {

class EasyHandlePool {
 public:
  static constexpr std::size_t kDefaultKept = 16;

  explicit EasyHandlePool(std::size_t kept = kDefaultKept) : kept_(kept) {}

  // The handle given back last, made ready (startOver) for a body of at most `maxBodyBytes`, or a
  // new one when none is idle. Raises std::runtime_error when curl cannot make one.
  std::unique_ptr<EasyHandle> take(std::size_t maxBodyBytes);

  // Takes back `handle`, whose transfer ended with `ended` and which is no longer part of a
  // running transfer; keeps it when it can carry another (see above) and there is room.
  void giveBack(std::unique_ptr<EasyHandle> handle, CURLcode ended);

  // Whether a handle whose transfer ended with `ended` may carry another.
  static bool reusable(const EasyHandle& handle, CURLcode ended);

  std::size_t idle() const { return idle_.size(); }

 private:
  std::size_t kept_;
  std::vector<std::unique_ptr<EasyHandle>> idle_;
};

}  // namespace relay
