/*
 * Drives OpenSSL's client side over the caller's non-blocking socket through a small BIO of its
 * own. Begin must succeed first; Handshake, Read and Write then turn OpenSSL's results into a
 * Status, and the caller waits on the socket and calls again. End frees the connection but leaves
 * session_, the slot that OpenSSL's new-session callback fills, so that a later Begin can offer
 * the session back.
 */
#include "net/TlsStream.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>

#include "net/NetErrors.h"
#include "net/TlsContext.h"

namespace envoy {
namespace {

// A BIO over the conversation's socket that sends with MSG_NOSIGNAL: a peer that reset the
// connection must give a send error, never a SIGPIPE that would end the process.
int SocketBioWrite(BIO* bio, const char* data, int length) {
  // The BIO's data pointer holds the descriptor number itself, so freeing the BIO has nothing to
  // release and leaves the socket open.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n;
  do {
    n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // The retry flag makes SSL_get_error report a wait instead of SSL_ERROR_SYSCALL, so a full send
  // buffer must set it and any other result must leave it cleared.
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

// OpenSSL flushes the BIO during the handshake and takes 0 as a failure. Writes go straight to the
// socket, so a flush has nothing to do but succeed.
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

int ClampToInt(size_t length) {
  return length < static_cast<size_t>(INT_MAX) ? static_cast<int>(length) : INT_MAX;
}

}  // namespace

TlsStream::~TlsStream() {
  End(false);
  if (session_ != nullptr) SSL_SESSION_free(session_);
}

void TlsStream::Fail(int32_t error, const std::string& reason) {
  error_ = error;
  failure_ = reason;
}

bool TlsStream::Begin(int socket, const std::string& server_name,
                      const TlsClientCertificate* certificate) {
  End(false);
  error_ = 0;
  failure_.clear();
  std::string reason;
  uint64_t generation = 0;
  SSL_CTX* context = AcquireTlsClientContext(&reason, &generation);
  if (context == nullptr) {
    Fail(kErrorTlsHandshake, reason);
    return false;
  }
  ERR_clear_error();
  ssl_ = SSL_new(context);
  SSL_CTX_free(context);  // the connection holds its own reference
  BIO* bio = ssl_ != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
  if (bio == nullptr) {
    // The reason is taken before End, which empties the error queue.
    Fail(kErrorTlsHandshake, TlsFailureText(nullptr, "out of memory"));
    End(false);
    return false;
  }
  if (std::string why; certificate != nullptr && !certificate->Use(ssl_, &why)) {
    // SSL_set_bio has not yet given the BIO to ssl_, so End would not free it.
    BIO_free(bio);
    Fail(kErrorTlsHandshake, why);
    End(false);
    return false;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
  SSL_set_bio(ssl_, bio, bio);
  // Stays false for an empty name or when a setter fails, so no handshake starts without a name to
  // verify.
  bool named = false;
  if (IsAddressLiteral(server_name)) {
    // An address is checked against the certificate's IP entries; SNI carries names only.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), server_name.c_str()) == 1;
  } else if (!server_name.empty()) {
    named = SSL_set_tlsext_host_name(ssl_, server_name.c_str()) == 1 &&
            SSL_set1_host(ssl_, server_name.c_str()) == 1;
  }
  if (!named) {
    Fail(kErrorTlsHandshake, "no usable server name <" + server_name + "> to verify");
    End(false);
    return false;
  }
  // Sessions the server offers land in session_; one kept for this very server and trust is
  // offered back, so that the server may skip the full handshake.
  if (session_ != nullptr && (session_name_ != server_name || session_generation_ != generation ||
                              session_certificate_ != certificate)) {
    SSL_SESSION_free(session_);
    session_ = nullptr;
  }
  if (session_ != nullptr) SSL_set_session(ssl_, session_);
  session_name_ = server_name;
  session_generation_ = generation;
  session_certificate_ = certificate;
  // The callback frees and replaces session_ through this pointer, with TLS 1.3 even after the
  // handshake, during Read. The name, generation and certificate stored above must therefore
  // already be those of this connection.
  SSL_set_app_data(ssl_, &session_);
  SSL_set_connect_state(ssl_);
  return true;
}

TlsStream::Status TlsStream::Handshake() {
  // SSL_get_error also looks at the thread's error queue, so a leftover entry would turn a plain
  // wait into a failure. With errno zeroed too, SSL_ERROR_SYSCALL and errno 0 mean that the stream
  // ended without a socket error.
  ERR_clear_error();
  errno = 0;
  int result = SSL_do_handshake(ssl_);
  if (result == 1) return Status::kDone;
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Status::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Status::kWantWrite;
    case SSL_ERROR_SYSCALL: {
      int saved = errno;
      std::string fallback = saved != 0 ? strerror(saved) : "the server closed the connection";
      Fail(saved != 0 ? saved : kErrorTlsHandshake, TlsFailureText(ssl_, fallback));
      return Status::kFailed;
    }
    case SSL_ERROR_ZERO_RETURN:
      Fail(kErrorTlsHandshake, "the server closed the connection");
      return Status::kFailed;
    default:
      Fail(kErrorTlsHandshake, TlsFailureText(ssl_, "handshake failed"));
      return Status::kFailed;
  }
}

TlsStream::Status TlsStream::Read(char* buffer, size_t capacity, size_t* count) {
  *count = 0;
  ERR_clear_error();
  errno = 0;
  int n = SSL_read(ssl_, buffer, ClampToInt(capacity));
  if (n > 0) {
    *count = static_cast<size_t>(n);
    return Status::kDone;
  }
  switch (SSL_get_error(ssl_, n)) {
    case SSL_ERROR_WANT_READ:
      return Status::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Status::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Status::kClosed;
    case SSL_ERROR_SYSCALL:
      // The end of the stream without close_notify: the graceful close.
      if (errno == 0) return Status::kClosed;
      error_ = errno;
      return Status::kFailed;
    default:
      Fail(kErrorTlsHandshake, TlsFailureText(ssl_, "read failed"));
      return Status::kFailed;
  }
}

TlsStream::Status TlsStream::Write(const char* data, size_t length, size_t* written) {
  *written = 0;
  // With partial writes enabled, one SSL_write returns after a record of at most 16384 bytes:
  // 40000 bytes go as 16384, 16384 and 7232. If the second would block, *written is 16384 and the
  // caller must go on from that byte with the same data.
  while (*written < length) {
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(ssl_, data + *written, ClampToInt(length - *written));
    if (n > 0) {
      *written += static_cast<size_t>(n);
      continue;
    }
    switch (SSL_get_error(ssl_, n)) {
      case SSL_ERROR_WANT_WRITE:
        return Status::kWantWrite;
      case SSL_ERROR_WANT_READ:
        return Status::kWantRead;
      case SSL_ERROR_SYSCALL:
        error_ = errno != 0 ? errno : EPIPE;
        return Status::kFailed;
      default:
        Fail(kErrorTlsHandshake, TlsFailureText(ssl_, "write failed"));
        return Status::kFailed;
    }
  }
  return Status::kDone;
}

// These bytes have already left the socket, so poll does not report them; a caller has to ask here
// before it waits for input.
bool TlsStream::HasBuffered() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

// The counters live in the BIO and go with it: after End this gives 0, so take the totals before.
uint64_t TlsStream::RawBytesRead() const {
  BIO* bio = ssl_ != nullptr ? SSL_get_rbio(ssl_) : nullptr;
  return bio != nullptr ? BIO_number_read(bio) : 0;
}

uint64_t TlsStream::RawBytesWritten() const {
  BIO* bio = ssl_ != nullptr ? SSL_get_wbio(ssl_) : nullptr;
  return bio != nullptr ? BIO_number_written(bio) : 0;
}

bool TlsStream::Resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

// session_ holds its own reference and survives SSL_free. Clearing ssl_ makes a second End do
// nothing.
void TlsStream::End(bool clean) {
  if (ssl_ == nullptr) return;
  // After a failure OpenSSL drops the session.
  if (clean) SSL_shutdown(ssl_);
  SSL_free(ssl_);
  ssl_ = nullptr;
  ERR_clear_error();
}

}  // namespace envoy
