/*
 * Keeps the registry connected to Redis and serves its commands. A run coroutine connects,
 * directly or at the master that the Sentinels name, then authenticates, selects the database,
 * checks the server's role and eviction policy and loads the scripts. It then sleeps on `signal`
 * until the connection is lost, and retries with a doubling delay. `command`, `evalScript` and
 * `transaction` throw Unavailable while no connection is ready. A reply saying the server refuses
 * writes drops the connection, so the run loop connects again. The State is shared by RedisLink
 * and the run coroutine, and the loss callback reaches it only through a weak_ptr.
 */
#include "registry/redis/redis_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <optional>
#include <variant>

#include "core/failure.hpp"
#include "core/log.hpp"

namespace relay {
namespace asio = boost::asio;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Error replies that mean the server cannot take the registry's writes now.
bool refusesWrites(std::string_view error) {
  // Only the whole first word matches: "READONLY You can't write" matches, while "READONLYX" does
  // not.
  for (std::string_view code : {"READONLY", "MASTERDOWN", "LOADING"}) {
    if (error.starts_with(code) && (error.size() == code.size() || error[code.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

// The AUTH command for a user (empty: the default user) and a password.
std::vector<std::string> authCommand(const std::string& user, const std::string& password) {
  // An empty user gives the two-argument AUTH form, which Redis applies to its default user.
  if (user.empty()) return {"AUTH", password};
  return {"AUTH", user, password};
}

// The master's address in a Sentinel's answer to get-master-addr-by-name.
std::optional<RedisEndpoint> masterIn(const RedisReply& reply) {
  if (reply.kind != RedisReply::Kind::array || reply.elements.size() != 2) return std::nullopt;
  const std::string& host = reply.elements[0].text;
  const std::string& portText = reply.elements[1].text;
  unsigned port = 0;
  const char* end = portText.data() + portText.size();
  if (auto [p, ec] = std::from_chars(portText.data(), end, port);
      ec != std::errc() || p != end || port == 0 || port > 65535 || host.empty()) {
    return std::nullopt;
  }
  return RedisEndpoint{host, static_cast<std::uint16_t>(port)};
}

}  // namespace

struct RedisLink::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor executor, RedisAddress address, RedisLinkOptions options)
      : executor(executor),
        address(std::move(address)),
        options(std::move(options)),
        signal(executor),
        retry(executor) {
    // A TLS address without TLS settings loads the system trust store here. If that fails, the
    // message is kept and every connection attempt fails with it.
    if (this->address.transport == RedisAddress::Transport::tls && !this->options.tls) {
      auto loaded = RedisTls::load("");
      if (auto* tls = std::get_if<std::shared_ptr<RedisTls>>(&loaded)) {
        this->options.tls = std::move(*tls);
      } else {
        tlsFailure = std::get<std::string>(loaded);
      }
    }
  }

  using Outcome = RedisConnection::Outcome;

  asio::any_io_executor executor;
  RedisAddress address;
  RedisLinkOptions options;
  std::string tlsFailure;
  // Reset by `drop` and by the loss callback.
  std::shared_ptr<RedisConnection> connection;
  std::string master;  // with Sentinel: where the master was found
  // True only from a finished `connectOnce` until the connection is lost.
  bool ready = false;
  bool stopped = false;
  bool running = false;
  // What callers are told while the link is not ready.
  std::string cause = "not connected to Redis yet";
  std::string lostCause;
  asio::steady_timer signal;  // wakes the connection loop: connection lost
  asio::steady_timer retry;
  // The SHA1 of each loaded script, at the same index as in `options.scripts`.
  std::vector<std::string> hashes;

  // The TLS settings when the address asks for TLS.
  std::shared_ptr<RedisTls> tlsOrNone() const {
    return address.transport == RedisAddress::Transport::tls ? options.tls : nullptr;
  }

  // `close` passes no owner, so `onLost` will not run. `drop` therefore does the callback's work
  // itself and wakes the run loop through `signal`.
  void drop(const std::string& why) {
    if (!connection) return;
    const std::shared_ptr<RedisConnection> c = std::move(connection);
    connection.reset();
    c->close(why);
    ready = false;
    lostCause = why;
    signal.cancel();
  }

  asio::awaitable<std::vector<Outcome>> sendAll(
      const std::vector<std::vector<std::string>>& commands, const RedisReplySink* sink) {
    const std::shared_ptr<RedisConnection> c = connection;
    // With no open connection, nothing is written, and each command gets `cause`.
    if (!c || !c->isOpen()) co_return std::vector<Outcome>(commands.size(), Outcome{{}, cause});
    std::vector<Outcome> outcomes = co_await c->sendAll(commands, sink, options.commandTimeout);
    for (auto& outcome : outcomes) {
      // A time-out's message already says that Redis did not answer; only the other failures are
      // named as a loss.
      if (!outcome.reply && !outcome.timedOut) {
        outcome.failure = "connection to Redis lost (" + outcome.failure + ")";
      }
    }
    co_return outcomes;
  }

  asio::awaitable<Outcome> send(const std::vector<std::string>& args) {
    const std::shared_ptr<RedisConnection> c = connection;
    if (!c || !c->isOpen()) co_return Outcome{std::nullopt, cause};
    Outcome outcome = co_await c->send(args, options.commandTimeout);
    if (!outcome.reply && !outcome.timedOut) {
      outcome.failure = "connection to Redis lost (" + outcome.failure + ")";
    }
    co_return outcome;
  }

  // Opens a connection to `target`, watched for its loss: "" or why it failed.
  asio::awaitable<std::string> connectTo(const RedisTarget& target) {
    auto opened = co_await RedisConnection::open(executor, target, options.connectTimeout);
    if (auto* failure = std::get_if<std::string>(&opened)) co_return *failure;
    connection = std::move(std::get<std::shared_ptr<RedisConnection>>(opened));
    const std::weak_ptr<State> weak = weak_from_this();
    // The raw pointer is compared so that a late loss from an older connection cannot reset a
    // newer one.
    RedisConnection* mine = connection.get();
    connection->onLost = [weak, mine](const std::string& why) {
      const auto self = weak.lock();
      if (!self || self->connection.get() != mine) return;
      self->connection.reset();
      self->ready = false;
      self->lostCause = why;
      self->signal.cancel();
    };
    // `stop` may have run while the connection was opening; the new connection is then dropped at
    // once.
    if (stopped) {
      drop("the registry is stopping");
      co_return "the registry is stopping";
    }
    co_return "";
  }

  // Asks the Sentinels in turn where the master is: its address, or why none said.
  asio::awaitable<std::variant<RedisEndpoint, std::string>> askSentinels() {
    std::string answers;
    // The Sentinels are asked in the order listed, and the first valid answer wins. Each failure
    // is noted, for example "a:26379: knows no master m; b:26379: …".
    for (const auto& sentinel : address.sentinels) {
      const auto note = [&](const std::string& what) {
        answers += (answers.empty() ? "" : "; ") + sentinel.text() + ": " + what;
      };
      const RedisTarget target{sentinel.host, sentinel.port, {}, tlsOrNone()};
      auto opened = co_await RedisConnection::open(executor, target, options.connectTimeout);
      if (auto* failure = std::get_if<std::string>(&opened)) {
        note(*failure);
        continue;
      }
      const auto asked = std::get<std::shared_ptr<RedisConnection>>(opened);
      // The Sentinels get their own credentials, and only when sentinel_password was given.
      if (address.sentinelPassword) {
        Outcome auth = co_await asked->send(
            authCommand(address.sentinelUser, *address.sentinelPassword), options.commandTimeout);
        if (!auth.reply || auth.reply->kind == RedisReply::Kind::error) {
          note(auth.reply ? "AUTH refused: " + auth.reply->text : auth.failure);
          // The connection closes when `asked` goes out of scope.
          continue;
        }
      }
      const std::vector<std::string> ask = {"SENTINEL", "get-master-addr-by-name",
                                            address.masterName};
      Outcome answer = co_await asked->send(ask, options.commandTimeout);
      // Each Sentinel connection serves only this one question.
      asked->close("asked");
      if (!answer.reply) {
        note(answer.failure);
      } else if (auto found = masterIn(*answer.reply)) {
        co_return *found;
      } else if (answer.reply->kind == RedisReply::Kind::nil) {
        note("knows no master " + address.masterName);
      } else {
        note(answer.reply->kind == RedisReply::Kind::error ? "answered " + answer.reply->text
                                                           : "an unexpected answer");
      }
      // A stop is noticed between Sentinels, so the remaining ones are not asked.
      if (stopped) break;
    }
    co_return "no Sentinel named the master (" + answers + ")";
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
      // A replica is dropped so that the loop tries again; with Sentinels, the next try asks again
      // where the master is.
      drop("the server is a replica");
      co_return "the server is a replica and refuses writes";
    }
    const std::vector<std::string> configCommand = {"CONFIG", "GET", "maxmemory-policy"};
    Outcome config = co_await send(configCommand);
    if (!config.reply) co_return config.failure;
    // A reply that is not a two-element array, such as an error from a refused CONFIG, leaves the
    // policy as "unknown".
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
    // The callback receives the policy, "unknown" included.
    if (options.evictionPolicySeen) options.evictionPolicySeen(policy);
    co_return "";
  }

  // Connects and prepares the connection; gives "" or why it failed.
  asio::awaitable<std::string> connectOnce() {
    if (!tlsFailure.empty()) co_return tlsFailure;
    RedisTarget target;
    // With Sentinels, the master is looked up again on each attempt, so a failover is followed on
    // reconnect.
    if (address.viaSentinel()) {
      auto found = co_await askSentinels();
      if (auto* failure = std::get_if<std::string>(&found)) co_return *failure;
      const RedisEndpoint endpoint = std::get<RedisEndpoint>(found);
      master = endpoint.text();
      target.host = endpoint.host;
      target.port = endpoint.port;
      target.tls = tlsOrNone();
    } else if (address.transport == RedisAddress::Transport::unixSocket) {
      target.socketPath = address.socketPath;
    } else {
      target.host = address.host;
      target.port = address.port;
      target.tls = tlsOrNone();
    }
    if (std::string failure = co_await connectTo(target); !failure.empty()) co_return failure;

    std::vector<std::vector<std::string>> steps;
    // AUTH comes before SELECT, since a server with a password refuses SELECT before AUTH.
    if (address.password) steps.push_back(authCommand(address.user, *address.password));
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
    // The server is checked only after AUTH and SELECT have succeeded, and before the scripts are
    // loaded.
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
      // Each hash is kept at the index of its script.
      if (step[0] == "SCRIPT") loaded.push_back(outcome.reply->text);
    }
    // A loss between steps resets `connection` through the callback, and its cause is returned.
    if (!connection) co_return lostCause;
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
        // The delay is reset after a success, so the first retry after a later loss is quick
        // again.
        delay = self->options.firstRetry;
        log().info("Registry connected to " + self->address.maskedText() +
                   (self->master.empty() ? "" : " (the master at " + self->master + ")"));
        // The timer is set to never expire, so only a cancel (from `drop`, the loss callback or
        // `stop`) wakes it. If the connection is already gone, there is no wait.
        self->signal.expires_at(asio::steady_timer::time_point::max());
        if (self->connection) co_await self->signal.async_wait(kAwait);
        self->ready = false;
        if (self->stopped) break;
        self->cause = "connection to Redis lost (" + self->lostCause + ")";
      } else {
        self->drop(failure);
        self->cause = "no connection to Redis (" + failure + ")";
      }
      log().logRecord(kSevere,
                      "Registry: " + self->cause + " at " + self->address.maskedText() +
                          "; next try in " + millisText(delay),
                      std::nullopt, std::nullopt);
      self->retry.expires_after(delay);
      co_await self->retry.async_wait(kAwait);
      // With firstRetry 500 ms and retryCap 4000 ms, the delays run 500, 1000, 2000, 4000, 4000
      // ms.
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
  // Starts at most one run loop, and a stopped link is never started again.
  if (state_->running || state_->stopped) return;
  state_->running = true;
  asio::co_spawn(state_->executor, State::run(state_), asio::detached);
}

void RedisLink::stop() {
  state_->stopped = true;
  state_->cause = "the registry is stopping";
  state_->drop("the registry is stopping");
  // Both timers are cancelled so the run loop wakes from whichever wait it is in and sees
  // `stopped`.
  state_->signal.cancel();
  state_->retry.cancel();
}

bool RedisLink::ready() const {
  return state_->ready;
}

asio::awaitable<RedisReply> RedisLink::command(std::vector<std::string> args) {
  const std::shared_ptr<State> state = state_;
  // Error replies are returned to the caller, except those that refuse writes (READONLY,
  // MASTERDOWN, LOADING); for example, READONLY after a failover drops the connection so that the
  // loop reconnects.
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

asio::awaitable<RedisReply> RedisLink::evalScript(std::size_t script, std::vector<std::string> keys,
                                                  std::vector<std::string> args) {
  const std::shared_ptr<State> state = state_;
  if (!state->ready) throw Unavailable("Registry unavailable: " + state->cause);
  // `at` throws std::out_of_range for an index past the loaded hashes.
  std::vector<std::string> call = {"EVALSHA", state->hashes.at(script),
                                   std::to_string(keys.size())};
  call.insert(call.end(), keys.begin(), keys.end());
  call.insert(call.end(), args.begin(), args.end());
  RedisReply reply = co_await command(call);
  // NOSCRIPT means the server's script cache lacks the script, so the same call is sent again as
  // EVAL with the full text; the key count stays at call[2].
  if (reply.kind == RedisReply::Kind::error && reply.text.starts_with("NOSCRIPT")) {
    call[0] = "EVAL";
    call[1] = state->options.scripts.at(script);
    reply = co_await command(call);
  }
  // Only a reply that is not an error is confirmed with WAIT.
  if (reply.kind != RedisReply::Kind::error) {
    auto confirming = confirmWrite();
    co_await std::move(confirming);
  }
  co_return reply;
}

asio::awaitable<void> RedisLink::confirmWrite() {
  const std::shared_ptr<State> state = state_;
  // WAIT N ms returns how many replicas acknowledged the write. Fewer than N drops the connection
  // and throws, even though the master has already applied the write.
  const int replicas = state->address.waitReplicas;
  if (replicas > 0) {
    const std::vector<std::string> wait = {"WAIT", std::to_string(replicas),
                                           std::to_string(state->options.replicaWait.count())};
    const RedisReply confirmed = co_await command(wait);
    if (confirmed.kind != RedisReply::Kind::integer || confirmed.integer < replicas) {
      const std::string why = confirmed.kind == RedisReply::Kind::integer
                                  ? std::to_string(confirmed.integer) + " of the " +
                                        std::to_string(replicas) +
                                        " replicas asked for confirmed the write within " +
                                        millisText(state->options.replicaWait)
                                  : "WAIT refused: " + confirmed.text;
      state->drop(why);
      throw Unavailable("Registry unavailable: " + why);
    }
  }
}

asio::awaitable<RedisReply> RedisLink::transaction(std::vector<std::vector<std::string>> commands,
                                                   const RedisReplySink* sink, bool writes) {
  const std::shared_ptr<State> state = state_;
  if (!state->ready) throw Unavailable("Registry unavailable: " + state->cause);
  // The batch goes out as MULTI … EXEC in one write, so the sink applies to EXEC's reply.
  commands.insert(commands.begin(), {"MULTI"});
  commands.push_back({"EXEC"});
  std::vector<State::Outcome> outcomes = co_await state->sendAll(commands, sink);
  // Any missing reply throws. Other error replies stay inside the EXEC reply for the caller to
  // read.
  for (const auto& outcome : outcomes) {
    if (!outcome.reply) throw Unavailable("Registry unavailable: " + outcome.failure);
    if (outcome.reply->kind == RedisReply::Kind::error && refusesWrites(outcome.reply->text)) {
      const std::string why = "Redis answered " + outcome.reply->text;
      state->drop(why);
      throw Unavailable("Registry unavailable: " + why);
    }
  }
  RedisReply reply = std::move(*outcomes.back().reply);
  // EXEC gives an array when the transaction ran and nil when it was aborted, so only an array is
  // confirmed with WAIT.
  if (writes && reply.kind == RedisReply::Kind::array) {
    auto confirming = confirmWrite();
    co_await std::move(confirming);
  }
  co_return reply;
}

const std::string& RedisLink::scriptText(std::size_t script) const {
  return state_->options.scripts.at(script);
}

const std::string& RedisLink::scriptHash(std::size_t script) const {
  // None before the first connection: a transaction then raises Unavailable with the cause.
  static const std::string none;
  // Before the first connection there are no hashes, so every index gives the empty string.
  return script < state_->hashes.size() ? state_->hashes[script] : none;
}

}  // namespace relay
