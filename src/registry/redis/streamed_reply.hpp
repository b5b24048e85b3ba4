// Replies read straight into their reader, instead of into hiredis's reply objects: the reply
// object functions of one connection's hiredis reader, which build hiredis's own objects for every
// reply except those that a command asked to be streamed. Those, when they are arrays, are handed
// element by element to a RedisReplySink while the reader parses them, bytes still in its buffer:
// no tree of objects, no copy but the sink's own. Replies come in the order the commands went
// out, so the connection keeps the sinks of its commands in that order (one entry per command,
// none for a command that is not streamed) and drops the front one as each reply completes.
//
// For a streamed reply that is an array, the sink gets, for each element `top` of it: `scalar`
// for an element that is no array (a bulk string, status or error as text, an integer, a nil), or
// `array` with its length followed by `text` for each of its elements (bulk strings, statuses and
// errors as they are, integers as decimal text, nils as empty text; arrays nested deeper are
// dropped). The reply itself then comes as the marker `streamedReply()`. A streamed command whose
// reply is no array (an error) gets hiredis's object as usual.
#pragma once

#include <hiredis/read.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <string_view>

#include "registry/redis/redis_connection.hpp"

namespace relay {

// The sinks of the commands waiting for their replies, oldest first; null for a command whose
// reply is built as usual.
using ReplySinks = std::deque<const RedisReplySink*>;

// Makes `reader` (a connection's, before anything was read) call `sinks` as above.
void streamRepliesOf(redisReader& reader, ReplySinks& sinks);

// The reply given for a streamed array: a marker, not a reply object.
void* streamedReply();

}  // namespace relay
