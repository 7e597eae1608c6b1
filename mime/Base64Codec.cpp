#include "mime/Base64Codec.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#include "mime/OutputGrowth.h"

namespace envoy {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kPadValue = 64;
constexpr uint8_t kInvalidValue = 255;
constexpr size_t kLineLength = 76;
constexpr size_t kOctetsPerLine = kLineLength / 4 * 3;
// Set in a shifted-table entry for '=' and for every octet outside the alphabet, so that one
// test of the combined value tells whether a group needs the careful path.
constexpr uint32_t kIrregular = 0x01000000;

struct DecodeTables {
  std::array<uint8_t, 256> value{};  // 0-63, kPadValue for '=', kInvalidValue otherwise
  std::array<uint32_t, 256> shifted0{}, shifted1{}, shifted2{}, shifted3{};
};

constexpr DecodeTables MakeDecodeTables() {
  DecodeTables t;
  for (int c = 0; c < 256; ++c) {
    t.value[c] = kInvalidValue;
    t.shifted0[c] = t.shifted1[c] = t.shifted2[c] = t.shifted3[c] = kIrregular;
  }
  for (uint32_t v = 0; v < 64; ++v) {
    const auto c = static_cast<unsigned char>(kAlphabet[v]);
    t.value[c] = static_cast<uint8_t>(v);
    t.shifted0[c] = v << 18;
    t.shifted1[c] = v << 12;
    t.shifted2[c] = v << 6;
    t.shifted3[c] = v;
  }
  t.value['='] = kPadValue;
  return t;
}

constexpr DecodeTables kDecode = MakeDecodeTables();

// Two alphabet characters for each 12-bit value, so that three octets take two lookups.
constexpr std::array<uint16_t, 4096> MakePairTable() {
  std::array<uint16_t, 4096> t{};
  for (int v = 0; v < 4096; ++v) {
    const auto hi = static_cast<unsigned char>(kAlphabet[v >> 6]);
    const auto lo = static_cast<unsigned char>(kAlphabet[v & 63]);
    // Stored in memory order: the first character at the lower address.
    if constexpr (std::endian::native == std::endian::little) {
      t[v] = static_cast<uint16_t>(hi | (lo << 8));
    } else {
      t[v] = static_cast<uint16_t>((hi << 8) | lo);
    }
  }
  return t;
}

constexpr std::array<uint16_t, 4096> kPairs = MakePairTable();

inline uint8_t At(const char* p, size_t i) { return static_cast<uint8_t>(p[i]); }

// Decodes one group that holds '=' or an octet outside the alphabet, by the full rules.
// Returns the number of octets written (1 to 3), or -1 when the group is invalid.
int DecodeIrregularGroup(const char* in, char* out) {
  const uint8_t a = kDecode.value[At(in, 0)];
  const uint8_t b = kDecode.value[At(in, 1)];
  const uint8_t c = kDecode.value[At(in, 2)];
  const uint8_t d = kDecode.value[At(in, 3)];
  if (a == kInvalidValue || b == kInvalidValue || c == kInvalidValue || d == kInvalidValue) {
    return -1;
  }
  if (a == kPadValue || b == kPadValue) return -1;
  if (c == kPadValue && d != kPadValue) return -1;
  out[0] = static_cast<char>((a << 2) | (b >> 4));
  if (c == kPadValue) return 1;
  out[1] = static_cast<char>((b << 4) | (c >> 2));
  if (d == kPadValue) return 2;
  out[2] = static_cast<char>((c << 6) | d);
  return 3;
}

// Decodes `count` whole groups from `in` into `*out`, advancing *out. At least one octet of
// slack must follow the decoded octets in the output buffer. false on an invalid group.
bool DecodeGroups(const char* in, size_t count, char** out) {
  char* dst = *out;
  for (size_t g = 0; g < count; ++g, in += 4) {
    const uint32_t x = kDecode.shifted0[At(in, 0)] | kDecode.shifted1[At(in, 1)] |
                       kDecode.shifted2[At(in, 2)] | kDecode.shifted3[At(in, 3)];
    if (x < kIrregular) [[likely]] {
      // One 4-octet store of which the last octet is overwritten by the next group.
      uint32_t be = x << 8;
      if constexpr (std::endian::native == std::endian::little) be = __builtin_bswap32(be);
      std::memcpy(dst, &be, 4);
      dst += 3;
    } else {
      const int n = DecodeIrregularGroup(in, dst);
      if (n < 0) return false;
      dst += n;
    }
  }
  *out = dst;
  return true;
}

// Writes the four characters of the three octets at `in`.
inline void EncodeGroup(const unsigned char* in, char* out) {
  const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
  std::memcpy(out, &kPairs[v >> 12], 2);
  std::memcpy(out + 2, &kPairs[v & 0xFFF], 2);
}

// Writes the text of `n` octets (any count) at `out`; returns the end of what was written.
char* EncodeRun(const unsigned char* in, size_t n, char* out) {
  while (n >= 3) {
    EncodeGroup(in, out);
    in += 3;
    n -= 3;
    out += 4;
  }
  if (n == 1) {
    out[0] = kAlphabet[in[0] >> 2];
    out[1] = kAlphabet[(in[0] & 0x03) << 4];
    out[2] = '=';
    out[3] = '=';
    out += 4;
  } else if (n == 2) {
    out[0] = kAlphabet[in[0] >> 2];
    out[1] = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
    out[2] = kAlphabet[(in[1] & 0x0F) << 2];
    out[3] = '=';
    out += 4;
  }
  return out;
}

}  // namespace

size_t Base64Codec::DecodedSizeBound(size_t text_length) { return text_length / 4 * 3; }

size_t Base64Codec::EncodedSize(size_t octet_count) { return (octet_count + 2) / 3 * 4; }

void Base64Codec::Encode(std::string_view octets, std::string* text) {
  const size_t old_size = text->size();
  if (!GrowForOverwrite(text, old_size + EncodedSize(octets.size()))) throw std::bad_alloc();
  EncodeRun(reinterpret_cast<const unsigned char*>(octets.data()), octets.size(),
            text->data() + old_size);
}

bool Base64Codec::Decode(std::string_view text, std::string* octets) {
  if (text.size() % 4 != 0) return false;
  const size_t old_size = octets->size();
  if (!GrowForOverwrite(octets, old_size + DecodedSizeBound(text.size()) + 1)) return false;
  char* dst = octets->data() + old_size;
  if (!DecodeGroups(text.data(), text.size() / 4, &dst)) {
    octets->resize(old_size);
    return false;
  }
  octets->resize(static_cast<size_t>(dst - octets->data()));
  return true;
}

bool DecodeBase64Body(std::span<const std::string> lines, std::string* octets) {
  size_t total = 0;
  for (const std::string& line : lines) total += line.size();
  if (total % 4 != 0) return false;
  const size_t old_size = octets->size();
  if (!GrowForOverwrite(octets, old_size + Base64Codec::DecodedSizeBound(total) + 1)) {
    return false;
  }
  char* dst = octets->data() + old_size;
  // A group may be cut between lines: its first characters wait in `carry`.
  char carry[4];
  size_t carried = 0;
  for (const std::string& line : lines) {
    const char* p = line.data();
    size_t n = line.size();
    if (carried > 0) {
      while (carried < 4 && n > 0) {
        carry[carried++] = *p++;
        --n;
      }
      if (carried < 4) continue;
      if (!DecodeGroups(carry, 1, &dst)) {
        octets->resize(old_size);
        return false;
      }
      carried = 0;
    }
    if (!DecodeGroups(p, n / 4, &dst)) {
      octets->resize(old_size);
      return false;
    }
    p += n / 4 * 4;
    n %= 4;
    for (size_t i = 0; i < n; ++i) carry[carried++] = p[i];
  }
  octets->resize(static_cast<size_t>(dst - octets->data()));
  return true;
}

void EncodeBase64Body(std::string_view octets, std::string* text) {
  const size_t encoded = Base64Codec::EncodedSize(octets.size());
  const size_t full_lines = encoded / kLineLength;
  const size_t old_size = text->size();
  if (!GrowForOverwrite(text, old_size + encoded + 2 * full_lines)) throw std::bad_alloc();
  char* out = text->data() + old_size;
  const auto* in = reinterpret_cast<const unsigned char*>(octets.data());
  for (size_t line = 0; line < octets.size() / kOctetsPerLine; ++line) {
    out = EncodeRun(in, kOctetsPerLine, out);
    in += kOctetsPerLine;
    *out++ = '\r';
    *out++ = '\n';
  }
  // 55 or 56 remaining octets also fill a whole line of 76 characters, padding included.
  const size_t rest = octets.size() % kOctetsPerLine;
  out = EncodeRun(in, rest, out);
  if (Base64Codec::EncodedSize(rest) == kLineLength) {
    *out++ = '\r';
    *out++ = '\n';
  }
}

}  // namespace envoy
