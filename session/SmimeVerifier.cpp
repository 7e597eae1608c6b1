#include "session/SmimeVerifier.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <span>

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
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;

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

SmimeVerifier::~SmimeVerifier() { X509_STORE_free(store_); }

SmimeVerifier::Result SmimeVerifier::Verify(const std::string& content_type,
                                            const MessageLines& lines, size_t first_body_line,
                                            const std::string& from, MessageLines* entity,
                                            std::string* detail) const {
  if (store_ == nullptr || !IsSignedType(content_type)) {
    *detail = kDetailNotSigned;
    return Result::kNotSigned;
  }
  std::string type;
  ParameterTable parameters;
  CmsPtr cms;
  BioPtr content;
  std::string signed_bytes;
  std::string signature;
  if (ParseContentType(content_type, &type, &parameters) && type == "MULTIPART/SIGNED") {
    if (SplitSignedParts(parameters, lines, first_body_line, &signed_bytes, &signature)) {
      const unsigned char* der = reinterpret_cast<const unsigned char*>(signature.data());
      cms.reset(d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(signature.size())));
      content.reset(BIO_new_mem_buf(signed_bytes.data(), static_cast<int>(signed_bytes.size())));
    }
  } else {
    // Opaque signed data: the request as a MIME entity of its own, its content type and its
    // body, line ends as sent.
    std::string mime = "Content-Type: " + content_type + "\r\n\r\n";
    for (size_t i = first_body_line; i < lines.size(); ++i) {
      mime += lines[i];
      mime += "\r\n";
    }
    BioPtr in(BIO_new_mem_buf(mime.data(), static_cast<int>(mime.size())));
    BIO* detached = nullptr;
    cms.reset(in ? SMIME_read_CMS(in.get(), &detached) : nullptr);
    content.reset(detached);
  }
  if (cms == nullptr || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    ERR_clear_error();
    *detail = kDetailNotSigned;
    return Result::kNotSigned;
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  // CMS_BINARY: the entity's bytes are verified and handed on as they are.
  if (out == nullptr ||
      CMS_verify(cms.get(), nullptr, store_, content.get(), out.get(), CMS_BINARY) != 1) {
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
