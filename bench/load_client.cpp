// The relay's side of the benchmark table: a keep-alive HTTP/1.1 client that times requests one
// after another, and a start-up timer. Every answer is checked, so a relay that answers wrongly
// fails the run instead of producing a figure.
//
// With LOAD_CLIENT_TOKEN set, every POST carries it as a bearer token.
//
// Usage:
//   load_client register <port> <first> <count> <receiver-port> <path-prefix>
//       registers receivers http://127.0.0.1:<receiver-port><path-prefix><i> for i in
//       [first, first + count); prints "<p50 µs> <p99 µs>" of the request latencies
//   load_client notify <port> <rounds> <body-file> <receivers>
//       posts the notification <rounds> times; each answer must hold <receivers> records, all
//       delivered; prints the median milliseconds per notification
//   load_client health <port> <rounds> <receivers>
//       GET /health <rounds> times; the report must list <receivers> receivers; prints the
//       median milliseconds
//   load_client health-flood <port> <receivers> <connections> <seconds> <receiver-port> <prefix>
//       the relay holds the receivers <prefix>0 … <prefix><receivers - 1> (as `register` made
//       them); <connections> connections ask GET /health without pause while one more registers
//       new receivers <prefix><receivers>, … one after another for <seconds>. Every health answer
//       must be 200, the whole report, and current: it lists at least the registrations answered
//       before it was asked and at most those sent before it came back, in order (its last member
//       is the latest of them). Prints "<addClient p50 µs> <p99 µs> <max µs> <registrations>
//       <health answers> <health median ms>"
//   relay_client probe <port> <interval-ms> <stop-file> [<target> <status>]
//       HEAD /health (or HEAD <target>) on one connection, one every <interval-ms> (less the
//       time the last one took), until <stop-file> exists; every answer must be 200 (or
//       <status>). Prints "<probes> <p50 ms> <p99 ms> <max ms>": how long the relay's event
//       loop kept a client waiting.
//   relay_client free-port
//       prints a loopback TCP port that was free a moment ago
//   relay_client startup <rounds> <log-file> <marker> <binary> [<argument>...]
//       starts the program <rounds> times (with the relay's port set to 0) and stops it once it
//       has printed a line holding <marker>; prints "<median ms from exec to that line> <median
//       idle RSS in KiB>", the RSS taken 100 ms after the line
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) throw std::runtime_error("no samples");
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

struct Answer {
  int status = 0;
  std::string body;
};

class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // `headOnly`: the answer to a HEAD request, whose content-length has no body after it.
  Answer exchange(std::string_view request, bool headOnly = false) {
    while (!request.empty()) {
      const ssize_t n = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      request.remove_prefix(static_cast<std::size_t>(n));
    }
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string head = pending_.substr(0, headEnd);
    Answer answer;
    if (head.size() < 12 || head.compare(0, 9, "HTTP/1.1 ") != 0) {
      throw std::runtime_error("not an HTTP/1.1 answer");
    }
    answer.status = std::atoi(head.c_str() + 9);
    std::string lower(head);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t field = lower.find("\r\ncontent-length:");
    if (field == std::string::npos) throw std::runtime_error("answer without content-length");
    const std::size_t length = headOnly ? 0 : std::strtoul(lower.c_str() + field + 17, nullptr, 10);
    while (pending_.size() < headEnd + 4 + length) fill();
    if (pending_.size() == headEnd + 4 + length) {
      // Nothing after this answer: keep its bytes instead of copying a large body.
      pending_.erase(0, headEnd + 4);
      answer.body = std::move(pending_);
      pending_.clear();
    } else {
      answer.body = pending_.substr(headEnd + 4, length);
      pending_.erase(0, headEnd + 4 + length);
    }
    return answer;
  }

 private:
  void fill() {
    static thread_local char buf[262144];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) throw std::runtime_error("the connection ended before the answer did");
    pending_.append(buf, static_cast<std::size_t>(n));
  }

  int fd_;
  std::string pending_;
};

// "authorization: Bearer <LOAD_CLIENT_TOKEN>" when that variable is set (a relay with tokens on),
// else nothing.
std::string authorizationLine() {
  const char* token = std::getenv("LOAD_CLIENT_TOKEN");
  return token != nullptr && *token != '\0' ? "authorization: Bearer " + std::string(token) + "\r\n"
                                            : std::string();
}

std::string postJson(std::string_view path, std::string_view body) {
  std::string request = "POST ";
  request.append(path).append(" HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n");
  request.append(authorizationLine());
  request.append("content-length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  request.append(body);
  return request;
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

int registerReceivers(int port, long first, long count, int receiverPort, const char* prefix) {
  Connection connection(port);
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  for (long i = first; i < first + count; ++i) {
    const std::string body = R"({"ip":"127.0.0.1","port":")" + std::to_string(receiverPort) +
                             R"(","method":"http","endpoint":")" + prefix + std::to_string(i) +
                             R"("})";
    const std::string request = postJson("/addClient", body);
    const auto start = Clock::now();
    const Answer answer = connection.exchange(request);
    micros.push_back(millisSince(start) * 1000);
    if (answer.status != 200 || answer.body.find(R"("ok":true)") == std::string::npos) {
      throw std::runtime_error("addClient answered " + std::to_string(answer.status) + ": " +
                               answer.body);
    }
  }
  std::printf("%.1f %.1f\n", percentile(micros, 0.5), percentile(micros, 0.99));
  return 0;
}

int notify(int port, int rounds, const char* bodyFile, std::size_t receivers) {
  std::ifstream in(bodyFile, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string request = postJson("/notify", body);
  Connection connection(port);
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    const Answer answer = connection.exchange(request);
    ms.push_back(millisSince(start));
    const std::size_t records = occurrences(answer.body, R"("forwarded_to":)");
    const std::size_t delivered = occurrences(answer.body, R"("ok":true)");
    if (answer.status != 200 || records != receivers || delivered != receivers) {
      throw std::runtime_error("notify answered " + std::to_string(answer.status) + " with " +
                               std::to_string(delivered) + " of " + std::to_string(records) +
                               " records delivered, expected " + std::to_string(receivers));
    }
  }
  std::printf("%.3f\n", percentile(ms, 0.5));
  return 0;
}

int health(int port, int rounds, std::size_t receivers) {
  const std::string request = "GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
  Connection connection(port);
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    const Answer answer = connection.exchange(request);
    ms.push_back(millisSince(start));
    const std::size_t listed = occurrences(answer.body, R"(":")");
    if (answer.status != 200 || listed != receivers) {
      throw std::runtime_error("health answered " + std::to_string(answer.status) + " listing " +
                               std::to_string(listed) + " receivers, expected " +
                               std::to_string(receivers));
    }
  }
  std::printf("%.3f\n", percentile(ms, 0.5));
  return 0;
}

std::string receiverUrl(int receiverPort, const char* prefix, long i) {
  return "http://127.0.0.1:" + std::to_string(receiverPort) + prefix + std::to_string(i);
}

std::string registration(int receiverPort, const char* prefix, long i) {
  return R"({"ip":"127.0.0.1","port":")" + std::to_string(receiverPort) +
         R"(","method":"http","endpoint":")" + prefix + std::to_string(i) + R"("})";
}

struct FloodState {
  std::atomic<long> sent{0};      // registrations sent
  std::atomic<long> answered{0};  // registrations answered
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::string failure;
  std::vector<double> healthMs;

  void fail(std::string text) {
    std::lock_guard lock(mutex);
    if (failure.empty()) failure = std::move(text);
    stop = true;
  }
};

// Asks GET /health without pause and checks that each report is whole and current.
void askHealth(int port, long receivers, int receiverPort, const char* prefix, FloodState& state) {
  static const std::string kRequest = "GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
  static const std::string kStart = R"({"ok":true,"stale_after_minutes":10,"forward_to":{)";
  try {
    Connection connection(port);
    std::vector<double> ms;
    while (!state.stop) {
      const long atLeast = receivers + state.answered.load();
      const auto start = Clock::now();
      const Answer answer = connection.exchange(kRequest);
      ms.push_back(millisSince(start));
      const long atMost = receivers + state.sent.load();
      const auto listed = static_cast<long>(occurrences(answer.body, R"(":")"));
      const std::string last = "\"" + receiverUrl(receiverPort, prefix, listed - 1) + "\":\"";
      const std::size_t lastAt = answer.body.rfind(",\"");
      if (answer.status != 200 || !answer.body.starts_with(kStart) ||
          !answer.body.ends_with("Z\"}}") || listed < atLeast || listed > atMost ||
          lastAt == std::string::npos || answer.body.compare(lastAt + 1, last.size(), last) != 0) {
        state.fail("health answered " + std::to_string(answer.status) + " listing " +
                   std::to_string(listed) + " receivers, expected " + std::to_string(atLeast) +
                   " to " + std::to_string(atMost) + " ending with " + last);
      }
    }
    std::lock_guard lock(state.mutex);
    state.healthMs.insert(state.healthMs.end(), ms.begin(), ms.end());
  } catch (const std::exception& e) {
    state.fail(std::string("health: ") + e.what());
  }
}

int healthFlood(int port, long receivers, int connections, double seconds, int receiverPort,
                const char* prefix) {
  FloodState state;
  std::vector<std::thread> askers;
  for (int c = 0; c < connections; ++c) {
    askers.emplace_back(askHealth, port, receivers, receiverPort, prefix, std::ref(state));
  }
  std::vector<double> micros;
  try {
    Connection connection(port);
    const auto begin = Clock::now();
    for (long i = receivers; !state.stop && millisSince(begin) < seconds * 1000; ++i) {
      const std::string request = postJson("/addClient", registration(receiverPort, prefix, i));
      ++state.sent;
      const auto start = Clock::now();
      const Answer answer = connection.exchange(request);
      micros.push_back(millisSince(start) * 1000);
      ++state.answered;
      if (answer.status != 200 || answer.body.find(R"("ok":true)") == std::string::npos) {
        state.fail("addClient answered " + std::to_string(answer.status) + ": " + answer.body);
      }
    }
  } catch (const std::exception& e) {
    state.fail(std::string("addClient: ") + e.what());
  }
  state.stop = true;
  for (std::thread& t : askers) t.join();
  if (!state.failure.empty()) throw std::runtime_error(state.failure);
  if (connections > 0 && state.healthMs.empty()) throw std::runtime_error("no health answer");
  std::printf("%.1f %.1f %.1f %zu %zu %.3f\n", percentile(micros, 0.5), percentile(micros, 0.99),
              percentile(micros, 1.0), micros.size(), state.healthMs.size(),
              state.healthMs.empty() ? 0.0 : percentile(state.healthMs, 0.5));
  return 0;
}

int probe(int port, int intervalMs, const char* stopFile, std::string_view target = "/health",
          int status = 200) {
  const std::string request =
      "HEAD " + std::string(target) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
  Connection connection(port);
  std::vector<double> ms;
  while (::access(stopFile, F_OK) != 0) {
    const auto start = Clock::now();
    const Answer answer = connection.exchange(request, true);
    const double took = millisSince(start);
    ms.push_back(took);
    if (answer.status != status) {
      throw std::runtime_error("HEAD " + std::string(target) + " answered " +
                               std::to_string(answer.status));
    }
    if (took < intervalMs) {
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(intervalMs - took));
    }
  }
  std::printf("%zu %.2f %.2f %.2f\n", ms.size(), percentile(ms, 0.5), percentile(ms, 0.99),
              percentile(ms, 1.0));
  return 0;
}

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

int startup(int rounds, const char* logFile, std::string_view marker, char** command) {
  std::vector<double> ms;
  std::vector<double> rss;
  for (int r = 0; r < rounds; ++r) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, STDERR_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::setenv("VRX_MESSAGE_PROXY_LISTEN_PORT", "0", 1);
      ::execv(command[0], command);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string seen;
    char buf[4096];
    while (seen.find(marker) == std::string::npos ||
           seen.find('\n', seen.find(marker)) == std::string::npos) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) throw std::runtime_error(std::string(command[0]) + " ended before its line");
      seen.append(buf, static_cast<std::size_t>(n));
    }
    ms.push_back(millisSince(start));
    // Idle: the program has started and waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rss.push_back(static_cast<double>(rssKiB(pid)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    std::ofstream(logFile, std::ios::app) << seen;
  }
  std::printf("%.2f %.0f\n", percentile(ms, 0.5), percentile(rss, 0.5));
  return 0;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  std::printf("%d\n", ntohs(addr.sin_port));
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: load_client register <port> <first> <count> <receiver-port> <prefix>\n"
               "       load_client notify <port> <rounds> <body-file> <receivers>\n"
               "       load_client health <port> <rounds> <receivers>\n"
               "       load_client health-flood <port> <receivers> <connections> <seconds> "
               "<receiver-port> <prefix>\n"
               "       relay_client probe <port> <interval-ms> <stop-file> [<target> <status>]\n"
               "       relay_client free-port\n"
               "       relay_client startup <rounds> <log-file> <marker> <binary> [<arg>...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  try {
    if (args.size() == 6 && args[0] == "register") {
      return registerReceivers(std::atoi(argv[2]), std::atol(argv[3]), std::atol(argv[4]),
                               std::atoi(argv[5]), argv[6]);
    }
    if (args.size() == 5 && args[0] == "notify") {
      return notify(std::atoi(argv[2]), std::atoi(argv[3]), argv[4],
                    std::strtoul(argv[5], nullptr, 10));
    }
    if (args.size() == 4 && args[0] == "health") {
      return health(std::atoi(argv[2]), std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10));
    }
    if (args.size() == 7 && args[0] == "health-flood") {
      return healthFlood(std::atoi(argv[2]), std::atol(argv[3]), std::atoi(argv[4]),
                         std::atof(argv[5]), std::atoi(argv[6]), argv[7]);
    }
    if (args.size() == 4 && args[0] == "probe") {
      return probe(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    }
    if (args.size() == 6 && args[0] == "probe") {
      return probe(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], args[4], std::atoi(argv[6]));
    }
    if (args.size() == 1 && args[0] == "free-port") return freePort();
    if (args.size() >= 5 && args[0] == "startup") {
      return startup(std::atoi(argv[2]), argv[3], argv[4], argv + 5);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_client: %s\n", e.what());
    return 1;
  }
  return usage();
}
