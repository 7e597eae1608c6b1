#include "net/TlsContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace envoy {
namespace {

std::mutex context_lock;
std::string ca_file;                // guarded by context_lock
SSL_CTX* shared_context = nullptr;  // guarded by context_lock; built for ca_file
uint64_t context_generation = 0;    // guarded by context_lock

int KeepNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<SSL_SESSION**>(SSL_get_app_data(ssl));
  if (slot == nullptr) return 0;  // not kept: OpenSSL frees it
  if (*slot != nullptr) SSL_SESSION_free(*slot);
  *slot = session;
  return 1;
}

// The text of the oldest error in the thread's queue, or empty; empties the queue.
std::string TakeErrorQueue() {
  unsigned long first = ERR_get_error();
  std::string text;
  if (first != 0) {
    const char* reason = ERR_reason_error_string(first);
    if (reason != nullptr) {
      text = reason;
    } else {
      char buffer[256];
      ERR_error_string_n(first, buffer, sizeof buffer);
      text = buffer;
    }
  }
  ERR_clear_error();
  return text;
}

SSL_CTX* BuildContext(const std::string& extra_ca_file, std::string* reason) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    *reason = TakeErrorQueue();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // A server that closes the TCP connection after its last reply without a TLS close_notify
  // (common for HTTP/1.0 and after QUIT) ends the conversation as gracefully as a plain close.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, KeepNewSession);
  SSL_CTX_set_default_verify_paths(context);
  if (!extra_ca_file.empty() &&
      SSL_CTX_load_verify_locations(context, extra_ca_file.c_str(), nullptr) != 1) {
    std::string why = TakeErrorQueue();
    *reason = "cannot load the CA file " + extra_ca_file + (why.empty() ? "" : " (" + why + ")");
    SSL_CTX_free(context);
    return nullptr;
  }
  ERR_clear_error();
  return context;
}

}  // namespace

void SetTlsCaFile(const std::string& path) {
  std::lock_guard<std::mutex> guard(context_lock);
  if (path == ca_file && shared_context != nullptr) return;
  ca_file = path;
  if (shared_context != nullptr) SSL_CTX_free(shared_context);  // connections keep their own
  shared_context = nullptr;
}

std::string TlsCaFile() {
  std::lock_guard<std::mutex> guard(context_lock);
  return ca_file;
}

SSL_CTX* AcquireTlsClientContext(std::string* reason, uint64_t* generation) {
  std::lock_guard<std::mutex> guard(context_lock);
  if (shared_context == nullptr) {
    shared_context = BuildContext(ca_file, reason);
    if (shared_context == nullptr) return nullptr;
    ++context_generation;
  }
  if (generation != nullptr) *generation = context_generation;
  SSL_CTX_up_ref(shared_context);
  return shared_context;
}

namespace {

// The pass phrase callback of the key reader: there is none, so an encrypted key fails instead
// of prompting on a terminal that a service does not have.
int NoPassPhrase(char*, int, int, void*) { return 0; }

// `opened`: the file could be opened (errno tells why not), so its text was wrong.
std::string FileReason(const std::string& what, const std::string& path, bool opened, int error) {
  std::string why = opened ? TakeErrorQueue() : strerror(error);
  ERR_clear_error();
  if (opened && why.empty()) why = "no PEM text in it";
  return "cannot read the " + what + " " + path + " (" + why + ")";
}

}  // namespace

std::shared_ptr<const TlsClientCertificate> TlsClientCertificate::Load(
    const std::string& certificate_file, const std::string& key_file, std::string* reason) {
  ERR_clear_error();
  std::shared_ptr<TlsClientCertificate> loaded(new TlsClientCertificate());
  loaded->certificate_file_ = certificate_file;
  loaded->key_file_ = key_file;
  BIO* certificates = BIO_new_file(certificate_file.c_str(), "r");
  const int certificate_error = errno;
  const bool certificates_opened = certificates != nullptr;
  if (certificates_opened) {
    loaded->certificate_ = PEM_read_bio_X509(certificates, nullptr, NoPassPhrase, nullptr);
    loaded->chain_ = sk_X509_new_null();
    while (loaded->certificate_ != nullptr && loaded->chain_ != nullptr) {
      X509* more = PEM_read_bio_X509(certificates, nullptr, NoPassPhrase, nullptr);
      if (more == nullptr) break;
      if (sk_X509_push(loaded->chain_, more) == 0) X509_free(more);
    }
    BIO_free(certificates);
  }
  if (loaded->certificate_ == nullptr) {
    *reason =
        FileReason("client certificate", certificate_file, certificates_opened, certificate_error);
    return nullptr;
  }
  ERR_clear_error();  // the end of the chain leaves a "no start line" behind
  BIO* key = BIO_new_file(key_file.c_str(), "r");
  const int key_error = errno;
  const bool key_opened = key != nullptr;
  if (key_opened) {
    loaded->key_ = PEM_read_bio_PrivateKey(key, nullptr, NoPassPhrase, nullptr);
    BIO_free(key);
  }
  if (loaded->key_ == nullptr) {
    *reason = FileReason("client key", key_file, key_opened, key_error);
    return nullptr;
  }
  if (X509_check_private_key(loaded->certificate_, loaded->key_) != 1) {
    ERR_clear_error();
    *reason =
        "the client key " + key_file + " does not belong to the certificate " + certificate_file;
    return nullptr;
  }
  return loaded;
}

TlsClientCertificate::~TlsClientCertificate() {
  X509_free(certificate_);
  if (chain_ != nullptr) sk_X509_pop_free(chain_, X509_free);
  EVP_PKEY_free(key_);
}

bool TlsClientCertificate::Use(SSL* ssl, std::string* reason) const {
  ERR_clear_error();
  if (SSL_use_certificate(ssl, certificate_) != 1 || SSL_use_PrivateKey(ssl, key_) != 1 ||
      SSL_set1_chain(ssl, chain_) != 1) {
    *reason =
        "cannot use the client certificate " + certificate_file_ + " (" + TakeErrorQueue() + ")";
    return false;
  }
  return true;
}

std::string TlsFailureText(SSL* ssl, const std::string& fallback) {
  std::string text = TakeErrorQueue();
  if (ssl != nullptr) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      std::string detail = X509_verify_cert_error_string(verify);
      text = text.empty() ? detail : text + " (" + detail + ")";
    }
  }
  return text.empty() ? fallback : text;
}

}  // namespace envoy
