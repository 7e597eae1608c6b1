#include "net/EventSocket.h"

#include <errno.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "net/DescriptorWait.h"
#include "net/NetErrors.h"
#include "platform/DescriptorBudget.h"

namespace envoy {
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
  ClosePark();
  DiscardPendingOutput();
}

void EventSocket::StartExchange() {
  exchange_start_ms_ = SteadyMs();
  exchange_start_bytes_ = bytes_moved_;
  exchange_start_received_ = bytes_received_;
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

bool EventSocket::ResolveServerFor(const std::string& host, int port, ServerAddress* address) {
  const int64_t now = SteadyMs();
  if (stop_ == nullptr || !stop_->Raised()) {
    if (now - looked_up_at_ms_ < kLookupReuseMs && host == looked_up_host_ &&
        port == looked_up_port_) {
      *address = looked_up_;
      return true;
    }
  }
  switch (ResolveServerWithin(host, port, stop_, timeout_ms_, address)) {
    case LookupOutcome::kFound:
      looked_up_host_ = host;
      looked_up_port_ = port;
      looked_up_ = *address;
      looked_up_at_ms_ = now;
      return true;
    case LookupOutcome::kNotFound:
      last_error_ = kErrorAddressNotAvailable;
      return false;
    case LookupOutcome::kTimedOut:
      last_error_ = kErrorWaitTimeout;
      return false;
    case LookupOutcome::kStopped:
      last_error_ = kErrorStopped;
      return false;
  }
  return false;
}

bool EventSocket::ConnectAndRun(const sockaddr_in& address) {
  return ConnectAndRun(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void EventSocket::FailTls(int32_t error, const std::string& reason) {
  last_error_ = error;
  tls_failed_ = true;
  tls_failure_ = reason;
}

void EventSocket::TakeTlsFailure() {
  if (!tls_.Failure().empty()) {
    FailTls(tls_.Error(), tls_.Failure());
  } else {
    last_error_ = tls_.Error() != 0 ? tls_.Error() : EPIPE;
  }
}

bool EventSocket::BeginTls(const std::string& server_name) {
  if (!tls_.Begin(socket_, server_name, client_certificate_.get())) {
    TakeTlsFailure();
    return false;
  }
  tls_phase_ = TlsPhase::kHandshaking;
  return true;
}

bool EventSocket::StartTls(const std::string& server_name) {
  if (socket_ < 0 || !connected_ || tls_phase_ != TlsPhase::kOff || !pending_output_.empty()) {
    return false;
  }
  return BeginTls(server_name);
}

bool EventSocket::ConnectAndRun(const sockaddr* address, socklen_t length) {
  if (!BeginConversation() || !OpenSocket(address, length)) return false;
  return RunLoop();
}

bool EventSocket::Resume() {
  if (!parked_) {
    last_error_ = kErrorNotInitialised;
    return false;
  }
  parked_ = false;
  if (stop_ != nullptr && stop_->Raised()) {
    last_error_ = kErrorStopped;
    return Finish(Ending::kFailure);
  }
  // The owner resumes when the socket has shown input (most often): it is read first, without
  // another wait, so that the loop does not park again before reading it. A read that finds
  // nothing changes nothing.
  const Step step = Dispatch(POLLIN);
  if (step == Step::kGoOn) return RunLoop();
  return Finish(step == Step::kSuccess ? Ending::kSuccess : Ending::kFailure);
}

void EventSocket::ClosePark(bool clean) {
  if (!parked_) return;
  parked_ = false;
  parkable_ = false;
  Finish(clean ? Ending::kSuccess : Ending::kFailure);
}

bool EventSocket::RunLoop() {
  for (;;) {
    pollfd descriptor = {};
    Step step = PrepareWait(&descriptor);
    if (step == Step::kGoOn && descriptor.fd < 0) continue;  // the handshake moved on
    const bool handshaking = tls_phase_ == TlsPhase::kHandshaking;
    if (step == Step::kGoOn) step = Wait(&descriptor, handshaking);
    if (step == Step::kGoOn && !handshaking) {
      step = connected_ ? Dispatch(descriptor.revents) : CompleteConnect(descriptor.revents);
    }
    if (step == Step::kPark) {
      parked_ = true;
      return true;
    }
    if (step != Step::kGoOn) return Finish(step == Step::kSuccess ? Ending::kSuccess : Ending::kFailure);
  }
}

bool EventSocket::BeginConversation() {
  if (!ready_) {
    last_error_ = kErrorNotInitialised;
    return false;
  }
  if (connected_ || socket_ >= 0 || parked_) {
    last_error_ = kErrorIsConnected;
    return false;
  }
  connected_ = false;
  last_error_ = 0;
  parkable_ = false;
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
  return true;
}

bool EventSocket::OpenSocket(const sockaddr* address, socklen_t length) {
  socket_ = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (socket_ < 0) {
    last_error_ = errno;
    // The process's open files are used up: said once, for the administrator to raise them.
    if (last_error_ == EMFILE || last_error_ == ENFILE) {
      DescriptorBudget::Global().NoteExhausted(std::string("a socket: ") +
                                               std::strerror(last_error_));
    }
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
  bytes_received_ = 0;
  StartExchange();
  return true;
}

EventSocket::Step EventSocket::PrepareWait(pollfd* descriptor) {
  descriptor->fd = socket_;
  descriptor->events = 0;
  descriptor->revents = 0;
  if (tls_phase_ == TlsPhase::kHandshaking) {
    const uint64_t read_before = tls_.RawBytesRead();
    const uint64_t written_before = tls_.RawBytesWritten();
    TlsStream::Status status = tls_.Handshake();
    // Handshake records count towards the pace.
    const uint64_t read = tls_.RawBytesRead() - read_before;
    bytes_received_ += read;
    if (read > 0) last_received_ms_ = SteadyMs();
    bytes_moved_ += read + tls_.RawBytesWritten() - written_before;
    if (status == TlsStream::Status::kFailed) {
      TakeTlsFailure();
      return Step::kFailure;
    }
    if (status == TlsStream::Status::kDone) {
      tls_phase_ = TlsPhase::kOn;
      tls_resumed_ = tls_.Resumed();
      write_armed_ = true;  // a "writable" follows the handshake, as it follows the connect
      read_armed_ = true;
      if (!connected_) {
        connected_ = true;
        if (!OnConnect()) return Step::kSuccess;
      } else if (!OnTlsStarted()) {
        return Step::kSuccess;
      }
      descriptor->fd = -1;  // nothing to wait for yet: the next pass decides
      return Step::kGoOn;
    }
    descriptor->events = status == TlsStream::Status::kWantRead ? POLLIN : POLLOUT;
  } else if (!connected_) {
    descriptor->events = POLLOUT;
  } else {
    if (read_armed_ || tls_write_wants_read_) descriptor->events |= POLLIN;
    if (write_armed_ || tls_read_wants_write_) descriptor->events |= POLLOUT;
  }
  return Step::kGoOn;
}

EventSocket::Step EventSocket::Wait(pollfd* descriptor, bool handshaking) {
  // A read that filled the caller's whole buffer most likely left data waiting: the next
  // readable event is then delivered without a wait (a read that would block changes
  // nothing).
  if (connected_ && !handshaking && read_armed_ && more_to_read_ && !write_armed_) {
    more_to_read_ = false;
    descriptor->revents = POLLIN;
    return Step::kGoOn;
  }
  // Bytes that TLS decrypted already but the handler has not read yet: the socket may never
  // become readable for them, so "readable" is delivered at once. (Only decrypted bytes: the
  // start of a record that has not arrived whole waits for the socket, and for the timeout.)
  const bool tls_buffered =
      !handshaking && tls_phase_ == TlsPhase::kOn && read_armed_ && tls_.HasBuffered();
  // A wait for input alone is the owner's to make, when the client has said so.
  if (parkable_ && connected_ && !handshaking && !tls_buffered && read_armed_ && !write_armed_ &&
      !tls_write_wants_read_ && !tls_read_wants_write_ && pending_output_.empty()) {
    return Step::kPark;
  }
  int64_t allowed = WaitAllowed();
  if (allowed == 0 && !handshaking && connected_ && OnWaitTimeout()) allowed = WaitAllowed();
  if (allowed == 0) {
    // The exchange has used up its budget: the peer is too slow.
    if (handshaking) {
      FailTls(kErrorWaitTimeout, "the server is too slow");
    } else {
      last_error_ = kErrorWaitTimeout;
    }
    return Step::kFailure;
  }
  // Anything else waits, at most the time allowed; a signal does not lengthen it. Decrypted
  // bytes are delivered at once, after a look at the stop and at what else the socket shows.
  const WaitResult waited = tls_buffered
                                ? LookAtDescriptors(descriptor, 1, stop_)
                                : WaitForDescriptors(descriptor, 1, stop_,
                                                     std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(allowed));
  if (waited == WaitResult::kFailed) {
    last_error_ = errno;
    return Step::kFailure;
  }
  if (waited == WaitResult::kStopped) {
    last_error_ = kErrorStopped;
    return Step::kFailure;
  }
  if (tls_buffered) {
    descriptor->revents |= POLLIN;
  } else if (waited == WaitResult::kDeadline) {
    if (!handshaking && connected_ && OnWaitTimeout()) {
      descriptor->revents = 0;  // the handler answered the quiet; the conversation goes on
      return Step::kGoOn;
    }
    if (handshaking) {
      // A wait cut short by the exchange's budget while the peer was still sending: too slow.
      // A peer silent for most of a period has simply not answered.
      const bool slow = allowed < static_cast<int64_t>(timeout_ms_) &&
                        bytes_received_ > exchange_start_received_ &&
                        SteadyMs() - last_received_ms_ < static_cast<int64_t>(timeout_ms_) / 2;
      FailTls(kErrorWaitTimeout,
              slow ? "the server is too slow" : "no answer from the server within the wait time");
    } else {
      last_error_ = kErrorWaitTimeout;
    }
    return Step::kFailure;
  }
  return Step::kGoOn;
}

EventSocket::Step EventSocket::CompleteConnect(short seen) {
  // A connect that failed shows an error or hang-up besides "writable"; then the socket's
  // pending error tells why. (Asking only then saves a system call per conversation.)
  if (seen & (POLLERR | POLLHUP | POLLNVAL)) {
    int error = 0;
    socklen_t error_length = sizeof error;
    if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) error = errno;
    last_error_ = error != 0 ? error : ECONNREFUSED;
    return Step::kFailure;
  }
  if (implicit_tls_) {
    // The conversation counts as established once TLS is.
    return BeginTls(implicit_server_name_) ? Step::kGoOn : Step::kFailure;
  }
  connected_ = true;
  read_armed_ = true;
  if (!OnConnect()) return Step::kSuccess;
  return FirstWritable();
}

EventSocket::Step EventSocket::FirstWritable() {
  // The socket has just shown that it is writable: the first "writable" follows at once,
  // without another wait.
  write_armed_ = false;
  if (!FlushPendingOutput()) return Step::kFailure;
  return OnSend() ? Step::kGoOn : Step::kSuccess;
}

EventSocket::Step EventSocket::Dispatch(short seen) {
  bool writable =
      ((seen & POLLOUT) && write_armed_) || ((seen & POLLIN) && tls_write_wants_read_);
  if (writable) {
    write_armed_ = false;
    tls_write_wants_read_ = false;
    if (!FlushPendingOutput()) return Step::kFailure;
    if (!OnSend()) return Step::kSuccess;
    if (tls_phase_ == TlsPhase::kHandshaking) return Step::kGoOn;
  }

  // An error or hang-up condition is handed to the receive handler too: its read tells
  // whether the peer closed or reset the connection.
  bool readable = ((seen & (POLLIN | POLLERR | POLLHUP)) && read_armed_) ||
                  ((seen & POLLOUT) && tls_read_wants_write_);
  if (readable) {
    read_armed_ = false;
    tls_read_wants_write_ = false;
    bool go_on = OnReceive();
    if (peer_aborted_) return Step::kFailure;
    if (!go_on) return Step::kSuccess;
    if (peer_closed_) {
      OnClose();
      return Step::kSuccess;
    }
  } else if (seen & (POLLERR | POLLHUP | POLLNVAL)) {
    // Nobody is reading; a broken connection still has to end the wait.
    int error = 0;
    socklen_t error_length = sizeof error;
    getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &error_length);
    if (error != 0 || (seen & POLLNVAL)) {
      last_error_ = error != 0 ? error : EBADF;
      return Step::kFailure;
    }
    if (!write_armed_) {
      // Hung up with nothing to read or write: the graceful close.
      OnClose();
      return Step::kSuccess;
    }
  }
  return Step::kGoOn;
}

bool EventSocket::Finish(Ending ending) {
  // A conversation that ended well says so with a close_notify (not waited for); that also
  // keeps its session resumable.
  tls_.End(ending == Ending::kSuccess && tls_phase_ == TlsPhase::kOn);
  tls_phase_ = TlsPhase::kOff;
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
  connected_ = false;
  write_armed_ = false;
  read_armed_ = false;
  DiscardPendingOutput();
  return ending == Ending::kSuccess;
}

ptrdiff_t EventSocket::SendSome(const char* data, size_t length) {
  if (tls_phase_ == TlsPhase::kOn) {
    size_t written = 0;
    switch (tls_.Write(data, length, &written)) {
      case TlsStream::Status::kDone:
        break;
      case TlsStream::Status::kWantWrite:
        write_armed_ = true;
        break;
      case TlsStream::Status::kWantRead:
        tls_write_wants_read_ = true;
        break;
      default:
        TakeTlsFailure();
        return -1;
    }
    return static_cast<ptrdiff_t>(written);
  }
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
    size_t got = 0;
    *count = -1;
    switch (tls_.Read(buffer, capacity, &got)) {
      case TlsStream::Status::kDone:
        *count = static_cast<ptrdiff_t>(got);
        bytes_moved_ += got;
        bytes_received_ += got;
        more_to_read_ = got == capacity;
        return true;
      case TlsStream::Status::kWantRead:
        return true;
      case TlsStream::Status::kWantWrite:
        tls_read_wants_write_ = true;
        return true;
      case TlsStream::Status::kClosed:
        *count = 0;
        peer_closed_ = true;
        return true;
      default:
        TakeTlsFailure();
        peer_aborted_ = true;
        return false;
    }
  }
  ssize_t n;
  do {
    n = recv(socket_, buffer, capacity, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    *count = n;
    bytes_moved_ += static_cast<uint64_t>(n);
    bytes_received_ += static_cast<uint64_t>(n);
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
