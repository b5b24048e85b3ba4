#include "delivery/delivery.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/lazy_timer.hpp"
#include "core/metrics.hpp"
#include "core/timestamp.hpp"
#include "delivery/curl_loop.hpp"
#include "delivery/delivery_url.hpp"
#include "delivery/easy_handle_pool.hpp"
#include "delivery/exchange.hpp"
#include "delivery/redirect_policy.hpp"
#include "signing/webhook_signature.hpp"

namespace relay {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

void initCurlOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw std::runtime_error("Cannot initialise libcurl");
}

DeliveryResult resultOf(const DeliveryOutcome& outcome) {
  const auto* answer = std::get_if<DeliveryAnswer>(&outcome);
  if (answer == nullptr) return DeliveryResult::kFailed;
  if (answer->status == 508) return DeliveryResult::kLoopRefused;
  return isDelivered(*answer) ? DeliveryResult::kAnswered2xx : DeliveryResult::kAnsweredOther;
}

// How a caller's wait ended: with the transfer, or before it (the transfer then runs on,
// abandoned).
enum class WaitEnd { kTransferEnded, kTimedOut, kCancelled };

// The caller's side of one delivery: its completion handler and its deadline. Whichever comes
// first, the end of the transfer or the deadline, completes the caller; the other finds the
// handler gone. The transfer itself is never touched from here.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter(asio::io_context& io, std::chrono::milliseconds wait,
         std::shared_ptr<RelayMetrics> metrics)
      : io_(io), metrics_(std::move(metrics)), wait_(wait), deadline_(started_ + wait) {}

  template <typename Handler>
  void attach(Handler&& handler) {
    handler_.emplace(std::forward<Handler>(handler));
    // The slot is taken from the type-erased handler: wrapping replaces a cancellation handler
    // installed on the original one.
    auto slot = handler_->get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto me = weak.lock()) {
          me->complete(DeliveryFailure{"DeliveryError: the wait for the delivery was cancelled"},
                       WaitEnd::kCancelled);
        }
      });
    }
    ++metrics_->deliveriesInFlight;
  }

  // Completes the caller, through its executor and never inline; later calls do nothing. The
  // outcome waits here for the caller (takeOutcome), so that the completion carries nothing.
  void complete(DeliveryOutcome&& outcome, WaitEnd end = WaitEnd::kTransferEnded) {
    if (!handler_) return;
    auto handler = std::move(*handler_);
    handler_.reset();
    RelayMetrics& counters = *metrics_;
    --counters.deliveriesInFlight;
    counters.countDelivery(
        end == WaitEnd::kTimedOut ? DeliveryResult::kTimedOut : resultOf(outcome),
        SteadyClock::now() - started_);
    if (end != WaitEnd::kTransferEnded) {
      abandoned_ = true;
      ++counters.abandonedRunning;
      if (onAbandoned_) onAbandoned_();
    }
    outcome_.emplace(std::move(outcome));
    // post() runs the handler on its own associated executor, as an operation must.
    asio::post(io_.get_executor(), std::move(handler));
  }

  // The outcome that complete() left, once the caller was completed.
  DeliveryOutcome takeOutcome() {
    DeliveryOutcome outcome = std::move(*outcome_);
    outcome_.reset();
    return outcome;
  }

  void timeOut() {
    complete(DeliveryFailure{"DeliveryTimeout after " + durationText(wait_) +
                                 ": the delivery did not complete",
                             NoAnswer::timedOut},
             WaitEnd::kTimedOut);
  }

  // Called when the caller stops waiting while the transfer runs on.
  void onAbandoned(std::function<void()> call) { onAbandoned_ = std::move(call); }

  SteadyClock::time_point deadline() const { return deadline_; }
  // The caller has its outcome, or stopped waiting.
  bool completed() const { return !handler_; }
  // The caller stopped waiting while the transfer runs on.
  bool abandoned() const { return abandoned_; }

 private:
  asio::io_context& io_;
  // Shared: a waiter can outlive the client that made it (in a coroutine frame that the
  // io_context destroys later).
  std::shared_ptr<RelayMetrics> metrics_;
  std::chrono::milliseconds wait_;
  SteadyClock::time_point started_ = SteadyClock::now();
  SteadyClock::time_point deadline_;
  bool abandoned_ = false;
  std::function<void()> onAbandoned_;
  std::optional<asio::any_completion_handler<void()>> handler_;
  std::optional<DeliveryOutcome> outcome_;
};

// The deadlines of all waiting callers, on one timer. Every wait is equally long, so deadlines
// come in the order the waits began: the earliest is always the first one still waiting.
// Callers completed otherwise are dropped from the front as they come up, so the timer is
// re-armed only when the first deadline moves earlier, which a sequence of deliveries never
// does.
class WaitDeadlines {
 public:
  explicit WaitDeadlines(asio::io_context& io)
      : timer_(io, kWaitTimerLinger, [this] { settle(); }) {}

  void add(std::shared_ptr<Waiter> waiter) {
    waiters_.push_back(std::move(waiter));
    if (waiters_.size() == 1) timer_.expireAt(waiters_.front()->deadline());
  }

  // Times out the callers whose deadline has passed, drops those completed and sets the timer
  // for the first one left.
  void settle() {
    const auto now = SteadyClock::now();
    while (!waiters_.empty()) {
      Waiter& first = *waiters_.front();
      if (!first.completed() && first.deadline() > now) break;
      if (!first.completed()) first.timeOut();
      waiters_.pop_front();
    }
    if (waiters_.empty()) {
      timer_.clear();
    } else {
      timer_.expireAt(waiters_.front()->deadline());
    }
  }

 private:
  // A caller that starts a delivery soon after the last one ended finds the timer still armed.
  static constexpr std::chrono::milliseconds kWaitTimerLinger{50};

  LazyTimer timer_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The headers of a POST signed now: each hop that sends the body is signed when it starts, with
// the time of its own sending and the delivery's one id. A hop that sends no body (the GET that
// follows a 303) carries no signature: there is nothing of the notification in it to sign.
SignatureHeaders signatureHeaders(const WebhookSigner& signer, const std::string& id,
                                  std::string_view body) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  return SignatureHeaders{id, std::to_string(now), signer.signature(id, now, body)};
}

// One delivery: the chain of exchanges from the POST through the redirects followed.
struct Job {
  Job(std::string receiverUrl, std::shared_ptr<const std::string> body,
      std::shared_ptr<Waiter> waiter, std::string firstUrl, int maxRedirects)
      : receiverUrl(std::move(receiverUrl)),
        body(std::move(body)),
        waiter(std::move(waiter)),
        chain(std::move(firstUrl), maxRedirects) {}

  std::string receiverUrl;  // as the caller gave it, for failure texts of the first hop
  std::shared_ptr<const std::string> body;  // outlives the exchange, which sends it uncopied
  std::shared_ptr<Waiter> waiter;
  RedirectChain chain;
  SteadyClock::time_point started = SteadyClock::now();
  std::optional<Exchange> exchange;  // the hop under way, in place
  // Its place among the abandoned deliveries, oldest first, once abandoned.
  std::optional<std::list<Job*>::iterator> abandonedAt;
  // The notification it belongs to (its shared body); none for a delivery of its own.
  const void* owner = nullptr;
  // Its own place in the client's list of jobs.
  std::list<Job>::iterator at;
  // The webhook-id of a signed delivery: one for its whole chain of hops.
  std::string webhookId;

  // The URL named in failure texts of the current hop.
  const std::string& uri() const { return chain.followed() == 0 ? receiverUrl : chain.current(); }
};

}  // namespace

struct DeliveryClient::Impl {
  Impl(asio::io_context& io, DeliveryLimits limits, DeliverySettings settings,
       std::shared_ptr<RelayMetrics> metrics)
      : io(io),
        limits(limits),
        settings(std::move(settings)),
        metrics(std::move(metrics)),
        waits(io),
        loop(io) {}
  ~Impl();

  void begin(std::shared_ptr<Waiter> waiter, std::string receiverUrl,
             std::shared_ptr<const std::string> body, const void* owner);
  void startHop(Job& job, const DeliveryUrl& target);
  void hopEnded(Job& job, CURLcode code);
  void end(Job& job, DeliveryOutcome&& outcome);
  void abandon(Job& job);
  void endOldestAbandoned();
  bool endOneAbandoned();
  bool endAbandonedOfAnother(const void* owner);
  void endAbandoned(std::list<Job*>::iterator at);

  asio::io_context& io;
  DeliveryLimits limits;
  DeliverySettings settings;
  std::shared_ptr<RelayMetrics> metrics;
  DeliveryUrlChecks urlChecks;
  WaitDeadlines waits;
  EasyHandlePool handles;
  // Each job in its own node, which stays put: one allocation per delivery.
  std::list<Job> jobs;
  std::list<Job*> abandonedJobs;  // oldest first
  // Posted work checks it: the client may be gone when it runs.
  std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);
  CurlLoop loop;  // declared last: destroyed first, so no transfer runs while jobs are freed
};

DeliveryClient::Impl::~Impl() {
  for (Job& job : jobs) {
    if (job.waiter->abandoned()) --metrics->abandonedRunning;
    job.waiter->complete(DeliveryFailure{"DeliveryError: the delivery client was closed"});
  }
}

void DeliveryClient::Impl::begin(std::shared_ptr<Waiter> waiter, std::string receiverUrl,
                                 std::shared_ptr<const std::string> body, const void* owner) {
  if (jobs.size() >= limits.maxInFlight && !(owner != nullptr && endAbandonedOfAnother(owner))) {
    waiter->complete(DeliveryFailure{"DeliveryError: this relay runs at most " +
                                     std::to_string(limits.maxInFlight) + " deliveries at once"});
    return;
  }
  const auto& checked = urlChecks.check(receiverUrl);
  if (auto* problem = std::get_if<UrlProblem>(&checked)) {
    waiter->complete(DeliveryFailure{problem->text});
    return;
  }
  const auto& target = std::get<DeliveryUrl>(checked);
  std::string webhookId;
  if (settings.signer) {
    try {
      webhookId = newWebhookId();
    } catch (const std::exception& e) {
      waiter->complete(
          DeliveryFailure{"DeliveryError: cannot sign the delivery: " + std::string(e.what())});
      return;
    }
  }
  Job& ref = jobs.emplace_back(std::move(receiverUrl), std::move(body), std::move(waiter),
                               target.url, limits.maxRedirects);
  ref.at = std::prev(jobs.end());
  ref.owner = owner;
  ref.webhookId = std::move(webhookId);
  Job* raw = &ref;
  ref.waiter->onAbandoned([this, raw] { abandon(*raw); });
  waits.add(ref.waiter);
  startHop(ref, target);
}

void DeliveryClient::Impl::startHop(Job& job, const DeliveryUrl& target) {
  // Every hop gets what is left of the abandon bound, so the whole chain stays within it.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      job.started + limits.abandonAfter - SteadyClock::now());
  if (left <= std::chrono::milliseconds::zero()) {
    end(job,
        DeliveryFailure{httpFailureText("Operation timed out", job.uri()), NoAnswer::timedOut});
    return;
  }
  if (limits.receiverNetworks) {
    // A literal address is refused before anything connects, through a proxy too.
    const auto& literal = target.hostAddress;
    if (literal && !limits.receiverNetworks->networks.contains(*literal)) {
      end(job,
          DeliveryFailure{socketFailureText(outsideReceiverNetworksText(*literal), job.uri())});
      return;
    }
  }
  ExchangeRequest request;
  request.url = &target.url;
  request.hostHeader = target.hostHeader;
  request.method = job.chain.method();
  request.body = *job.body;
  request.memory = limits.memory;
  request.timeout = left;
  request.maxBodyBytes = limits.maxAnswerBytes;
  request.receiverNetworks = limits.receiverNetworks.get();
  try {
    if (settings.signer && request.method == HopMethod::post) {
      request.signature = signatureHeaders(*settings.signer, job.webhookId, request.body);
    }
    job.exchange.emplace(request, settings, handles);
  } catch (const std::exception& e) {
    end(job, DeliveryFailure{e.what()});
    return;
  }
  Job* raw = &job;
  if (!loop.start(job.exchange->handle(), [this, raw](CURLcode code) { hopEnded(*raw, code); })) {
    end(job, DeliveryFailure{"Cannot start the transfer to " + job.uri()});
  }
}

void DeliveryClient::Impl::hopEnded(Job& job, CURLcode code) {
  auto result = job.exchange->finish(code, job.uri(), handles);
  job.exchange.reset();
  if (auto* failure = std::get_if<DeliveryFailure>(&result)) {
    end(job, std::move(*failure));
    return;
  }
  auto& got = std::get<ExchangeAnswer>(result);
  int status = got.answer.status;
  if (!isRedirect(job.chain.method(), status)) {
    end(job, std::move(got.answer));
    return;
  }
  if (got.location.empty()) {
    if (!got.answer.headers.contains("location")) {
      end(job,
          DeliveryFailure{"Redirect answer " + std::to_string(status) + " has no location header"});
    } else {
      end(job, DeliveryFailure{httpFailureText(
                   "Cannot resolve the redirect location " + got.answer.headers["location"],
                   job.uri())});
    }
    return;
  }
  const auto& checked = urlChecks.check(got.location);
  if (auto* problem = std::get_if<UrlProblem>(&checked)) {
    end(job, DeliveryFailure{problem->text});
    return;
  }
  const auto& target = std::get<DeliveryUrl>(checked);
  if (auto stop = job.chain.follow(target.url)) {
    const std::string& uri = stop->uri == job.chain.current() ? job.uri() : stop->uri;
    end(job, DeliveryFailure{httpFailureText(stop->message, uri)});
    return;
  }
  startHop(job, target);
}

void DeliveryClient::Impl::end(Job& job, DeliveryOutcome&& outcome) {
  if (job.waiter->abandoned()) --metrics->abandonedRunning;
  if (job.abandonedAt) abandonedJobs.erase(*job.abandonedAt);
  job.waiter->complete(std::move(outcome));
  jobs.erase(job.at);
  waits.settle();
}

// Runs while a deadline is settled or a wait cancelled: the oldest abandoned delivery, when
// there are too many, is ended later, outside every curl call and every settling.
void DeliveryClient::Impl::abandon(Job& job) {
  job.abandonedAt = abandonedJobs.insert(abandonedJobs.end(), &job);
  if (abandonedJobs.size() <= limits.maxAbandoned) return;
  asio::post(io, [weak = std::weak_ptr<Impl*>(self)] {
    if (auto impl = weak.lock()) (*impl)->endOldestAbandoned();
  });
}

void DeliveryClient::Impl::endOldestAbandoned() {
  while (abandonedJobs.size() > limits.maxAbandoned) endOneAbandoned();
}

bool DeliveryClient::Impl::endOneAbandoned() {
  if (abandonedJobs.empty()) return false;
  endAbandoned(abandonedJobs.begin());
  return true;
}

// A notification's own abandoned deliveries stay: it cannot make room for itself by ending them.
bool DeliveryClient::Impl::endAbandonedOfAnother(const void* owner) {
  for (auto it = abandonedJobs.begin(); it != abandonedJobs.end(); ++it) {
    if ((*it)->owner != owner) {
      endAbandoned(it);
      return true;
    }
  }
  return false;
}

void DeliveryClient::Impl::endAbandoned(std::list<Job*>::iterator at) {
  Job* job = *at;
  abandonedJobs.erase(at);
  --metrics->abandonedRunning;
  if (job->exchange) loop.stop(job->exchange->handle());
  jobs.erase(job->at);
}

std::size_t DeliveryClient::inFlight() const {
  return impl_->jobs.size();
}

std::size_t DeliveryClient::waitedFor() const {
  return impl_->jobs.size() - impl_->abandonedJobs.size();
}

std::size_t DeliveryClient::abandoned() const {
  return impl_->abandonedJobs.size();
}

bool DeliveryClient::endOldestAbandoned() {
  return impl_->endOneAbandoned();
}

bool DeliveryClient::isOwnConnection(std::string_view address, std::uint16_t port,
                                     std::uint16_t peerPort) const {
  for (const Job& job : impl_->jobs) {
    if (job.exchange && job.exchange->connectedFrom(address, port, peerPort)) return true;
  }
  return false;
}

DeliveryClient::DeliveryClient(asio::io_context& io, DeliveryLimits limits,
                               DeliverySettings settings, std::shared_ptr<RelayMetrics> metrics) {
  initCurlOnce();
  if (!metrics) metrics = std::make_shared<RelayMetrics>();
  impl_ = std::make_unique<Impl>(io, limits, std::move(settings), std::move(metrics));
}

DeliveryClient::~DeliveryClient() = default;

asio::awaitable<DeliveryOutcome> DeliveryClient::deliver(std::string receiverUrl,
                                                         std::string jsonBody) {
  return start(std::move(receiverUrl), std::make_shared<const std::string>(std::move(jsonBody)),
               nullptr);
}

asio::awaitable<DeliveryOutcome> DeliveryClient::deliver(
    std::string receiverUrl, std::shared_ptr<const std::string> jsonBody) {
  const void* owner = jsonBody.get();
  return start(std::move(receiverUrl), std::move(jsonBody), owner);
}

asio::awaitable<DeliveryOutcome> DeliveryClient::start(std::string receiverUrl,
                                                       std::shared_ptr<const std::string> jsonBody,
                                                       const void* owner) {
  Impl* impl = impl_.get();
  auto waiter = std::make_shared<Waiter>(impl->io, impl->limits.wait, impl->metrics);
  auto initiation = [impl, waiter, owner, &receiverUrl, &jsonBody](auto handler) {
    waiter->attach(std::move(handler));
    impl->begin(waiter, std::move(receiverUrl), std::move(jsonBody), owner);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation,
                                                                        asio::use_awaitable);
  co_return waiter->takeOutcome();
}

}  // namespace relay
