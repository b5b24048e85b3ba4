// Test receivers on loopback: a raw HTTP/1.1 peer whose every move the test scripts, helpers to
// run deliveries on an io_context, and scoped environment variables.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace relay::test {

// One request as it arrived: the raw bytes, split into head and body.
struct ReceivedRequest {
  std::string raw;
  std::string requestLine;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The receiver's side of one accepted connection. Every read gives up after a few seconds, so a
// faulty client fails a test instead of hanging it.
class ReceiverConnection {
 public:
  explicit ReceiverConnection(int fd) : fd_(fd) {}
  ~ReceiverConnection();
  ReceiverConnection(const ReceiverConnection&) = delete;
  ReceiverConnection& operator=(const ReceiverConnection&) = delete;

  // Reads one request: the head, then as many body bytes as content-length says. Nothing when
  // the peer closed or went silent first.
  std::optional<ReceivedRequest> readRequest();
  void send(std::string_view bytes);
  // Closes the connection at once.
  void close();
  // Closes the connection with a reset instead of an orderly end.
  void reset();
  // Waits until the peer closes its side (true), or `limit` passes (false). Data is dropped.
  bool waitForPeerClose(std::chrono::milliseconds limit);
  bool isOpen() const { return fd_ >= 0; }

 private:
  int fd_;
  std::string pending_;
};

// Accepts connections on 127.0.0.1 (a free port) on its own thread and hands them one after
// another to the script. After the script returns, a still open connection is kept until the
// client closes it; whether it did is counted.
class ScriptedReceiver {
 public:
  using Script = std::function<void(ReceiverConnection&)>;

  explicit ScriptedReceiver(Script script);
  ~ScriptedReceiver();
  ScriptedReceiver(const ScriptedReceiver&) = delete;
  ScriptedReceiver& operator=(const ScriptedReceiver&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `pathAndMore`.
  std::string url(std::string_view pathAndMore) const;

  int accepted() const { return accepted_; }
  // Connections whose handling has ended.
  int finished() const { return finished_; }
  // Connections that the client closed after the script was done with them.
  int closedByClient() const { return closedByClient_; }
  // Waits until `count` connections were handled; false when `limit` passed first.
  bool waitFinished(int count, std::chrono::milliseconds limit) const;

 private:
  void run();

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::atomic<int> closedByClient_{0};
  std::thread thread_;
};

// A whole answer: status line, the given header lines, content-length, the body.
std::string answerBytes(int status, const std::vector<std::string>& headerLines,
                        std::string_view body);

// A receiver that answers every request with 200 and a JSON body {}, and counts the requests.
class CountingReceiver {
 public:
  CountingReceiver()
      : server([this](ReceiverConnection& c) {
          while (c.readRequest()) {
            ++received_;
            c.send(answerBytes(200, {"content-type: application/json"}, "{}"));
          }
        }) {}
  int count() const { return received_; }

 private:
  std::atomic<int> received_{0};

 public:
  ScriptedReceiver server;
};

// A one-way gate between the test and a receiver's script.
class Gate {
 public:
  void open();
  // True once the gate is open; false when `limit` passed first.
  bool wait(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Open file descriptors of this process.
int openDescriptors();

}  // namespace relay::test
