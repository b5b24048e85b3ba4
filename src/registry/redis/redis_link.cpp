#include "registry/redis/redis_link.hpp"

#include <hiredis/async.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "core/failure.hpp"
#include "core/log.hpp"
#include "registry/redis/streamed_reply.hpp"

namespace relay {
namespace asio = boost::asio;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string millisText(std::chrono::milliseconds ms) {
  return std::to_string(ms.count()) + " ms";
}

// Error replies that mean the server cannot take the registry's writes now.
bool refusesWrites(std::string_view error) {
  for (std::string_view code : {"READONLY", "MASTERDOWN", "LOADING"}) {
    if (error.starts_with(code) && (error.size() == code.size() || error[code.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

RedisReply converted(const redisReply& r) {
  RedisReply out;
  switch (r.type) {
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::text;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::status;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::error;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::integer;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::array;
      out.elements.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) out.elements.push_back(converted(*r.element[i]));
      break;
    default:
      break;
  }
  return out;
}

// The loop's side of one hiredis context: hiredis says when it wants to read or write, and the
// loop calls it back when the socket is ready. As with curl's sockets (delivery/curl_loop.cpp),
// the descriptor watches hiredis's own socket and never owns it: hiredis calls the clean-up
// callback before it closes the socket (redisAsyncFree: clean-up, then redisFree), and there the
// descriptor is released (the reactor forgets the socket), not closed. No dup(): one descriptor
// per connection, not two, and no "out of file descriptors" failure of its own.
struct Watch : std::enable_shared_from_this<Watch> {
  explicit Watch(asio::any_io_executor executor) : fd(std::move(executor)) {}
  ~Watch() {
    if (fd.is_open()) fd.release();
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  redisAsyncContext* context = nullptr;
  asio::posix::stream_descriptor fd;
  bool wantRead = false;
  bool wantWrite = false;
  bool readArmed = false;
  bool writeArmed = false;
  std::shared_ptr<Watch>* owner = nullptr;  // the link's handle, released at clean-up
};

void armRead(const std::shared_ptr<Watch>& w) {
  if (w->readArmed || w->context == nullptr) return;
  w->readArmed = true;
  w->fd.async_wait(asio::posix::descriptor_base::wait_read, [w](boost::system::error_code ec) {
    w->readArmed = false;
    if (ec || w->context == nullptr || !w->wantRead) return;
    redisAsyncHandleRead(w->context);
    if (w->context != nullptr && w->wantRead) armRead(w);
  });
}

void armWrite(const std::shared_ptr<Watch>& w) {
  if (w->writeArmed || w->context == nullptr) return;
  w->writeArmed = true;
  w->fd.async_wait(asio::posix::descriptor_base::wait_write, [w](boost::system::error_code ec) {
    w->writeArmed = false;
    if (ec || w->context == nullptr || !w->wantWrite) return;
    redisAsyncHandleWrite(w->context);
    if (w->context != nullptr && w->wantWrite) armWrite(w);
  });
}

void onAddRead(void* data) {
  auto* w = static_cast<Watch*>(data);
  w->wantRead = true;
  armRead(w->shared_from_this());
}
void onDelRead(void* data) {
  static_cast<Watch*>(data)->wantRead = false;
}
void onAddWrite(void* data) {
  auto* w = static_cast<Watch*>(data);
  w->wantWrite = true;
  armWrite(w->shared_from_this());
}
void onDelWrite(void* data) {
  static_cast<Watch*>(data)->wantWrite = false;
}
void onCleanup(void* data) {
  auto* w = static_cast<Watch*>(data);
  const std::shared_ptr<Watch> keep = w->shared_from_this();
  w->context = nullptr;
  w->wantRead = w->wantWrite = false;
  if (w->fd.is_open()) w->fd.release();  // pending waits end with operation_aborted
  if (w->owner != nullptr && w->owner->get() == w) w->owner->reset();
}

// One command in flight: its timer doubles as the signal that the reply came.
struct CommandWait {
  explicit CommandWait(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  bool done = false;
  std::optional<RedisReply> reply;  // for a streamed array: an array without elements
  std::string lost;                 // why no reply will come
};

}  // namespace

struct RedisLink::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor executor, RedisAddress address, RedisLinkOptions options)
      : executor(executor),
        address(std::move(address)),
        options(std::move(options)),
        signal(executor),
        retry(executor) {}

  // A command's reply, or why there is none.
  struct Outcome {
    std::optional<RedisReply> reply;
    std::string failure;
  };

  asio::any_io_executor executor;
  RedisAddress address;
  RedisLinkOptions options;
  redisAsyncContext* context = nullptr;
  std::shared_ptr<Watch> watch;
  bool ready = false;
  bool stopped = false;
  bool running = false;
  std::string cause = "not connected to Redis yet";
  std::string dropCause;
  std::string lostCause;
  enum class Connecting { pending, done, failed } connecting = Connecting::pending;
  std::string connectFailure;
  asio::steady_timer signal;  // wakes the connection loop: connected, or connection lost
  asio::steady_timer retry;
  std::vector<std::string> hashes;
  ReplySinks sinks;  // one per command waiting for its reply, in order

  static void onConnect(const redisAsyncContext* ac, int status) {
    auto* self = static_cast<State*>(ac->data);
    if (status == REDIS_OK) {
      self->connecting = Connecting::done;
    } else {
      self->connecting = Connecting::failed;
      self->connectFailure = ac->errstr;
      self->context = nullptr;  // hiredis frees it after this call
    }
    self->signal.cancel();
  }

  static void onDisconnect(const redisAsyncContext* ac, int status) {
    auto* self = static_cast<State*>(ac->data);
    self->context = nullptr;
    self->ready = false;
    self->lostCause = status == REDIS_OK || ac->err == 0 ? self->dropCause : ac->errstr;
    self->signal.cancel();
  }

  static void onReply(redisAsyncContext* ac, void* reply, void* data) {
    const std::unique_ptr<std::shared_ptr<CommandWait>> box(
        static_cast<std::shared_ptr<CommandWait>*>(data));
    CommandWait& wait = **box;
    wait.done = true;
    auto* self = static_cast<State*>(ac->data);
    if (!self->sinks.empty()) self->sinks.pop_front();
    if (reply == streamedReply()) {
      wait.reply = RedisReply{RedisReply::Kind::array, {}, 0, {}};
    } else if (reply != nullptr) {
      wait.reply = converted(*static_cast<redisReply*>(reply));
    } else {
      wait.lost = ac->err != 0 ? std::string(ac->errstr) : self->dropCause;
    }
    wait.timer.cancel();
  }

  void drop(const std::string& why) {
    if (context == nullptr) return;
    dropCause = why;
    redisAsyncContext* c = context;
    context = nullptr;
    ready = false;
    redisAsyncFree(c);
  }

  asio::awaitable<Outcome> send(const std::vector<std::string>& args) {
    const std::vector<std::vector<std::string>> one = {args};
    std::vector<Outcome> outcomes = co_await sendAll(one, nullptr);
    co_return std::move(outcomes.back());
  }

  // Sends `commands` at once, in order, and waits for the last reply (the replies come in
  // order); `sink` takes the last one's. Gives one outcome per command.
  asio::awaitable<std::vector<Outcome>> sendAll(
      const std::vector<std::vector<std::string>>& commands, const RedisReplySink* sink) {
    std::vector<Outcome> outcomes(commands.size());
    if (context == nullptr) {
      for (auto& o : outcomes) o.failure = cause;
      co_return outcomes;
    }
    std::vector<std::shared_ptr<CommandWait>> waits;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      auto wait = std::make_shared<CommandWait>(executor);
      std::vector<const char*> argv;
      std::vector<std::size_t> lengths;
      for (const auto& a : commands[i]) {
        argv.push_back(a.data());
        lengths.push_back(a.size());
      }
      auto* box = new std::shared_ptr<CommandWait>(wait);
      if (context == nullptr ||
          redisAsyncCommandArgv(context, &State::onReply, box, static_cast<int>(argv.size()),
                                argv.data(), lengths.data()) != REDIS_OK) {
        delete box;
        drop("a command could not be sent");
        for (auto& o : outcomes) o.failure = "the command could not be sent";
        co_return outcomes;
      }
      sinks.push_back(i + 1 == commands.size() ? sink : nullptr);
      waits.push_back(std::move(wait));
    }
    CommandWait& last = *waits.back();
    last.timer.expires_after(options.commandTimeout);
    co_await last.timer.async_wait(kAwait);
    if (!last.done) {
      const std::string why = "Redis did not answer within " + millisText(options.commandTimeout);
      drop(why);
      for (auto& o : outcomes) o.failure = why;
      co_return outcomes;
    }
    for (std::size_t i = 0; i < waits.size(); ++i) {
      if (waits[i]->reply) {
        outcomes[i].reply = std::move(waits[i]->reply);
      } else {
        outcomes[i].failure = "connection to Redis lost (" + waits[i]->lost + ")";
      }
    }
    co_return outcomes;
  }

  // Connects to one address; gives "" or why it failed.
  asio::awaitable<std::string> connectTo(const std::string& ip) {
    redisAsyncContext* ac = redisAsyncConnect(ip.c_str(), address.port);
    if (ac == nullptr) co_return "out of memory";
    if (ac->err != 0) {
      std::string why = ac->errstr;
      redisAsyncFree(ac);
      co_return why;
    }
    watch = std::make_shared<Watch>(executor);
    boost::system::error_code ec;
    watch->fd.assign(ac->c.fd, ec);
    if (ec) {
      watch.reset();
      redisAsyncFree(ac);
      co_return ec.message();
    }
    watch->context = ac;
    watch->owner = &watch;
    ac->data = this;
    ac->ev.data = watch.get();
    ac->ev.addRead = onAddRead;
    ac->ev.delRead = onDelRead;
    ac->ev.addWrite = onAddWrite;
    ac->ev.delWrite = onDelWrite;
    ac->ev.cleanup = onCleanup;
    context = ac;
    sinks.clear();
    streamRepliesOf(*ac->c.reader, sinks);
    connecting = Connecting::pending;
    redisAsyncSetDisconnectCallback(ac, &State::onDisconnect);
    redisAsyncSetConnectCallback(ac, &State::onConnect);  // watches for writing
    signal.expires_after(options.connectTimeout);
    if (connecting == Connecting::pending) co_await signal.async_wait(kAwait);
    if (connecting == Connecting::failed) co_return connectFailure;
    if (connecting == Connecting::pending || context == nullptr) {
      drop("no connection within " + millisText(options.connectTimeout));
      co_return "no connection within " + millisText(options.connectTimeout);
    }
    co_return "";
  }

  // The server's role and eviction policy, read once connected; gives "" or why the connection
  // is of no use (a replica, which refuses writes).
  asio::awaitable<std::string> checkServer() {
    const std::vector<std::string> roleCommand = {"ROLE"};
    Outcome role = co_await send(roleCommand);
    if (!role.reply) co_return role.failure;
    // A refused ROLE (ACL, a renamed command) tells nothing: the writes will say.
    if (role.reply->kind == RedisReply::Kind::array && !role.reply->elements.empty() &&
        role.reply->elements[0].text == "slave") {
      drop("the server is a replica");
      co_return "the server is a replica and refuses writes";
    }
    const std::vector<std::string> configCommand = {"CONFIG", "GET", "maxmemory-policy"};
    Outcome config = co_await send(configCommand);
    if (!config.reply) co_return config.failure;
    std::string policy = "unknown";
    if (config.reply->kind == RedisReply::Kind::array && config.reply->elements.size() == 2) {
      policy = config.reply->elements[1].text;
    }
    const std::string where = " at " + address.maskedText();
    if (policy == "unknown") {
      log().logRecord(kWarning,
                      "Registry: could not check Redis's maxmemory-policy" + where +
                          " (CONFIG GET refused); it must be noeviction, or Redis may evict the "
                          "registry's keys and lose registrations",
                      std::nullopt, std::nullopt);
    } else if (policy != "noeviction") {
      log().logRecord(kSevere,
                      "Registry: Redis's maxmemory-policy is " + policy + where +
                          ": under memory pressure Redis may evict the registry's keys and lose "
                          "registrations; set maxmemory-policy noeviction",
                      std::nullopt, std::nullopt);
    }
    if (options.evictionPolicySeen) options.evictionPolicySeen(policy);
    co_return "";
  }

  // Connects and prepares the connection; gives "" or why it failed.
  asio::awaitable<std::string> connectOnce() {
    std::vector<std::string> ips;
    boost::system::error_code ec;
    asio::ip::make_address(address.host, ec);
    if (!ec) {
      ips.push_back(address.host);
    } else {
      asio::ip::tcp::resolver resolver(executor);
      const std::string service = std::to_string(address.port);
      auto [error, results] = co_await resolver.async_resolve(address.host, service, kAwait);
      if (error) co_return "cannot resolve " + address.host + ": " + error.message();
      for (const auto& entry : results) ips.push_back(entry.endpoint().address().to_string());
    }
    std::string failure = "no address for " + address.host;
    for (const auto& ip : ips) {
      failure = co_await connectTo(ip);
      if (failure.empty() || stopped) break;
    }
    if (!failure.empty()) co_return failure;

    std::vector<std::vector<std::string>> steps;
    if (address.password) {
      if (address.user.empty()) {
        steps.push_back({"AUTH", *address.password});
      } else {
        steps.push_back({"AUTH", address.user, *address.password});
      }
    }
    if (address.db != 0) steps.push_back({"SELECT", std::to_string(address.db)});
    for (auto& step : steps) {
      Outcome outcome = co_await send(step);
      if (!outcome.reply) co_return outcome.failure;
      if (outcome.reply->kind == RedisReply::Kind::error) {
        drop(step[0] + " refused");
        co_return step[0] + " refused: " + outcome.reply->text;
      }
    }
    steps.clear();
    if (std::string refusal = co_await checkServer(); !refusal.empty()) co_return refusal;
    for (const auto& script : options.scripts) steps.push_back({"SCRIPT", "LOAD", script});
    std::vector<std::string> loaded;
    for (const auto& step : steps) {
      Outcome outcome = co_await send(step);
      if (!outcome.reply) co_return outcome.failure;
      if (outcome.reply->kind == RedisReply::Kind::error) {
        drop(step[0] + " refused");
        co_return step[0] + " refused: " + outcome.reply->text;
      }
      if (step[0] == "SCRIPT") loaded.push_back(outcome.reply->text);
    }
    if (context == nullptr) co_return lostCause;
    hashes = std::move(loaded);
    co_return "";
  }

  static asio::awaitable<void> run(std::shared_ptr<State> self) {
    auto delay = self->options.firstRetry;
    while (!self->stopped) {
      std::string failure = co_await self->connectOnce();
      if (self->stopped) break;
      if (failure.empty()) {
        self->ready = true;
        delay = self->options.firstRetry;
        log().info("Registry connected to " + self->address.maskedText());
        self->signal.expires_at(asio::steady_timer::time_point::max());
        if (self->context != nullptr) co_await self->signal.async_wait(kAwait);
        self->ready = false;
        if (self->stopped) break;
        self->cause = "connection to Redis lost (" + self->lostCause + ")";
      } else {
        self->cause = "no connection to Redis (" + failure + ")";
      }
      log().logRecord(kSevere,
                      "Registry: " + self->cause + " at " + self->address.maskedText() +
                          "; next try in " + millisText(delay),
                      std::nullopt, std::nullopt);
      self->retry.expires_after(delay);
      co_await self->retry.async_wait(kAwait);
      delay = std::min(delay * 2, self->options.retryCap);
    }
    self->running = false;
  }
};

RedisLink::RedisLink(asio::any_io_executor executor, RedisAddress address, RedisLinkOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(address), std::move(options))) {
}

RedisLink::~RedisLink() {
  stop();
}

void RedisLink::start() {
  if (state_->running || state_->stopped) return;
  state_->running = true;
  asio::co_spawn(state_->executor, State::run(state_), asio::detached);
}

void RedisLink::stop() {
  state_->stopped = true;
  state_->cause = "the registry is stopping";
  state_->drop("the registry is stopping");
  state_->signal.cancel();
  state_->retry.cancel();
}

bool RedisLink::ready() const {
  return state_->ready;
}

asio::awaitable<RedisReply> RedisLink::command(std::vector<std::string> args) {
  const std::shared_ptr<State> state = state_;
  if (!state->ready) throw Unavailable("Registry unavailable: " + state->cause);
  State::Outcome outcome = co_await state->send(args);
  if (!outcome.reply) throw Unavailable("Registry unavailable: " + outcome.failure);
  if (outcome.reply->kind == RedisReply::Kind::error && refusesWrites(outcome.reply->text)) {
    // This server cannot take writes now: another one (or this one, later) will.
    const std::string why = "Redis answered " + outcome.reply->text;
    state->drop(why);
    throw Unavailable("Registry unavailable: " + why);
  }
  co_return std::move(*outcome.reply);
}

asio::awaitable<RedisReply> RedisLink::transaction(std::vector<std::vector<std::string>> commands,
                                                   const RedisReplySink* sink) {
  const std::shared_ptr<State> state = state_;
  if (!state->ready) throw Unavailable("Registry unavailable: " + state->cause);
  commands.insert(commands.begin(), {"MULTI"});
  commands.push_back({"EXEC"});
  std::vector<State::Outcome> outcomes = co_await state->sendAll(commands, sink);
  for (const auto& outcome : outcomes) {
    if (!outcome.reply) throw Unavailable("Registry unavailable: " + outcome.failure);
    if (outcome.reply->kind == RedisReply::Kind::error && refusesWrites(outcome.reply->text)) {
      const std::string why = "Redis answered " + outcome.reply->text;
      state->drop(why);
      throw Unavailable("Registry unavailable: " + why);
    }
  }
  co_return std::move(*outcomes.back().reply);
}

const std::string& RedisLink::scriptText(std::size_t script) const {
  return state_->options.scripts.at(script);
}

const std::string& RedisLink::scriptHash(std::size_t script) const {
  // None before the first connection: a transaction then raises Unavailable with the cause.
  static const std::string none;
  return script < state_->hashes.size() ? state_->hashes[script] : none;
}

asio::awaitable<RedisReply> RedisLink::evalScript(std::size_t script, std::vector<std::string> keys,
                                                  std::vector<std::string> args) {
  const std::shared_ptr<State> state = state_;
  if (!state->ready) throw Unavailable("Registry unavailable: " + state->cause);
  std::vector<std::string> call = {"EVALSHA", state->hashes.at(script),
                                   std::to_string(keys.size())};
  call.insert(call.end(), keys.begin(), keys.end());
  call.insert(call.end(), args.begin(), args.end());
  RedisReply reply = co_await command(call);
  if (reply.kind == RedisReply::Kind::error && reply.text.starts_with("NOSCRIPT")) {
    call[0] = "EVAL";
    call[1] = state->options.scripts.at(script);
    reply = co_await command(call);
  }
  co_return reply;
}

}  // namespace relay
