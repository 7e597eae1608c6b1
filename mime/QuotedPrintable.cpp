#include "mime/QuotedPrintable.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>

namespace envoy {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr size_t kSoftBreakColumn = 70;

bool IsTrailingBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The value of an escape character, modulo 256. A character below 'A' (octets 0x80 and above
// count as below, as signed characters) gives its code minus '0'; any other gives its code with
// bit 0x20 cleared minus 55. Hex digits of either case come out right; anything else is taken
// as it falls rather than refused.
constexpr std::array<uint8_t, 256> MakeHexValues() {
  std::array<uint8_t, 256> t{};
  for (int octet = 0; octet < 256; ++octet) {
    const int c = octet < 128 ? octet : octet - 256;
    const int v = c < 'A' ? c - '0' : (c & ~0x20) - 55;
    t[octet] = static_cast<uint8_t>(v & 0xFF);
  }
  return t;
}

constexpr std::array<uint8_t, 256> kHexValue = MakeHexValues();

enum OctetClass : uint8_t { kLiteral, kBlank, kLineBreak, kEscaped };

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if ((c >= 0x21 && c <= 0x3C) || (c >= 0x3E && c <= 0x7E)) {
      t[c] = kLiteral;
    } else if (c == ' ' || c == '\t') {
      t[c] = kBlank;
    } else if (c == '\r' || c == '\n') {
      t[c] = kLineBreak;
    } else {
      t[c] = kEscaped;
    }
  }
  return t;
}

constexpr std::array<uint8_t, 256> kClass = MakeClasses();

inline char* PutEscape(unsigned char octet, char* out) {
  out[0] = '=';
  out[1] = kHexDigits[octet >> 4];
  out[2] = kHexDigits[octet & 0x0F];
  return out + 3;
}

// Decodes one line (trailing blanks already removed) at `out`; returns the end of the output.
char* DecodeLine(const char* p, size_t n, char* out) {
  const char* end = p + n;
  while (p < end) {
    const char* equals =
        static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(end - p)));
    if (equals == nullptr) {
      std::memcpy(out, p, static_cast<size_t>(end - p));
      out += end - p;
      break;
    }
    std::memcpy(out, p, static_cast<size_t>(equals - p));
    out += equals - p;
    const size_t after = static_cast<size_t>(end - equals) - 1;
    if (after == 0) return out;  // soft line break: no CR LF
    if (after == 1) {
      // A lone '=' and one character: not an escape, copied as it stands.
      out[0] = '=';
      out[1] = equals[1];
      out += 2;
      break;
    }
    *out++ = static_cast<char>(kHexValue[static_cast<uint8_t>(equals[1])] * 16 +
                               kHexValue[static_cast<uint8_t>(equals[2])]);
    p = equals + 3;
  }
  out[0] = '\r';
  out[1] = '\n';
  return out + 2;
}

}  // namespace

bool DecodeQuotedPrintable(std::span<const std::string> lines, std::string* octets) {
  // A line never decodes to more than itself plus CR LF, so one allocation holds it all.
  size_t bound = 0;
  for (const std::string& line : lines) bound += line.size() + 2;
  const size_t old_size = octets->size();
  try {
    octets->resize(old_size + bound);
  } catch (const std::bad_alloc&) {
    return false;
  }
  char* out = octets->data() + old_size;
  for (const std::string& line : lines) {
    size_t n = line.size();
    while (n > 0 && IsTrailingBlank(line[n - 1])) --n;
    out = DecodeLine(line.data(), n, out);
  }
  octets->resize(static_cast<size_t>(out - octets->data()));
  return true;
}

void EncodeQuotedPrintable(std::string_view octets, std::string* text) {
  // Each octet gives at most 3 characters, plus one soft break of 3 per 70 characters; the
  // output is grown a block at a time so that its size is never more than twice what is needed.
  constexpr size_t kBlock = 4096;
  constexpr size_t kBlockRoom = 4 * kBlock + 16;
  const auto* in = reinterpret_cast<const unsigned char*>(octets.data());
  const size_t n = octets.size();
  size_t used = text->size();
  size_t line_length = 0;
  unsigned char deferred = 0;  // a blank not yet written, or 0
  size_t i = 0;
  while (i < n) {
    if (text->size() - used < kBlockRoom) {
      text->resize(std::max(text->size() * 2, used + kBlockRoom));
    }
    char* const begin = text->data() + used;
    char* out = begin;
    const size_t block_end = std::min(n, i + kBlock);
    for (; i < block_end; ++i) {
      if (line_length >= kSoftBreakColumn) {
        if (deferred != 0) {
          *out++ = static_cast<char>(deferred);
          deferred = 0;
        }
        std::memcpy(out, "=\r\n", 3);
        out += 3;
        line_length = 0;
      }
      const unsigned char c = in[i];
      switch (kClass[c]) {
        case kLiteral:
          if (deferred != 0) {
            *out++ = static_cast<char>(deferred);
            ++line_length;
            deferred = 0;
          }
          *out++ = static_cast<char>(c);
          ++line_length;
          break;
        case kBlank:
          if (deferred != 0) {
            *out++ = static_cast<char>(deferred);
            ++line_length;
          }
          deferred = c;
          break;
        case kLineBreak:
          if (i + 1 < n && kClass[in[i + 1]] == kLineBreak && in[i + 1] != c) ++i;
          if (deferred != 0) {
            out = PutEscape(deferred, out);
            deferred = 0;
          }
          out[0] = '\r';
          out[1] = '\n';
          out += 2;
          line_length = 0;
          break;
        default:
          if (deferred != 0) {
            *out++ = static_cast<char>(deferred);
            ++line_length;
            deferred = 0;
          }
          out = PutEscape(c, out);
          line_length += 3;
          break;
      }
    }
    used += static_cast<size_t>(out - begin);
  }
  if (deferred != 0) {
    if (text->size() - used < 3) text->resize(used + 3);
    PutEscape(deferred, text->data() + used);
    used += 3;
  }
  text->resize(used);
}

}  // namespace envoy
