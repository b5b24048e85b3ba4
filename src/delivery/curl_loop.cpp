#include "delivery/curl_loop.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/lazy_timer.hpp"

namespace relay {

namespace asio = boost::asio;

namespace {

// How long curl's timer stays armed after curl cleared it: a delivery that starts meanwhile
// needs no arming of its own.
constexpr std::chrono::milliseconds kTimerLinger{50};

// One socket of curl's, watched by the reactor through a descriptor that never owns it: curl
// closes its sockets itself, and tells first (CURL_POLL_REMOVE comes before the close, the
// resolver's socket pair included), which is when the descriptor releases the socket (the
// reactor forgets it) without closing it. The Redis link watches hiredis's socket the same way
// (registry/redis/redis_link.cpp). A descriptor owning a dup() of each socket would work too,
// at a cost: two descriptors per delivery under the open-files limit instead of one, two more
// system calls per delivery (the dup and its close), and one more way to fail (no descriptor
// left for the dup) exactly when descriptors run short.
struct Watch {
  Watch(asio::io_context& io, curl_socket_t s) : descriptor(io), socket(s) {}
  ~Watch() { release(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  // Its pending waits end with operation_aborted; the socket stays open, for curl to close.
  void release() {
    active = false;
    if (descriptor.is_open()) descriptor.release();
  }
  asio::posix::stream_descriptor descriptor;
  curl_socket_t socket;
  int what = 0;  // CURL_POLL_IN / CURL_POLL_OUT / CURL_POLL_INOUT
  bool reading = false;
  bool writing = false;
  bool active = true;
};

}  // namespace

struct CurlLoop::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& io)
      : io(io), timer(io, kTimerLinger, [this] { act(CURL_SOCKET_TIMEOUT, 0); }) {}
  ~Impl();

  void init();
  static int onSocket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int onTimer(CURLM* multi, long timeoutMs, void* userp);
  void watch(curl_socket_t s, int what);
  void forget(curl_socket_t s);
  void arm(const std::shared_ptr<Watch>& w);
  void act(curl_socket_t s, int events);

  asio::io_context& io;
  CURLM* multi = nullptr;
  LazyTimer timer;
  // By socket number: numbers are small and reused at once, so the table stays as long as the
  // most sockets curl held at one time.
  std::vector<std::shared_ptr<Watch>> watches;
  std::unordered_map<CURL*, Done> transfers;
  std::vector<std::pair<CURL*, CURLcode>> spareEnded;  // room for act()'s list of ended transfers
};

void CurlLoop::Impl::init() {
  multi = curl_multi_init();
  if (!multi) throw std::bad_alloc();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
}

CurlLoop::Impl::~Impl() {
  // Removing a running transfer closes its connection; curl may call back into onSocket and
  // onTimer meanwhile, which is why the maps are still alive here.
  for (auto& [easy, done] : transfers) curl_multi_remove_handle(multi, easy);
  transfers.clear();
  curl_multi_cleanup(multi);
  for (auto& w : watches) {
    if (w) w->release();
  }
  watches.clear();
}

int CurlLoop::Impl::onSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<Impl*>(userp);
  if (what == CURL_POLL_REMOVE) {
    self->forget(s);
  } else {
    try {
      self->watch(s, what);
    } catch (const std::exception&) {
      return -1;
    }
  }
  return 0;
}

int CurlLoop::Impl::onTimer(CURLM*, long timeoutMs, void* userp) {
  auto* self = static_cast<Impl*>(userp);
  if (timeoutMs < 0) {
    self->timer.clear();
    return 0;
  }
  // curl must not be re-entered from its callback, so even a zero time-out waits for the loop:
  // posted, as a timer would cost two system calls (arm, then re-arm for the next timer) on
  // every delivery. The pending deadline, if any, is replaced.
  if (timeoutMs == 0) {
    self->timer.clear();
    asio::post(self->io, [weak = self->weak_from_this()] {
      if (auto me = weak.lock()) me->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  self->timer.expireAt(LazyTimer::Clock::now() + std::chrono::milliseconds(timeoutMs));
  return 0;
}

void CurlLoop::Impl::watch(curl_socket_t s, int what) {
  if (s < 0) throw std::invalid_argument("no socket");
  const auto at = static_cast<std::size_t>(s);
  if (at >= watches.size()) watches.resize(at + 1);
  auto& w = watches[at];
  if (!w) {
    auto fresh = std::make_shared<Watch>(io, s);
    boost::system::error_code ec;
    fresh->descriptor.assign(s, ec);
    if (ec) throw boost::system::system_error(ec);
    w = std::move(fresh);
  }
  w->what = what;
  arm(w);
}

void CurlLoop::Impl::forget(curl_socket_t s) {
  if (s < 0 || static_cast<std::size_t>(s) >= watches.size()) return;
  auto& w = watches[static_cast<std::size_t>(s)];
  if (!w) return;
  w->release();
  w.reset();
}

void CurlLoop::Impl::arm(const std::shared_ptr<Watch>& w) {
  auto waitFor = [this, &w](asio::posix::descriptor_base::wait_type type, bool Watch::*pending,
                            int event) {
    (*w).*pending = true;
    w->descriptor.async_wait(
        type, [weak = weak_from_this(), w, pending, event](boost::system::error_code ec) {
          (*w).*pending = false;
          if (ec == asio::error::operation_aborted || !w->active) return;
          auto me = weak.lock();
          if (!me) return;
          me->act(w->socket, ec ? CURL_CSELECT_ERR : event);
          if (w->active) me->arm(w);
        });
  };
  if ((w->what & CURL_POLL_IN) && !w->reading) {
    waitFor(asio::posix::descriptor_base::wait_read, &Watch::reading, CURL_CSELECT_IN);
  }
  if ((w->what & CURL_POLL_OUT) && !w->writing) {
    waitFor(asio::posix::descriptor_base::wait_write, &Watch::writing, CURL_CSELECT_OUT);
  }
}

void CurlLoop::Impl::act(curl_socket_t s, int events) {
  auto keepAlive = shared_from_this();
  int stillRunning = 0;
  curl_multi_socket_action(multi, s, events, &stillRunning);

  // Ended transfers are removed only now that curl_multi_socket_action has returned; the result
  // is copied first because removing the handle frees the message. The list is this call's own
  // (a Done may start transfers that end in a later call), its room kept from call to call.
  std::vector<std::pair<CURL*, CURLcode>> ended = std::move(spareEnded);
  ended.clear();
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) ended.emplace_back(msg->easy_handle, msg->data.result);
  }
  for (auto [easy, result] : ended) {
    curl_multi_remove_handle(multi, easy);
    auto it = transfers.find(easy);
    if (it == transfers.end()) continue;
    Done done = std::move(it->second);
    transfers.erase(it);
    done(result);
  }
  if (ended.capacity() > spareEnded.capacity()) spareEnded = std::move(ended);
}

CurlLoop::CurlLoop(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {
  impl_->init();
}

CurlLoop::~CurlLoop() = default;

bool CurlLoop::start(CURL* easy, Done done) {
  auto [it, inserted] = impl_->transfers.emplace(easy, std::move(done));
  if (!inserted) return false;
  if (curl_multi_add_handle(impl_->multi, easy) != CURLM_OK) {
    impl_->transfers.erase(it);
    return false;
  }
  return true;
}

void CurlLoop::stop(CURL* easy) {
  if (impl_->transfers.erase(easy) == 0) return;
  curl_multi_remove_handle(impl_->multi, easy);
}

std::size_t CurlLoop::running() const {
  return impl_->transfers.size();
}

}  // namespace relay
