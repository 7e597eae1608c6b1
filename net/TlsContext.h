// TlsContext: the process-wide TLS client settings of the network clients.
//
// Every TLS connection of envoyd verifies the server: its certificate chain against the
// system's trusted CAs (OpenSSL's default paths) and, when one is set, the extra CA bundle named
// by the "TlsCaFile" setting; the host name (or IP address) against the certificate. SNI is sent
// for names, and TLS 1.2 is the oldest version accepted.
//
// SetTlsCaFile is called once at start, before any session runs; later calls are allowed (tests
// switch CAs) and affect connections started afterwards. AcquireTlsClientContext hands out one
// shared SSL_CTX built on first use for the current CA file; the caller owns one reference and
// frees it with SSL_CTX_free.
//
// A connection may also present a client certificate (TlsClientCertificate, below) to a server
// that asks for one: it is put on that connection alone, never on the shared context.
//
// Threads: both functions are thread-safe (one mutex); an SSL_CTX, once built, is only read, and
// so is a TlsClientCertificate once loaded.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

namespace envoy {

// The why of a failed TLS start, reported once by the POP3 and SMTP clients: the server, then
// OpenSSL's reason or one of the texts below.
inline constexpr const char kTlsHandshakeFailed[] =
    "Error: TLS handshake with server <%s> failed: %s.";
inline constexpr const char kTlsDataAfterReply[] =
    "the server sent more text after its reply to the TLS request";

// The extra CA bundle (PEM, one or more certificates) trusted beside the system's CAs; an empty
// path means the system's CAs only.
void SetTlsCaFile(const std::string& path);
std::string TlsCaFile();

// A new reference to the shared client context, or nullptr with *reason set when it cannot be
// built (the CA file cannot be read, for example). *generation (when not null) tells contexts
// apart: it changes whenever a context is built for another CA file.
SSL_CTX* AcquireTlsClientContext(std::string* reason, uint64_t* generation = nullptr);

// Session resumption: a connection whose app data (SSL_set_app_data) points at an
// `SSL_SESSION*` slot receives every session the server offers for later resumption there (the
// slot owns it, freeing the one it held). A later connection to the same server name through a
// context of the same generation may resume it (SSL_set_session), saving the full handshake;
// the server was verified when the session was made.

// A client certificate with its chain and private key, read once from PEM files and presented on
// every connection that uses it (TlsStream::Begin). The private key stays in this object's
// memory; no text of this layer ever holds it.
class TlsClientCertificate {
 public:
  // Reads `certificate_file` (the certificate, then any intermediate certificates) and
  // `key_file` (its private key, unencrypted: a key that needs a pass phrase fails, and nothing
  // prompts for one). nullptr, with *reason naming the file and OpenSSL's reason, when a file
  // cannot be read or the key does not belong to the certificate.
  static std::shared_ptr<const TlsClientCertificate> Load(const std::string& certificate_file,
                                                          const std::string& key_file,
                                                          std::string* reason);
  ~TlsClientCertificate();
  TlsClientCertificate(const TlsClientCertificate&) = delete;
  TlsClientCertificate& operator=(const TlsClientCertificate&) = delete;

  // Puts the certificate, its chain and the key on the connection `ssl`. false with *reason.
  bool Use(SSL* ssl, std::string* reason) const;

  const std::string& CertificateFile() const { return certificate_file_; }
  const std::string& KeyFile() const { return key_file_; }

 private:
  TlsClientCertificate() = default;
  std::string certificate_file_;
  std::string key_file_;
  X509* certificate_ = nullptr;
  STACK_OF(X509) * chain_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

// OpenSSL's reason for the failure of the last TLS operation on this thread, with the
// certificate verification result of `ssl` when that is what failed; consumes the thread's
// error queue. `fallback` is used when OpenSSL recorded nothing.
std::string TlsFailureText(SSL* ssl, const std::string& fallback);

}  // namespace envoy
