#include "registry/redis/streamed_reply.hpp"

#include <string>

namespace relay {
namespace {

char marker;
// hiredis's own functions, as the first reader had them.
const redisReplyObjectFunctions* defaults = nullptr;

const RedisReplySink* sinkOf(const redisReadTask* task) {
  const auto* sinks = static_cast<const ReplySinks*>(task->privdata);
  return sinks == nullptr || sinks->empty() ? nullptr : sinks->front();
}

// 1 for an element of the reply, 2 for an element of an element, …
int depthOf(const redisReadTask* task) {
  int depth = 0;
  for (const redisReadTask* t = task->parent; t != nullptr; t = t->parent) ++depth;
  return depth;
}

RedisReply::Kind kindOf(int type) {
  switch (type) {
    case REDIS_REPLY_STATUS:
      return RedisReply::Kind::status;
    case REDIS_REPLY_ERROR:
      return RedisReply::Kind::error;
    default:
      return RedisReply::Kind::text;
  }
}

void* createString(const redisReadTask* task, char* str, size_t len) {
  const RedisReplySink* sink = sinkOf(task);
  if (sink == nullptr || task->parent == nullptr) return defaults->createString(task, str, len);
  const std::string_view text(str, len);
  const int depth = depthOf(task);
  if (depth == 1) {
    RedisReply value;
    value.kind = kindOf(task->type);
    value.text.assign(text);
    sink->scalar(static_cast<std::size_t>(task->idx), value);
  } else if (depth == 2) {
    sink->text(static_cast<std::size_t>(task->parent->idx), static_cast<std::size_t>(task->idx),
               text);
  }
  return &marker;
}

void* createArray(const redisReadTask* task, int elements) {
  const RedisReplySink* sink = sinkOf(task);
  if (sink == nullptr) return defaults->createArray(task, elements);
  if (depthOf(task) == 1) {
    sink->array(static_cast<std::size_t>(task->idx), static_cast<std::size_t>(elements));
  }
  return &marker;
}

void* createInteger(const redisReadTask* task, long long value) {
  const RedisReplySink* sink = sinkOf(task);
  if (sink == nullptr || task->parent == nullptr) return defaults->createInteger(task, value);
  const int depth = depthOf(task);
  if (depth == 1) {
    RedisReply reply;
    reply.kind = RedisReply::Kind::integer;
    reply.integer = value;
    sink->scalar(static_cast<std::size_t>(task->idx), reply);
  } else if (depth == 2) {
    sink->text(static_cast<std::size_t>(task->parent->idx), static_cast<std::size_t>(task->idx),
               std::to_string(value));
  }
  return &marker;
}

void* createNil(const redisReadTask* task) {
  const RedisReplySink* sink = sinkOf(task);
  if (sink == nullptr || task->parent == nullptr) return defaults->createNil(task);
  const int depth = depthOf(task);
  if (depth == 1) {
    sink->scalar(static_cast<std::size_t>(task->idx), RedisReply{});
  } else if (depth == 2) {
    sink->text(static_cast<std::size_t>(task->parent->idx), static_cast<std::size_t>(task->idx),
               {});
  }
  return &marker;
}

void freeObject(void* object) {
  if (object != &marker) defaults->freeObject(object);
}

redisReplyObjectFunctions streaming = {createString, createArray, createInteger, createNil,
                                       freeObject};

}  // namespace

void streamRepliesOf(redisReader& reader, ReplySinks& sinks) {
  if (reader.fn != &streaming) {
    if (defaults == nullptr) defaults = reader.fn;
    reader.fn = &streaming;
  }
  reader.privdata = &sinks;
}

void* streamedReply() {
  return &marker;
}

}  // namespace relay
