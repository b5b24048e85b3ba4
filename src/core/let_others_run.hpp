// One step of a long task handed back to the event loop: awaiting letOthersRun() queues the rest
// of the coroutine behind the work already waiting (post), so a long loop over the registry or a
// fan-out lets requests and deliveries run in between its slices.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace relay {

boost::asio::awaitable<void> letOthersRun();

}  // namespace relay
