#include "net/EventSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>

#include "net/NetErrors.h"
#include "net/TlsContext.h"

namespace envoy {
namespace {

// A BIO over the conversation's socket that sends with MSG_NOSIGNAL: a peer that reset the
// connection must give a send error, never a SIGPIPE that would end the process.
int SocketBioWrite(BIO* bio, const char* data, int length) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n;
  do {
    n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  BIO_clear_retry_flags(bio);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int SocketBioRead(BIO* bio, char* data, int length) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n;
  do {
    n = recv(fd, data, static_cast<size_t>(length), 0);
  } while (n < 0 && errno == EINTR);
  BIO_clear_retry_flags(bio);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long SocketBioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int SocketBioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "envoy socket");
    BIO_meth_set_write(m, SocketBioWrite);
    BIO_meth_set_read(m, SocketBioRead);
    BIO_meth_set_ctrl(m, SocketBioControl);
    BIO_meth_set_create(m, SocketBioCreate);
    return m;
  }();
  return method;
}

bool IsAddressLiteral(const std::string& name) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

EventSocket::EventSocket(uint32_t timeout_ms)
    : timeout_ms_(timeout_ms), minimum_rate_(kMinimumTransferRate) {
  // POSIX sockets need no library start-up; the object is ready at once.
  ready_ = true;
}

EventSocket::~EventSocket() {
  DiscardPendingOutput();
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (tls_session_ != nullptr) SSL_SESSION_free(tls_session_);
}

void EventSocket::StartExchange() {
  exchange_start_ms_ = SteadyMs();
  exchange_start_bytes_ = bytes_moved_;
}

int64_t EventSocket::WaitAllowed() const {
  if (minimum_rate_ == 0) return timeout_ms_;
  const uint64_t moved = bytes_moved_ - exchange_start_bytes_;
  const int64_t earned = static_cast<int64_t>(moved * 1000 / minimum_rate_);
  const int64_t left = exchange_start_ms_ + timeout_ms_ + earned - SteadyMs();
  if (left <= 0) return 0;
  return left < static_cast<int64_t>(timeout_ms_) ? left : timeout_ms_;
}

void EventSocket::DiscardPendingOutput() {
  pending_output_.clear();
  head_offset_ = 0;
}

void EventSocket::SetImplicitTls(bool on, const std::string& server_name) {
  implicit_tls_ = on;
  implicit_server_name_ = on ? server_name : std::string();
}

bool EventSocket::ConnectAndRun(const sockaddr_in& address) {
  return ConnectAndRun(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void EventSocket::FailTls(int32_t error, const std::string& reason) {
  last_error_ = error;
  tls_failed_ = true;
  tls_failure_ = reason;
}

bool EventSocket::BeginTls(const std::string& server_name) {
  std::string reason;
  uint64_t generation = 0;
  SSL_CTX* context = AcquireTlsClientContext(&reason, &generation);
  if (context == nullptr) {
    FailTls(kErrorTlsHandshake, reason);
    return false;
  }
  ERR_clear_error();
  ssl_ = SSL_new(context);
  SSL_CTX_free(context);  // the connection holds its own reference
  BIO* bio = ssl_ != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
  if (bio == nullptr) {
    FailTls(kErrorTlsHandshake, TlsFailureText(nullptr, "out of memory"));
    return false;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket_)));
  SSL_set_bio(ssl_, bio, bio);
  bool named = false;
  if (IsAddressLiteral(server_name)) {
    // An address is checked against the certificate's IP entries; SNI carries names only.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), server_name.c_str()) == 1;
  } else if (!server_name.empty()) {
    named = SSL_set_tlsext_host_name(ssl_, server_name.c_str()) == 1 &&
            SSL_set1_host(ssl_, server_name.c_str()) == 1;
  }
  if (!named) {
    FailTls(kErrorTlsHandshake, "no usable server name <" + server_name + "> to verify");
    return false;
  }
  // Sessions the server offers land in tls_session_; one kept for this very server and trust
  // is offered back, so that the server may skip the full handshake.
  if (tls_session_ != nullptr &&
      (tls_session_name_ != server_name || tls_session_generation_ != generation)) {
    SSL_SESSION_free(tls_session_);
    tls_session_ = nullptr;
  }
  if (tls_session_ != nullptr) SSL_set_session(ssl_, tls_session_);
  tls_session_name_ = server_name;
  tls_session_generation_ = generation;
  SSL_set_app_data(ssl_, &tls_session_);
  SSL_set_connect_state(ssl_);
  tls_phase_ = TlsPhase::kHandshaking;
  return true;
}

EventSocket::HandshakeStep EventSocket::ContinueHandshake() {
  ERR_clear_error();
  errno = 0;
  int result = SSL_do_handshake(ssl_);
  if (result == 1) return HandshakeStep::kDone;
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return HandshakeStep::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return HandshakeStep::kWantWrite;
    case SSL_ERROR_SYSCALL: {
      int saved = errno;
      std::string fallback = saved != 0 ? strerror(saved) : "the server closed the connection";
      FailTls(saved != 0 ? saved : kErrorTlsHandshake, TlsFailureText(ssl_, fallback));
      return HandshakeStep::kFailed;
    }
    case SSL_ERROR_ZERO_RETURN:
      FailTls(kErrorTlsHandshake, "the server closed the connection");
      return HandshakeStep::kFailed;
    default:
      FailTls(kErrorTlsHandshake, TlsFailureText(ssl_, "handshake failed"));
      return HandshakeStep::kFailed;
  }
}

bool EventSocket::StartTls(const std::string& server_name) {
  if (socket_ < 0 || !connected_ || tls_phase_ != TlsPhase::kOff || !pending_output_.empty()) {
    return false;
  }
  return BeginTls(server_name);
}

bool EventSocket::ConnectAndRun(const sockaddr* address, socklen_t length) {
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
  tls_failed_ = false;
  tls_resumed_ = false;
  tls_failure_.clear();
  tls_write_wants_read_ = false;
  tls_read_wants_write_ = false;
  // Output queued by an earlier conversation never reaches this one.
  DiscardPendingOutput();

  if (stop_ != nullptr && stop_->Raised()) {
    last_error_ = kErrorStopped;
    return false;
  }
  socket_ = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (socket_ < 0) {
    last_error_ = errno;
    return false;
  }
  int one = 1;
  setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (connect(socket_, address, length) != 0 && errno != EINPROGRESS) {
    last_error_ = errno;
    close(socket_);
    socket_ = -1;
    return false;
  }

  bytes_moved_ = 0;
  StartExchange();
  using Clock = std::chrono::steady_clock;
  for (;;) {
    pollfd descriptors[2] = {};
    pollfd& descriptor = descriptors[0];
    descriptor.fd = socket_;
    descriptors[1].fd = stop_ != nullptr ? stop_->fd() : -1;  // poll skips a negative fd
    descriptors[1].events = POLLIN;
    bool handshaking = tls_phase_ == TlsPhase::kHandshaking;
    if (handshaking) {
      HandshakeStep step = ContinueHandshake();
      if (step == HandshakeStep::kFailed) return Finish(Ending::kFailure);
      if (step == HandshakeStep::kDone) {
        tls_phase_ = TlsPhase::kOn;
        tls_resumed_ = SSL_session_reused(ssl_) == 1;
        write_armed_ = true;  // a "writable" follows the handshake, as it follows the connect
        read_armed_ = true;
        if (!connected_) {
          connected_ = true;
          if (!OnConnect()) return Finish(Ending::kSuccess);
        } else if (!OnTlsStarted()) {
          return Finish(Ending::kSuccess);
        }
        continue;
      }
      descriptor.events = step == HandshakeStep::kWantRead ? POLLIN : POLLOUT;
    } else if (!connected_) {
      descriptor.events = POLLOUT;
    } else {
      if (read_armed_ || tls_write_wants_read_) descriptor.events |= POLLIN;
      if (write_armed_ || tls_read_wants_write_) descriptor.events |= POLLOUT;
    }

    // Bytes that TLS decrypted already but the handler has not read yet: the socket may never
    // become readable for them, so "readable" is delivered at once. (Only decrypted bytes: the
    // start of a record that has not arrived whole waits for the socket, and for the timeout.)
    bool tls_buffered =
        !handshaking && tls_phase_ == TlsPhase::kOn && read_armed_ && SSL_pending(ssl_) > 0;

    // A read that filled the caller's whole buffer most likely left data waiting: the next
    // readable event is then delivered without a wait (a read that would block changes
    // nothing). Anything else waits, at most the timeout; a signal does not lengthen it.
    if (connected_ && !handshaking && read_armed_ && more_to_read_ && !write_armed_) {
      more_to_read_ = false;
      descriptor.revents = POLLIN;
    } else {
      int64_t allowed = WaitAllowed();
      if (allowed == 0 && !handshaking && connected_ && OnWaitTimeout()) allowed = WaitAllowed();
      if (allowed == 0) {
        // The exchange has used up its budget: the peer is too slow.
        if (handshaking) {
          FailTls(kErrorWaitTimeout, "the server is too slow");
        } else {
          last_error_ = kErrorWaitTimeout;
        }
        return Finish(Ending::kFailure);
      }
      const auto deadline =
          Clock::now() + std::chrono::milliseconds(tls_buffered ? 0 : allowed);
      int ready;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        int wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        ready = poll(descriptors, 2, wait_ms);
        if (ready >= 0 || errno != EINTR) break;
      }
      if (ready < 0) {
        last_error_ = errno;
        return Finish(Ending::kFailure);
      }
      if (descriptors[1].revents != 0) {
        last_error_ = kErrorStopped;
        return Finish(Ending::kFailure);
      }
      if (tls_buffered) {
        descriptor.revents |= POLLIN;
      } else if (ready == 0) {
        if (!handshaking && connected_ && OnWaitTimeout()) continue;
        if (handshaking) {
          FailTls(kErrorWaitTimeout, "no answer from the server within the wait time");
        } else {
          last_error_ = kErrorWaitTimeout;
        }
        return Finish(Ending::kFailure);
      }
    }
    const short seen = descriptor.revents;
    if (handshaking) continue;  // the handshake goes on, or sees the error, on the next pass

    if (!connected_) {
      // Connect completed: the socket's pending error tells how.
      int error = 0;
      socklen_t error_length = sizeof error;
      if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) error = errno;
      if (error != 0) {
        last_error_ = error;
        return Finish(Ending::kFailure);
      }
      if (implicit_tls_) {
        // The conversation counts as established once TLS is.
        if (!BeginTls(implicit_server_name_)) return Finish(Ending::kFailure);
        continue;
      }
      connected_ = true;
      write_armed_ = true;  // the first "writable" follows the connect
      read_armed_ = true;
      if (!OnConnect()) return Finish(Ending::kSuccess);
      continue;
    }

    bool writable =
        ((seen & POLLOUT) && write_armed_) || ((seen & POLLIN) && tls_write_wants_read_);
    if (writable) {
      write_armed_ = false;
      tls_write_wants_read_ = false;
      if (!FlushPendingOutput()) return Finish(Ending::kFailure);
      if (!OnSend()) return Finish(Ending::kSuccess);
      if (tls_phase_ == TlsPhase::kHandshaking) continue;
    }

    // An error or hang-up condition is handed to the receive handler too: its read tells
    // whether the peer closed or reset the connection.
    bool readable = ((seen & (POLLIN | POLLERR | POLLHUP)) && read_armed_) ||
                    ((seen & POLLOUT) && tls_read_wants_write_);
    if (readable) {
      read_armed_ = false;
      tls_read_wants_write_ = false;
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
      socklen_t error_length = sizeof error;
      getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &error_length);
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
  if (ssl_ != nullptr) {
    // A conversation that ended well says so with a close_notify (not waited for); that also
    // keeps its session resumable. After a failure OpenSSL drops the session.
    if (ending == Ending::kSuccess && tls_phase_ == TlsPhase::kOn) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  tls_phase_ = TlsPhase::kOff;
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
  connected_ = false;
  write_armed_ = false;
  read_armed_ = false;
  DiscardPendingOutput();
  ERR_clear_error();
  return ending == Ending::kSuccess;
}

ptrdiff_t EventSocket::SendSome(const char* data, size_t length) {
  size_t sent = 0;
  if (tls_phase_ == TlsPhase::kOn) {
    while (sent < length) {
      ERR_clear_error();
      errno = 0;
      size_t chunk = length - sent < static_cast<size_t>(INT_MAX) ? length - sent : INT_MAX;
      int n = SSL_write(ssl_, data + sent, static_cast<int>(chunk));
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      switch (SSL_get_error(ssl_, n)) {
        case SSL_ERROR_WANT_WRITE:
          write_armed_ = true;
          return static_cast<ptrdiff_t>(sent);
        case SSL_ERROR_WANT_READ:
          tls_write_wants_read_ = true;
          return static_cast<ptrdiff_t>(sent);
        case SSL_ERROR_SYSCALL:
          last_error_ = errno != 0 ? errno : EPIPE;
          return -1;
        default:
          FailTls(kErrorTlsHandshake, TlsFailureText(ssl_, "write failed"));
          return -1;
      }
    }
    return static_cast<ptrdiff_t>(sent);
  }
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
    bytes_moved_ += static_cast<uint64_t>(sent);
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
  if (socket_ < 0 || !connected_ || tls_phase_ == TlsPhase::kHandshaking) {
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
  bytes_moved_ += static_cast<uint64_t>(sent);
  if (static_cast<size_t>(sent) < length) {
    pending_output_.emplace_back(data + sent, length - static_cast<size_t>(sent));
    head_offset_ = 0;
  }
  return true;
}

bool EventSocket::Receive(char* buffer, size_t capacity, ptrdiff_t* count) {
  read_armed_ = true;
  if (tls_phase_ == TlsPhase::kOn) {
    ERR_clear_error();
    errno = 0;
    int want = capacity < static_cast<size_t>(INT_MAX) ? static_cast<int>(capacity) : INT_MAX;
    int n = SSL_read(ssl_, buffer, want);
    if (n > 0) {
      *count = n;
      bytes_moved_ += static_cast<uint64_t>(n);
      more_to_read_ = n == want;
      return true;
    }
    *count = -1;
    switch (SSL_get_error(ssl_, n)) {
      case SSL_ERROR_WANT_READ:
        return true;
      case SSL_ERROR_WANT_WRITE:
        tls_read_wants_write_ = true;
        return true;
      case SSL_ERROR_ZERO_RETURN:
        *count = 0;
        peer_closed_ = true;
        return true;
      case SSL_ERROR_SYSCALL:
        if (errno == 0) {
          *count = 0;  // end of the stream without close_notify: the graceful close
          peer_closed_ = true;
          return true;
        }
        last_error_ = errno;
        break;
      default:
        FailTls(kErrorTlsHandshake, TlsFailureText(ssl_, "read failed"));
        break;
    }
    peer_aborted_ = true;
    return false;
  }
  ssize_t n;
  do {
    n = recv(socket_, buffer, capacity, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    *count = n;
    bytes_moved_ += static_cast<uint64_t>(n);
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
