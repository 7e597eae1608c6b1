// Fuzzes SmimeVerifier::Verify, the reading of a signed request before OpenSSL verifies it:
// the split of a multipart/signed request into its parts and the taking out of the
// certificates a signature structure carries (DER). The first input byte chooses the form:
// even, the rest are the body lines of a multipart/signed request (boundary "b"); odd, the rest
// are the octets of an opaque signature structure, sent in base64 as a mail carries it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../mime/FuzzLines.h"
#include "mime/Base64Codec.h"
#include "session/SmimeVerifier.h"

namespace {

// A CA of the fuzzer's own (the corpus's requests are signed by a certificate it issued).
constexpr char kCaPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBezCCASGgAwIBAgIURcpf/OzH2+dUb49dJkH8TSR6WtUwCgYIKoZIzj0EAwIw\n"
    "EjEQMA4GA1UEAwwHZnV6ei1jYTAgFw0yNzAxMDUwMDQ3MzRaGA8yMTI2MTIxMjAw\n"
    "NDczNFowEjEQMA4GA1UEAwwHZnV6ei1jYTBZMBMGByqGSM49AgEGCCqGSM49AwEH\n"
    "A0IABLRsULcEZtymMyNeHDrzlPWkiZU31xXTANFBbqMjSbgFTHxqCiV439iQ3H1I\n"
    "wCsDwvcCGBmJvn2C1Oth8LyQw2qjUzBRMB0GA1UdDgQWBBQuK1+rJsKJhFoNa0Sq\n"
    "uEFPGUGRWjAfBgNVHSMEGDAWgBQuK1+rJsKJhFoNa0SquEFPGUGRWjAPBgNVHRMB\n"
    "Af8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQDuKRvnm3AbNYcpsAf2WxhZ7ElR\n"
    "d5BSHJ4S/4feZKgyqwIgLgPFF9ydp8LnNGtHEFf7H/mA5vW9vjk95/+/Fu4iQE4=\n"
    "-----END CERTIFICATE-----\n";

const envoy::SmimeVerifier& Verifier() {
  static const envoy::SmimeVerifier* verifier = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/smime-fuzz-ca-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd >= 0) {
      (void)!write(fd, kCaPem, sizeof kCaPem - 1);
      close(fd);
    }
    auto* made = new envoy::SmimeVerifier(path);
    unlink(path.c_str());
    return made;
  }();
  return *verifier;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const envoy::SmimeVerifier& verifier = Verifier();
  envoy::MessageLines lines;
  std::string content_type;
  if ((data[0] & 1) == 0) {
    content_type = "multipart/signed; protocol=\"application/pkcs7-signature\"; boundary=\"b\"";
    lines = envoy::FuzzLines(data + 1, size - 1);
  } else {
    content_type = "application/pkcs7-mime; smime-type=signed-data";
    std::string text;
    envoy::Base64Codec::Encode(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
                               &text);
    for (size_t at = 0; at < text.size(); at += 76) lines.push_back(text.substr(at, 76));
  }
  envoy::MessageLines entity;
  std::string detail;
  verifier.Verify(content_type, lines, 0, "alice@alice.test", /*now=*/0, &entity, &detail);
  return 0;
}
