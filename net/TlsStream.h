// TlsStream: the TLS client side of one connection, over a non-blocking socket it does not own.
//
// EventSocket holds one TlsStream per object. Begin sets up a verified client connection on the
// conversation's socket (the server name is checked against the certificate, SNI is sent for
// names; see TlsContext.h) and offers back the session kept from the last connection to the
// same server name, when there is one. Handshake, Read and Write never block: they say what the
// socket must become (readable or writable) before they can go on, and the caller waits for it.
// Bytes go through a socket BIO that sends with MSG_NOSIGNAL, so a peer that reset the
// connection gives an error, never SIGPIPE.
//
// A failure leaves Error() (an errno value or kErrorTlsHandshake) and Failure() (OpenSSL's
// reason, or a text of this layer) set until the next Begin.
//
// Threads: none of its own; used by the one thread that runs the conversation.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace envoy {

class TlsClientCertificate;

class TlsStream {
 public:
  // What an operation needs before it can go on, or how it ended.
  enum class Status { kDone, kWantRead, kWantWrite, kClosed, kFailed };

  TlsStream() = default;
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Sets up the client side on `socket` for `server_name` (a host name, or an IPv4/IPv6
  // address without brackets), presenting `certificate` (may be null; not owned, must outlive
  // the connection) when the server asks for one. false: Error() and Failure() tell why;
  // nothing is held.
  bool Begin(int socket, const std::string& server_name,
             const TlsClientCertificate* certificate = nullptr);
  // Goes on with the handshake: kDone, kWantRead, kWantWrite or kFailed.
  Status Handshake();
  // Reads at most `capacity` bytes: kDone with *count >= 1, kWantRead / kWantWrite (nothing
  // read), kClosed (the peer ended the stream, with or without close_notify), kFailed.
  Status Read(char* buffer, size_t capacity, size_t* count);
  // Writes from `data`: kDone when all `length` bytes went, kWantRead / kWantWrite with
  // *written the part that went, kFailed.
  Status Write(const char* data, size_t length, size_t* written);
  // Decrypted bytes wait to be read.
  bool HasBuffered() const;
  // Bytes the connection has read from / written to the socket, TLS records included.
  uint64_t RawBytesRead() const;
  uint64_t RawBytesWritten() const;
  // The handshake resumed an earlier session.
  bool Resumed() const;
  // Ends the connection: `clean` sends a close_notify (not waited for), which also keeps the
  // session resumable. Safe to call when nothing is held.
  void End(bool clean);
  bool Active() const { return ssl_ != nullptr; }

  int32_t Error() const { return error_; }
  const std::string& Failure() const { return failure_; }
  // Records a failure of the caller's own (a handshake that timed out).
  void Fail(int32_t error, const std::string& reason);

 private:
  SSL* ssl_ = nullptr;
  int32_t error_ = 0;
  std::string failure_;
  // The last session the server offered for resumption, for which server name and context
  // generation (TlsContext.h); offered back by the next Begin for the same server.
  SSL_SESSION* session_ = nullptr;
  std::string session_name_;
  uint64_t session_generation_ = 0;
  const TlsClientCertificate* session_certificate_ = nullptr;
};

}  // namespace envoy
