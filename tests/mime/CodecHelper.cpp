// mime_codec_helper: runs envoy's transfer encodings on requests read from standard input, for
// the differential tests against Python's standard library.
//
// Each request: one operation octet, a 32-bit little-endian count of pieces, then each piece as
// a 32-bit little-endian length and its octets. Decoders take the pieces as body lines;
// encoders and Base64Codec take one piece. Each answer: '1' (success) or '0', a 32-bit
// little-endian length, and the output octets. Operations:
//   q DecodeQuotedPrintable   Q EncodeQuotedPrintable
//   b DecodeBase64Body        B EncodeBase64Body
//   d Base64Codec::Decode     e Base64Codec::Encode
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mime/Base64Codec.h"
#include "mime/QuotedPrintable.h"

namespace {

bool ReadExact(void* buffer, size_t n) { return std::fread(buffer, 1, n, stdin) == n; }

bool ReadU32(uint32_t* value) {
  unsigned char b[4];
  if (!ReadExact(b, 4)) return false;
  *value = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  return true;
}

void WriteAnswer(bool ok, const std::string& out) {
  const auto n = static_cast<uint32_t>(out.size());
  const unsigned char head[5] = {static_cast<unsigned char>(ok ? '1' : '0'),
                                 static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                 static_cast<unsigned char>(n >> 16),
                                 static_cast<unsigned char>(n >> 24)};
  std::fwrite(head, 1, sizeof head, stdout);
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int main() {
  int op;
  while ((op = std::getchar()) != EOF) {
    uint32_t count;
    if (!ReadU32(&count)) return 2;
    std::vector<std::string> pieces(count);
    for (std::string& piece : pieces) {
      uint32_t n;
      if (!ReadU32(&n)) return 2;
      piece.resize(n);
      if (n > 0 && !ReadExact(piece.data(), n)) return 2;
    }
    const std::string single = pieces.empty() ? std::string() : pieces[0];
    std::string out;
    bool ok = true;
    switch (op) {
      case 'q':
        ok = envoy::DecodeQuotedPrintable(pieces, &out);
        break;
      case 'Q':
        envoy::EncodeQuotedPrintable(single, &out);
        break;
      case 'b':
        ok = envoy::DecodeBase64Body(pieces, &out);
        break;
      case 'B':
        envoy::EncodeBase64Body(single, &out);
        break;
      case 'd':
        ok = envoy::Base64Codec::Decode(single, &out);
        break;
      case 'e':
        envoy::Base64Codec::Encode(single, &out);
        break;
      default:
        return 2;
    }
    WriteAnswer(ok, out);
  }
  return 0;
}
