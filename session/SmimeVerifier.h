// SmimeVerifier: verifies a signed request (S/MIME) with OpenSSL's CMS against the CAs an entry
// trusts, and gives the signed entity inside it.
//
// A signed request is multipart/signed (the signed entity as its first part, the signature as
// its second, base64) or opaque signed data (application/pkcs7-mime; smime-type=signed-data,
// base64). The two parts of multipart/signed are split here, on the request's lines; opaque
// data is read by OpenSSL's S/MIME reader.
// Verify checks the signature over the exact bytes of the entity, the signer's certificate
// chain up to one of the trusted CAs, for the S/MIME-signing purpose and at the request's time
// (so an expired certificate fails; the certificates the request carries serve as the chain's
// intermediates), and that the certificate names the From address (its
// subjectAltName e-mail names or the subject's emailAddress; the domain compared ignoring case):
// the outer header fields of such a mail are not signed, so the From field counts only when the
// signer's certificate vouches for it.
//
// The certificates a request carries are decoded once and kept, by their exact bytes (at most
// kCachedCertificates, then the cache starts afresh): decoding a certificate's public key is
// most of OpenSSL's cost of the check.
//
// A chain that verified is remembered too (at most kCachedChains, then afresh): keyed by the
// exact bytes of the certificates the request carried and which of them signed, its verdict
// holds from the latest notBefore to the earliest notAfter of the chain that OpenSSL built, for
// this verifier's CA store only (a store loaded again is a new verifier, with no verdicts). A
// request whose certificates are remembered so is checked without the chain's signature
// verifications; its own signature over the entity, its time within the chain's dates and the
// From address are checked by every request, and a chain that failed is never remembered. The
// verdict of a chain depends on nothing else: the store holds only the CA file's certificates,
// and no revocation is checked, by CRL or otherwise (OpenSSL checks CRLs only when the store's
// flags ask it to, and envoy sets none); a check of revocation would have to be part of the key
// or end the verdicts.
//
// Threads: the CA store is loaded once, by the constructor; Verify may be called from any
// thread, and calls are run one at a time (a mutex guards the kept certificates and the store,
// OpenSSL objects that a verification may change). An entry's requests are checked by its one
// session, so the calls do not wait on each other in the service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "mime/MessageLines.h"

typedef struct x509_store_st X509_STORE;
typedef struct x509_st X509;
struct stack_st_X509;

namespace envoy {

class SmimeVerifier {
 public:
  static constexpr size_t kCachedCertificates = 256;
  static constexpr size_t kCachedChains = 256;

  enum class Result { kVerified, kNotSigned, kBadSignature, kUntrusted, kNotTheSender };

  // Loads the PEM certificates of `ca_file`; ok() says whether at least one was read.
  explicit SmimeVerifier(const std::string& ca_file);
  ~SmimeVerifier();
  SmimeVerifier(const SmimeVerifier&) = delete;
  SmimeVerifier& operator=(const SmimeVerifier&) = delete;

  bool ok() const { return store_ != nullptr; }

  // `content_type` is the request's Content-Type value, lines[first_body_line..] its body lines
  // (line ends removed, as retrieved); `from` its From address; `now` the time of the request
  // (seconds since the epoch; 0: the system clock's time) at which the certificates must be
  // valid. kVerified: *entity holds the signed entity as lines (its header lines, an empty
  // line, its body lines). Otherwise *detail says why, for the record
  // ("S/MIME SIGNATURE DOES NOT VERIFY").
  Result Verify(const std::string& content_type, const MessageLines& body, size_t first_body_line,
                const std::string& from, int64_t now, MessageLines* entity,
                std::string* detail) const;

 private:
  // The certificate of DER `der`, from the cache or decoded into it; a reference the caller
  // frees (X509_free), or nullptr when it does not decode. Called with mutex_ held.
  X509* Certificate(std::string_view der) const;
  // Whether `signer` chains up to the store for the S/MIME-signing purpose at `now`, with the
  // certificates in `carried` as intermediates: a remembered verdict for `key` (empty: none is
  // looked up or kept) that still holds, else X509_verify_cert's, kept when it passes.
  // false: *error is OpenSSL's reason ("certificate has expired"). Called with mutex_ held.
  bool ChainTrusted(X509* signer, stack_st_X509* carried, std::string_view key, int64_t now,
                    std::string* error) const;

  // A chain that verified, and the times between which its verdict holds: from not_before up to,
  // not including, not_after (seconds since the epoch).
  struct TrustedChain {
    int64_t not_before;
    int64_t not_after;
  };

  X509_STORE* store_ = nullptr;
  mutable std::mutex mutex_;  // held by each Verify
  mutable std::map<std::string, X509*, std::less<>> certificates_;  // guarded by mutex_
  mutable std::map<std::string, TrustedChain, std::less<>> chains_;  // guarded by mutex_
};

}  // namespace envoy
