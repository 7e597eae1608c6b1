#include "session/SmimeVerifier.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <time.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "mime/Base64Codec.h"
#include "mime/MimeMessage.h"
#include "platform/AsciiCase.h"

namespace envoy {

namespace {

constexpr char kDetailNotSigned[] = "REQUEST NOT SIGNED";
constexpr char kDetailBadSignature[] = "S/MIME SIGNATURE DOES NOT VERIFY";
constexpr char kDetailUntrusted[] = "S/MIME CERTIFICATE NOT TRUSTED: ";
constexpr char kDetailNotTheSender[] = "S/MIME CERTIFICATE DOES NOT NAME ";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
struct StoreContextFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct CertificatesFree {
  void operator()(STACK_OF(X509) * certificates) const {
    sk_X509_pop_free(certificates, X509_free);
  }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using CertificatesPtr = std::unique_ptr<STACK_OF(X509), CertificatesFree>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, StoreContextFree>;

// `time` in seconds since the epoch; false when it does not read.
bool SecondsOf(const ASN1_TIME* time, int64_t* seconds) {
  struct tm parts {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return false;
  *seconds = timegm(&parts);
  return true;
}

// The request's content type as a signed request has it, lower case: "multipart/signed",
// "application/pkcs7-mime" (or its x- form), else empty.
bool IsSignedType(const std::string& content_type) {
  std::string type = AsciiLowered(content_type.substr(0, content_type.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
  return type == "multipart/signed" || type == "application/pkcs7-mime" ||
         type == "application/x-pkcs7-mime";
}

// Why the certificate chain failed, as OpenSSL left it in its error queue.
std::string VerifyErrorText() {
  std::string text;
  const char* data = nullptr;
  int flags = 0;
  unsigned long code;
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    if (ERR_GET_REASON(code) == CMS_R_CERTIFICATE_VERIFY_ERROR && data != nullptr &&
        (flags & ERR_TXT_STRING) != 0) {
      text = data;  // "Verify error: certificate has expired"
    }
  }
  const std::string prefix = "Verify error:";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text.empty() ? "unknown" : text;
}

// Whether `line` is the delimiter line `delimiter` ("--" and the boundary), followed by "--"
// when `closing`, then only white space.
bool IsDelimiter(const std::string& line, const std::string& delimiter, bool closing) {
  if (!line.starts_with(delimiter)) return false;
  size_t at = delimiter.size();
  if (closing) {
    if (line.compare(at, 2, "--") != 0) return false;
    at += 2;
  }
  return line.find_first_not_of(" \t", at) == std::string::npos;
}

// A multipart/signed request (RFC 8551 3.5) split into its two parts: *content the exact bytes
// of the first (lines joined by CR LF, as sent), *signature the decoded CMS structure of the
// second (application/pkcs7-signature, base64). false when the request is not of that form.
// The parts are split here rather than by SMIME_read_CMS, which reads the entity through BIO
// calls a line at a time and costs more than the rest of the check but the key decoding.
bool SplitSignedParts(const ParameterTable& parameters, const MessageLines& lines,
                      size_t first_body_line, std::string* content, std::string* signature) {
  const auto boundary = parameters.find("BOUNDARY");
  if (boundary == parameters.end() || boundary->second.empty()) return false;
  const std::string delimiter = "--" + boundary->second;
  size_t at = first_body_line;
  while (at < lines.size() && !IsDelimiter(lines[at], delimiter, false)) ++at;
  const size_t first = ++at;
  while (at < lines.size() && !IsDelimiter(lines[at], delimiter, false)) ++at;
  if (at >= lines.size()) return false;
  content->clear();
  for (size_t i = first; i < at; ++i) {
    if (i > first) *content += "\r\n";
    *content += lines[i];
  }
  // The second part: its header (a Content-Type of a detached signature, base64), its body up
  // to the closing delimiter.
  std::string type;
  std::string encoding;
  ParameterTable ignored;
  ++at;
  for (; at < lines.size() && !lines[at].empty(); ++at) {
    const std::string& field = lines[at];
    const size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = AsciiLowered(field.substr(0, colon));
    const std::string_view value = std::string_view(field).substr(colon + 1);
    if (name == "content-type" && !ParseContentType(value, &type, &ignored)) return false;
    if (name == "content-transfer-encoding" && !ParseTransferEncoding(value, &encoding)) {
      return false;
    }
  }
  if ((type != "APPLICATION/PKCS7-SIGNATURE" && type != "APPLICATION/X-PKCS7-SIGNATURE") ||
      encoding != kEncodingBase64) {
    return false;
  }
  MessageLines text;
  for (++at; at < lines.size() && !IsDelimiter(lines[at], delimiter, true); ++at) {
    std::string line = lines[at];
    std::erase_if(line, [](char c) { return c == ' ' || c == '\t'; });
    text.push_back(std::move(line));
  }
  if (at >= lines.size()) return false;
  signature->clear();
  return DecodeBase64Body(std::span<const std::string>(text), signature);
}

// One DER element at the start of `der`: *tag its identifier octet, *header the octets of the
// identifier and the length, *length those of the content. false for a multi-octet tag, an
// indefinite length (BER) or an element longer than `der`.
bool ReadElement(std::string_view der, unsigned char* tag, size_t* header, size_t* length) {
  if (der.size() < 2 || (der[0] & 0x1f) == 0x1f) return false;
  *tag = static_cast<unsigned char>(der[0]);
  const auto first = static_cast<unsigned char>(der[1]);
  if (first < 0x80) {
    *header = 2;
    *length = first;
  } else {
    const size_t octets = first & 0x7f;
    if (octets == 0 || octets > 4 || der.size() < 2 + octets) return false;
    *length = 0;
    for (size_t i = 0; i < octets; ++i) {
      *length = *length << 8 | static_cast<unsigned char>(der[2 + i]);
    }
    *header = 2 + octets;
  }
  return *length <= der.size() - *header;
}

void AppendElement(unsigned char tag, std::string_view content, std::string* der) {
  der->push_back(static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    der->push_back(static_cast<char>(n));
  } else {
    int octets = 0;
    for (size_t rest = n; rest != 0; rest >>= 8) ++octets;
    der->push_back(static_cast<char>(0x80 | octets));
    for (int i = octets - 1; i >= 0; --i) der->push_back(static_cast<char>(n >> (8 * i)));
  }
  der->append(content);
}

// The signed data `der` (a DER ContentInfo) without the certificates it carries: *stripped the
// same structure without them, *certificates each one's DER. false, outputs unspecified, when
// the structure is not read here (BER, or not signed data as expected): the caller then hands
// it to OpenSSL whole.
bool TakeOutCertificates(std::string_view der, std::string* stripped,
                         std::vector<std::string_view>* certificates) {
  unsigned char tag;
  size_t header;
  size_t length;
  // ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT SignedData }
  if (!ReadElement(der, &tag, &header, &length) || tag != 0x30) return false;
  std::string_view info = der.substr(header, length);
  if (!ReadElement(info, &tag, &header, &length) || tag != 0x06) return false;
  const std::string_view type = info.substr(0, header + length);
  info.remove_prefix(header + length);
  if (!ReadElement(info, &tag, &header, &length) || tag != 0xa0 || header + length != info.size()) {
    return false;
  }
  std::string_view content = info.substr(header, length);
  if (!ReadElement(content, &tag, &header, &length) || tag != 0x30 ||
      header + length != content.size()) {
    return false;
  }
  // SignedData ::= SEQUENCE { version, digestAlgorithms, encapContentInfo,
  //   certificates [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT OPTIONAL, signerInfos }
  std::string_view fields = content.substr(header, length);
  std::string signed_data;
  certificates->clear();
  while (!fields.empty()) {
    if (!ReadElement(fields, &tag, &header, &length)) return false;
    const std::string_view field = fields.substr(0, header + length);
    if (tag == 0xa0) {
      std::string_view set = field.substr(header);
      while (!set.empty()) {
        if (!ReadElement(set, &tag, &header, &length) || tag != 0x30) return false;
        certificates->push_back(set.substr(0, header + length));
        set.remove_prefix(header + length);
      }
    } else {
      signed_data.append(field);
    }
    fields.remove_prefix(field.size());
  }
  std::string sequence;
  AppendElement(0x30, signed_data, &sequence);
  std::string explicit_content;
  AppendElement(0xa0, sequence, &explicit_content);
  stripped->clear();
  AppendElement(0x30, std::string(type) + explicit_content, stripped);
  return true;
}

void SplitLines(const std::string& text, MessageLines* lines) {
  lines->clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(std::move(line));
    start = end + 1;
  }
}

}  // namespace

SmimeVerifier::SmimeVerifier(const std::string& ca_file) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return;
  BioPtr file(BIO_new_file(ca_file.c_str(), "r"));
  int certificates = 0;
  while (file != nullptr) {
    X509* cert = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    if (X509_STORE_add_cert(store, cert) == 1) ++certificates;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the file reads as an error
  if (certificates == 0 || X509_STORE_set_purpose(store, X509_PURPOSE_SMIME_SIGN) != 1) {
    X509_STORE_free(store);
    return;
  }
  store_ = store;
}

SmimeVerifier::~SmimeVerifier() {
  X509_STORE_free(store_);
  for (auto& [der, certificate] : certificates_) X509_free(certificate);
}

bool SmimeVerifier::ChainTrusted(X509* signer, stack_st_X509* carried, std::string_view key,
                                 int64_t now, std::string* error) const {
  auto found = key.empty() ? chains_.end() : chains_.find(key);
  if (found != chains_.end() && found->second.not_before <= now &&
      now < found->second.not_after) {
    return true;
  }
  // As CMS_verify checks a signer: the S/MIME-signing purpose, the certificates the request
  // carries as the untrusted ones, and the request's time.
  StoreContextPtr context(X509_STORE_CTX_new());
  if (context == nullptr || X509_STORE_CTX_init(context.get(), store_, signer, carried) != 1 ||
      X509_STORE_CTX_set_default(context.get(), "smime_sign") != 1) {
    ERR_clear_error();
    *error = "unknown";
    return false;
  }
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(context.get()), static_cast<time_t>(now));
  if (X509_verify_cert(context.get()) != 1) {
    *error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
    ERR_clear_error();
    return false;
  }
  // The verdict holds while every certificate of the chain is in its dates: X509_verify_cert
  // takes a certificate from its notBefore up to, not including, its notAfter.
  TrustedChain trusted{.not_before = std::numeric_limits<int64_t>::min(),
                       .not_after = std::numeric_limits<int64_t>::max()};
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    int64_t not_before;
    int64_t not_after;
    const X509* certificate = sk_X509_value(chain, i);
    if (!SecondsOf(X509_get0_notBefore(certificate), &not_before) ||
        !SecondsOf(X509_get0_notAfter(certificate), &not_after)) {
      return true;  // trusted now; not kept
    }
    trusted.not_before = std::max(trusted.not_before, not_before);
    trusted.not_after = std::min(trusted.not_after, not_after);
  }
  if (found != chains_.end()) {
    found->second = trusted;
  } else if (!key.empty()) {
    if (chains_.size() >= kCachedChains) chains_.clear();
    chains_.emplace(std::string(key), trusted);
  }
  return true;
}

X509* SmimeVerifier::Certificate(std::string_view der) const {
  auto found = certificates_.find(der);
  if (found == certificates_.end()) {
    const auto* octets = reinterpret_cast<const unsigned char*>(der.data());
    X509* certificate = d2i_X509(nullptr, &octets, static_cast<long>(der.size()));
    if (certificate == nullptr) {
      ERR_clear_error();
      return nullptr;
    }
    // Many senders' certificates, or one that churns them: the cache starts afresh.
    if (certificates_.size() >= kCachedCertificates) {
      for (auto& [other, cached] : certificates_) X509_free(cached);
      certificates_.clear();
    }
    found = certificates_.emplace(std::string(der), certificate).first;
  }
  X509_up_ref(found->second);
  return found->second;
}

SmimeVerifier::Result SmimeVerifier::Verify(const std::string& content_type,
                                            const MessageLines& lines, size_t first_body_line,
                                            const std::string& from, int64_t now,
                                            MessageLines* entity, std::string* detail) const {
  if (store_ == nullptr || !IsSignedType(content_type)) {
    *detail = kDetailNotSigned;
    return Result::kNotSigned;
  }
  if (now == 0) now = time(nullptr);
  // One verification at a time: the kept certificates are OpenSSL objects that it may change
  // (OpenSSL fills in a certificate's cached fields as it uses them).
  std::lock_guard<std::mutex> lock(mutex_);
  std::string type;
  ParameterTable parameters;
  std::string signed_bytes;  // multipart/signed: the first part
  std::string signature;     // the CMS structure, DER
  BioPtr content;
  if (!ParseContentType(content_type, &type, &parameters)) type.clear();
  bool read = false;
  if (type == "MULTIPART/SIGNED") {
    read = SplitSignedParts(parameters, lines, first_body_line, &signed_bytes, &signature);
    if (read) {
      content.reset(BIO_new_mem_buf(signed_bytes.data(), static_cast<int>(signed_bytes.size())));
    }
  } else {
    // Opaque signed data: the body is the structure in base64.
    MessageLines text;
    for (size_t i = first_body_line; i < lines.size(); ++i) {
      std::string line = lines[i];
      std::erase_if(line, [](char c) { return c == ' ' || c == '\t'; });
      text.push_back(std::move(line));
    }
    read = DecodeBase64Body(std::span<const std::string>(text), &signature);
  }
  // The certificates the structure carries are taken from the cache (decoding a certificate's
  // key is most of OpenSSL's cost here); the rest is decoded as it comes.
  CertificatesPtr certificates;
  std::string stripped;
  std::vector<std::string_view> certificate_ders;
  std::string_view der = signature;
  if (read && TakeOutCertificates(signature, &stripped, &certificate_ders)) {
    certificates.reset(sk_X509_new_null());
    for (const std::string_view certificate_der : certificate_ders) {
      X509* certificate = certificates ? Certificate(certificate_der) : nullptr;
      if (certificate == nullptr || sk_X509_push(certificates.get(), certificate) <= 0) {
        X509_free(certificate);
        certificates.reset();
        break;
      }
    }
    if (certificates) der = stripped;
  }
  const auto* der_octets = reinterpret_cast<const unsigned char*>(der.data());
  CmsPtr cms(read ? d2i_CMS_ContentInfo(nullptr, &der_octets, static_cast<long>(der.size()))
                  : nullptr);
  if (cms == nullptr || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    ERR_clear_error();
    *detail = kDetailNotSigned;
    return Result::kNotSigned;
  }
  // The chains: each signer's certificate with the certificates the request carries, checked
  // here (or found checked) when the certificates were taken out; otherwise by CMS_verify.
  int flags = CMS_BINARY;  // the entity's bytes are verified and handed on as they are
  if (certificates) {
    CMS_set1_signers_certs(cms.get(), certificates.get(), 0);
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    const int count = signers != nullptr ? sk_X509_num(signers) : 0;
    if (count > 0 && count == sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get()))) {
      for (int i = 0; i < count; ++i) {
        X509* signer = sk_X509_value(signers, i);
        // The key: which of the carried certificates signed, and all of them, as they came.
        std::string key;
        for (int c = 0; c < sk_X509_num(certificates.get()); ++c) {
          if (sk_X509_value(certificates.get(), c) == signer) key = std::to_string(c) + ' ';
        }
        if (!key.empty()) {
          for (const std::string_view certificate_der : certificate_ders) key += certificate_der;
        }
        std::string error;
        if (!ChainTrusted(signer, certificates.get(), key, now, &error)) {
          sk_X509_free(signers);
          *detail = kDetailUntrusted + error;
          return Result::kUntrusted;
        }
      }
      flags |= CMS_NO_SIGNER_CERT_VERIFY;
    }
    sk_X509_free(signers);
    ERR_clear_error();
  }
  // CMS_verify's own chain check, where it runs, dates the certificates at the request's time.
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store_), static_cast<time_t>(now));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (out == nullptr ||
      CMS_verify(cms.get(), certificates.get(), store_, content.get(), out.get(), flags) != 1) {
    const unsigned long code = ERR_peek_last_error();
    if (ERR_GET_REASON(code) == CMS_R_CERTIFICATE_VERIFY_ERROR) {
      *detail = kDetailUntrusted + VerifyErrorText();
      return Result::kUntrusted;
    }
    ERR_clear_error();
    *detail = kDetailBadSignature;
    return Result::kBadSignature;
  }
  bool names_sender = false;
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  for (int i = 0; signers != nullptr && i < sk_X509_num(signers) && !names_sender; ++i) {
    names_sender =
        X509_check_email(sk_X509_value(signers, i), from.data(), from.size(), 0) == 1;
  }
  sk_X509_free(signers);
  if (!names_sender) {
    *detail = kDetailNotTheSender + from;
    return Result::kNotTheSender;
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  SplitLines(std::string(data, static_cast<size_t>(size > 0 ? size : 0)), entity);
  return Result::kVerified;
}

}  // namespace envoy
