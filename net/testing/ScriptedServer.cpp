/*
 * Runs a scripted TCP peer on loopback, so that a test can hold a byte-exact conversation with
 * client code. The constructor binds and listens, then starts a thread that accepts one client at
 * a time, wraps it in a connection object, hands it to the script and closes it afterwards. Each
 * read made by the script also appends to one transcript shared by all connections and guarded by
 * the server's mutex. The destructor raises an atomic flag, joins the thread and only then closes
 * the listener.
 */
#include "net/testing/ScriptedServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace envoy::testing {

// Timeout, end of stream and error all give false, so callers cannot tell them apart. The lock
// covers only the transcript; `into` belongs to the calling script.
bool ScriptedConnection::ReadSome(std::string* into, int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char buffer[65536];
  ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  into->append(buffer, static_cast<size_t>(n));
  std::lock_guard<std::mutex> lock(*mutex_);
  transcript_->append(buffer, static_cast<size_t>(n));
  return true;
}

std::string ScriptedConnection::ReadUntil(const std::string& terminator, int timeout_ms) {
  // One byte at a time, so that nothing after the terminator is taken from the socket.
  std::string text;
  pollfd p{fd_, POLLIN, 0};
  // The size test must come first: with "\r\n" and one byte read, 1 - 2 would wrap to a huge
  // position.
  while (text.size() < terminator.size() ||
         text.compare(text.size() - terminator.size(), terminator.size(), terminator) != 0) {
    // The timeout starts afresh for each byte, so it bounds the silence between bytes and not the
    // whole read.
    if (poll(&p, 1, timeout_ms) <= 0) break;
    char c;
    if (recv(fd_, &c, 1, 0) != 1) break;
    text.push_back(c);
    // Taken after recv and released at the end of each turn, so Transcript() never waits on a slow
    // client.
    std::lock_guard<std::mutex> lock(*mutex_);
    transcript_->push_back(c);
  }
  return text;
}

std::string ScriptedConnection::ReadExactly(size_t count, int timeout_ms) {
  std::string text;
  pollfd p{fd_, POLLIN, 0};
  std::string chunk(65536, '\0');
  while (text.size() < count) {
    if (poll(&p, 1, timeout_ms) <= 0) break;
    // Capped so that bytes beyond `count` stay in the socket for the next read: for 100000, at
    // most 65536 are asked for first, and 34464 once those have arrived.
    size_t want = std::min(chunk.size(), count - text.size());
    ssize_t n = recv(fd_, chunk.data(), want, 0);
    if (n <= 0) break;
    text.append(chunk.data(), static_cast<size_t>(n));
    std::lock_guard<std::mutex> lock(*mutex_);
    transcript_->append(chunk.data(), static_cast<size_t>(n));
  }
  return text;
}

std::string ScriptedConnection::ReadToClose(int timeout_ms) {
  std::string text;
  while (ReadSome(&text, timeout_ms)) {
  }
  return text;
}

bool ScriptedConnection::Send(const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client
    // into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void ScriptedConnection::Trickle(const std::string& data, int pause_ms) {
  for (char c : data) {
    // The pause precedes every byte, the first included: 5 bytes at 20 ms take at least 100 ms.
    Pause(pause_ms);
    Send(std::string(1, c));
  }
}

void ScriptedConnection::Pause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void ScriptedConnection::Close() {
  if (fd_ < 0) return;
  // Only the sending side is shut, so the client sees the end of the stream while its own bytes
  // can still be drained.
  shutdown(fd_, SHUT_WR);
  // Wait for the client's close so that a late byte from it causes no reset.
  char buffer[4096];
  pollfd p{fd_, POLLIN, 0};
  while (poll(&p, 1, 2000) > 0 && recv(fd_, buffer, sizeof buffer, 0) > 0) {
  }
  close(fd_);
  fd_ = -1;
}

void ScriptedConnection::Reset() {
  if (fd_ < 0) return;
  // Linger switched on with zero seconds makes close drop the connection with a reset instead of a
  // FIN.
  linger option{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  close(fd_);
  // Marks the descriptor as gone, which makes the Close() that Serve calls after the script do
  // nothing.
  fd_ = -1;
}

ScriptedServer::ScriptedServer(Script script, int connections) : script_(std::move(script)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = LoopbackAddress(0);
  bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener_, 16);
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last: the socket already listens and port_ is set, so a client may connect as soon as
  // the constructor returns.
  thread_ = std::thread([this, connections] { Serve(connections); });
}

void ScriptedServer::Serve(int connections) {
  for (int i = 0; i < connections && !stopping_; ++i) {
    pollfd p{listener_, POLLIN, 0};
    int ready = 0;
    // Waits in 50 ms slices so that a raised stopping_ is noticed even when no client comes. A
    // script already running is not interrupted.
    while (!stopping_ && (ready = poll(&p, 1, 50)) == 0) {
    }
    if (stopping_ || ready < 0) break;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    ++accepted_;
    ScriptedConnection connection(fd, &transcript_, &mutex_);
    script_(connection);
    connection.Close();
  }
}

void ScriptedServer::Join() {
  // The joinable test lets a test call Join() itself and the destructor call it again.
  if (thread_.joinable()) thread_.join();
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  Join();
  if (listener_ >= 0) close(listener_);
}

sockaddr_in ScriptedServer::address() const { return LoopbackAddress(port_); }

std::string ScriptedServer::Transcript() {
  std::lock_guard<std::mutex> lock(mutex_);
  return transcript_;
}

ScriptedServer::Script AnswerEveryLine(std::string greeting, std::vector<std::string> first,
                                       std::string again, long most, long* answered) {
  // Everything is captured by copy, as the script runs after this function has returned.
  // `answered` is copied as a pointer, so its target must outlive the serving thread and is best
  // read after Join().
  return [=](ScriptedConnection& c) {
    if (answered != nullptr) *answered = 0;
    c.Send(greeting);
    for (const std::string& reply : first) {
      if (c.ReadUntil("\r\n").empty()) return;
      c.Send(reply);
    }
    for (long i = 0; i < most; ++i) {
      // `most` limits the `again` replies alone: two entries in `first` and a `most` of 3 answer
      // at most five lines.
      if (c.ReadUntil("\r\n").empty() || !c.Send(again)) return;
      if (answered != nullptr) ++*answered;
    }
  };
}

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(0);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace envoy::testing
