#include "net/EventSocket.h"

#include <errno.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "net/NetErrors.h"

namespace envoy {

EventSocket::EventSocket(uint32_t timeout_ms) : timeout_ms_(timeout_ms) {
  // POSIX sockets need no library start-up; the object is ready at once.
  ready_ = true;
}

EventSocket::~EventSocket() { DiscardPendingOutput(); }

void EventSocket::DiscardPendingOutput() {
  pending_output_.clear();
  head_offset_ = 0;
}

bool EventSocket::ConnectAndRun(const sockaddr_in& address) {
  if (!ready_) {
    last_error_ = kErrorNotInitialised;
    return false;
  }
  if (connected_ || socket_ >= 0) {
    last_error_ = kErrorIsConnected;
    return false;
  }
  connected_ = false;
  last_error_ = 0;
  write_armed_ = false;
  read_armed_ = false;
  peer_closed_ = false;
  peer_aborted_ = false;
  more_to_read_ = false;
  // Output queued by an earlier conversation never reaches this one.
  DiscardPendingOutput();

  socket_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (socket_ < 0) {
    last_error_ = errno;
    return false;
  }
  int one = 1;
  setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    last_error_ = errno;
    close(socket_);
    socket_ = -1;
    return false;
  }

  using Clock = std::chrono::steady_clock;
  for (;;) {
    pollfd descriptor{};
    descriptor.fd = socket_;
    if (!connected_) {
      descriptor.events = POLLOUT;
    } else {
      if (read_armed_) descriptor.events |= POLLIN;
      if (write_armed_) descriptor.events |= POLLOUT;
    }

    // A read that filled the caller's whole buffer most likely left data waiting: the next
    // readable event is then delivered without a wait (a read that would block changes
    // nothing). Anything else waits, at most the timeout; a signal does not lengthen it.
    if (connected_ && read_armed_ && more_to_read_ && !write_armed_) {
      more_to_read_ = false;
      descriptor.revents = POLLIN;
    } else {
      const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
      int ready;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        int wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        ready = poll(&descriptor, 1, wait_ms);
        if (ready >= 0 || errno != EINTR) break;
      }
      if (ready < 0) {
        last_error_ = errno;
        return Finish(Ending::kFailure);
      }
      if (ready == 0) {
        last_error_ = kErrorWaitTimeout;
        return Finish(Ending::kFailure);
      }
    }
    const short seen = descriptor.revents;

    if (!connected_) {
      // Connect completed: the socket's pending error tells how.
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) {
        last_error_ = error;
        return Finish(Ending::kFailure);
      }
      connected_ = true;
      write_armed_ = true;  // the first "writable" follows the connect
      read_armed_ = true;
      if (!OnConnect()) return Finish(Ending::kSuccess);
      continue;
    }

    if ((seen & POLLOUT) && write_armed_) {
      write_armed_ = false;
      if (!FlushPendingOutput()) return Finish(Ending::kFailure);
      if (!OnSend()) return Finish(Ending::kSuccess);
    }

    // An error or hang-up condition is handed to the receive handler too: its read tells
    // whether the peer closed or reset the connection.
    if ((seen & (POLLIN | POLLERR | POLLHUP)) && read_armed_) {
      read_armed_ = false;
      bool go_on = OnReceive();
      if (peer_aborted_) return Finish(Ending::kFailure);
      if (!go_on) return Finish(Ending::kSuccess);
      if (peer_closed_) {
        OnClose();
        return Finish(Ending::kSuccess);
      }
    } else if (seen & (POLLERR | POLLHUP | POLLNVAL)) {
      // Nobody is reading; a broken connection still has to end the wait.
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0 || (seen & POLLNVAL)) {
        last_error_ = error != 0 ? error : EBADF;
        return Finish(Ending::kFailure);
      }
      if (!write_armed_) {
        // Hung up with nothing to read or write: the graceful close.
        OnClose();
        return Finish(Ending::kSuccess);
      }
    }
  }
}

bool EventSocket::Finish(Ending ending) {
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
  connected_ = false;
  write_armed_ = false;
  read_armed_ = false;
  DiscardPendingOutput();
  return ending == Ending::kSuccess;
}

ptrdiff_t EventSocket::SendSome(const char* data, size_t length) {
  size_t sent = 0;
  while (sent < length) {
    ssize_t n = send(socket_, data + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      write_armed_ = true;  // "writable" again once the socket drains
      break;
    }
    last_error_ = n < 0 ? errno : EPIPE;
    return -1;
  }
  return static_cast<ptrdiff_t>(sent);
}

bool EventSocket::FlushPendingOutput() {
  while (!pending_output_.empty()) {
    const std::string& head = pending_output_.front();
    size_t left = head.size() - head_offset_;
    ptrdiff_t sent = SendSome(head.data() + head_offset_, left);
    if (sent < 0) return false;
    if (static_cast<size_t>(sent) < left) {
      head_offset_ += static_cast<size_t>(sent);
      return true;  // the next "writable" goes on from here
    }
    pending_output_.pop_front();
    head_offset_ = 0;
  }
  return true;
}

bool EventSocket::Send(const char* data, size_t length) {
  if (socket_ < 0 || !connected_) {
    last_error_ = ENOTCONN;
    return false;
  }
  if (length == 0) return true;
  if (!pending_output_.empty()) {
    // Output never overtakes queued output.
    pending_output_.emplace_back(data, length);
    return true;
  }
  ptrdiff_t sent = SendSome(data, length);
  if (sent < 0) return false;
  if (static_cast<size_t>(sent) < length) {
    pending_output_.emplace_back(data + sent, length - static_cast<size_t>(sent));
    head_offset_ = 0;
  }
  return true;
}

bool EventSocket::Receive(char* buffer, size_t capacity, ptrdiff_t* count) {
  read_armed_ = true;
  ssize_t n;
  do {
    n = recv(socket_, buffer, capacity, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    *count = n;
    more_to_read_ = n > 0 && static_cast<size_t>(n) == capacity;
    if (n == 0) peer_closed_ = true;
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    *count = -1;
    return true;
  }
  last_error_ = errno;
  peer_aborted_ = true;
  *count = -1;
  return false;
}

}  // namespace envoy
