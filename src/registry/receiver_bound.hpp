// The opt-in bound on the number of receivers in the registry (setting VRX_MAX_RECEIVERS, read by
// settings/settings.hpp: a positive value is the bound; unset, 0 or negative is none).
//
// With a bound, a registration of a URL the registry already holds is always taken (it only
// refreshes the entry); a new URL is taken while the registry holds fewer receivers than the
// bound, and refused with 503 {"detail": …} otherwise. Stale entries count until a
// notification's removal pass drops them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "http/request.hpp"

namespace relay {

using ReceiverBound = std::optional<std::size_t>;

// 503 {"detail":"The registry is full: it holds <bound> receivers, the most it takes"}.
Answer registryFullAnswer(std::size_t bound);

}  // namespace relay
