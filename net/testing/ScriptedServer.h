// ScriptedServer: a scripted TCP peer on 127.0.0.1 for conversation tests.
//
// The server listens on an ephemeral port and, on a thread of its own, accepts connections one
// after another and runs the test's script for each. The script talks through a
// ScriptedConnection: it reads what the client sent (every byte is also kept in the transcript,
// which the test compares with the exact bytes expected), sends replies, pauses, closes or
// resets. The destructor stops the server and joins its thread, also when a test fails.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace envoy::testing {

class ScriptedConnection {
 public:
  ScriptedConnection(int fd, std::string* transcript, std::mutex* mutex)
      : fd_(fd), transcript_(transcript), mutex_(mutex) {}

  // Reads until the received text ends with `terminator` (default CR LF); returns what was
  // read, terminator included, or what arrived before the client closed.
  std::string ReadUntil(const std::string& terminator = "\r\n", int timeout_ms = 5000);
  // Reads exactly `count` bytes (fewer if the client closes first).
  std::string ReadExactly(size_t count, int timeout_ms = 5000);
  // Reads until the client closes its side.
  std::string ReadToClose(int timeout_ms = 5000);
  // false when the client has gone (the rest is not sent).
  bool Send(const std::string& data);
  // Sends `data` one byte at a time with `pause_ms` between bytes.
  void Trickle(const std::string& data, int pause_ms);
  static void Pause(int ms);
  // Graceful close (FIN).
  void Close();
  // Abortive close (RST).
  void Reset();
  int fd() const { return fd_; }

 private:
  bool ReadSome(std::string* into, int timeout_ms);
  int fd_;
  std::string* transcript_;
  std::mutex* mutex_;
};

class ScriptedServer {
 public:
  using Script = std::function<void(ScriptedConnection&)>;

  // Starts listening and serves `connections` connections with `script`.
  explicit ScriptedServer(Script script, int connections = 1);
  ~ScriptedServer();

  int port() const { return port_; }
  sockaddr_in address() const;
  // Everything the client sent so far, over all connections.
  std::string Transcript();
  // Waits until the script of every connection has finished.
  void Join();
  int Accepted() const { return accepted_.load(); }

 private:
  void Serve(int connections);
  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string transcript_;
  std::thread thread_;
};

// A server that never lets the client finish: it sends `greeting`, answers the client's first
// lines with `first`, one each, then every later line with `again`, `most` times at most, until
// the client closes. *answered (when given) counts the `again` replies sent.
ScriptedServer::Script AnswerEveryLine(std::string greeting, std::vector<std::string> first,
                                       std::string again, long most, long* answered = nullptr);

// A port on 127.0.0.1 on which nothing listens (bound and closed again).
int UnusedPort();
sockaddr_in LoopbackAddress(int port);

}  // namespace envoy::testing
