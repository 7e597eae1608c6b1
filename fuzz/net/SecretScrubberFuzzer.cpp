// Fuzzes the quoting of a server's text. The first octet gives the length of a secret (4 to 35
// octets) that follows; the rest is the server's text. Whatever the text, the scrubbed text
// holds neither the whole secret nor its whole base64 form, and Quote stays within its limit
// (and the "..." after it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mime/Base64Codec.h"
#include "net/SecretScrubber.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t length = 4 + data[0] % 32;
  if (size < 1 + length) return 0;
  const std::string secret(reinterpret_cast<const char*>(data + 1), length);
  const std::string_view text(reinterpret_cast<const char*>(data + 1 + length),
                              size - 1 - length);
  // The markers are looked past (as one octet that neither form holds), so that a secret the
  // marker and its neighbours happen to spell is not taken for one left behind.
  constexpr char kMark = '\x01';
  if (secret.find(kMark) != std::string::npos) return 0;
  envoy::SecretScrubber scrubber;
  scrubber.Add(secret);
  std::string scrubbed = scrubber.Scrubbed(text);
  const std::string_view marker = envoy::kScrubbedText;
  for (size_t at = scrubbed.find(marker); at != std::string::npos; at = scrubbed.find(marker, at)) {
    scrubbed.replace(at, marker.size(), 1, kMark);
  }
  if (scrubbed.find(secret) != std::string::npos) abort();
  // Its base64 form, without the last character when that depends on what follows. (A server
  // may quote part of a secret in any form; only a whole one is looked for.)
  std::string base64;
  envoy::Base64Codec::Encode(secret, &base64);
  base64.resize(8 * secret.size() / 6);
  if (scrubbed.find(base64) != std::string::npos) abort();
  const size_t limit = data[0];
  if (scrubber.Quote(text, limit).size() > limit + 3) abort();
  return 0;
}
