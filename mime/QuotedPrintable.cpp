#include "mime/QuotedPrintable.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "mime/OutputGrowth.h"
#include "platform/AsciiText.h"

namespace envoy {
namespace {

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
  out[1] = kUpperHexDigits[octet >> 4];
  out[2] = kUpperHexDigits[octet & 0x0F];
  return out + 3;
}

#ifdef __SSE2__
inline __m128i Load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline unsigned EqualsMask(const char* p) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Load16(p), _mm_set1_epi8('='))));
}

// Bit i set when line[c + i] is '=', for the up to 64 positions from c on.
inline uint64_t EqualsPositions(const char* line, size_t n, size_t c) {
  uint64_t mask = 0;
  for (size_t k = 0; k < 64; k += 16) {
    const size_t s = c + k;
    if (s >= n) break;
    uint64_t m;
    if (n - s >= 16) {
      m = EqualsMask(line + s);
    } else if (n >= 16) {
      // The line's last sixteen octets, without the ones before s.
      m = EqualsMask(line + n - 16) >> (16 - (n - s));
    } else {
      m = 0;
      for (size_t i = s; i < n; ++i) m |= uint64_t{line[i] == '='} << (i - s);
    }
    mask |= m << k;
  }
  return mask;
}

// Copies line[from, to) to out; may write up to 32 octets past the copy (slack).
inline char* CopySegment(const char* line, size_t n, size_t from, size_t to, char* out) {
  if (n - from >= 32 && to - from <= 32) {
    // The usual case, without a branch on the segment's length: two blocks, some of it slack.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Load16(line + from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), Load16(line + from + 16));
    return out + (to - from);
  }
  // Near the line's end: stores that cover [from, to) exactly, the last one overlapping.
  const char* src = line + from;
  const size_t len = to - from;
  if (len >= 16) {
    for (size_t i = 0; i + 16 < len; i += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), Load16(src + i));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + len - 16), Load16(src + len - 16));
  } else if (len >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + len - 8, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + len - 8, &tail, 8);
  } else if (len >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + len - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + len - 4, &tail, 4);
  } else {
    for (size_t i = 0; i < len; ++i) out[i] = src[i];
  }
  return out + len;
}

// Decodes one line (trailing blanks already removed) at `out`; returns the end of the output.
// The '=' positions are found sixty-four at a time and visited in order, and the plain text
// between them is copied in blocks, so the work per escape has no unpredictable branch.
// At least 32 octets of slack must follow the line's decoded size in the output buffer.
char* DecodeLine(const char* line, size_t n, char* out) {
  size_t done = 0;  // octets of the line consumed
  for (size_t c = 0; c < n; c += 64) {
    uint64_t mask = EqualsPositions(line, n, c);
    while (mask != 0) {
      const size_t e = c + static_cast<size_t>(std::countr_zero(mask));
      mask &= mask - 1;
      if (e < done) continue;  // an '=' that was the digit of an escape before it
      out = CopySegment(line, n, done, e, out);
      const size_t after = n - e - 1;
      if (after >= 2) {
        *out++ = static_cast<char>(kHexValue[static_cast<uint8_t>(line[e + 1])] * 16 +
                                   kHexValue[static_cast<uint8_t>(line[e + 2])]);
        done = e + 3;
      } else if (after == 1) {
        // A lone '=' and one character: not an escape, copied as they stand.
        out[0] = '=';
        out[1] = line[e + 1];
        out += 2;
        done = n;
      } else {
        return out;  // soft line break: no CR LF
      }
    }
  }
  out = CopySegment(line, n, done, n, out);
  out[0] = '\r';
  out[1] = '\n';
  return out + 2;
}
#else
// Decodes one line (trailing blanks already removed) at `out`; returns the end of the output.
char* DecodeLine(const char* line, size_t n, char* out) {
  size_t i = 0;
  while (i < n) {
    if (line[i] != '=') {
      *out++ = line[i++];
    } else if (n - i >= 3) {
      *out++ = static_cast<char>(kHexValue[static_cast<uint8_t>(line[i + 1])] * 16 +
                                 kHexValue[static_cast<uint8_t>(line[i + 2])]);
      i += 3;
    } else if (n - i == 2) {
      // A lone '=' and one character: not an escape, copied as they stand.
      *out++ = '=';
      *out++ = line[i + 1];
      i = n;
    } else {
      return out;  // soft line break: no CR LF
    }
  }
  out[0] = '\r';
  out[1] = '\n';
  return out + 2;
}
#endif

}  // namespace

bool DecodeQuotedPrintable(std::span<const std::string> lines, std::string* octets) {
  // A line never decodes to more than itself plus CR LF, so one allocation holds it all.
  // (32 octets of slack for the block-wise copy.)
  size_t bound = 32;
  for (const std::string& line : lines) bound += line.size() + 2;
  const size_t old_size = octets->size();
  if (!GrowForOverwrite(octets, old_size + bound)) return false;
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
  // Mail text grows by a few percent; start with room for a quarter more, so that most
  // inputs are written without a second allocation.
  if (n > 0 && !GrowForOverwrite(text, used + n + n / 4 + kBlockRoom)) throw std::bad_alloc();
  size_t i = 0;
  while (i < n) {
    if (text->size() - used < kBlockRoom &&
        !GrowForOverwrite(text, std::max(text->size() * 2, used + kBlockRoom))) {
      throw std::bad_alloc();
    }
    char* const begin = text->data() + used;
    char* out = begin;
    const size_t block_end = std::min(n, i + kBlock);
    while (i < block_end) {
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
        case kLiteral: {
          if (deferred != 0) {
            *out++ = static_cast<char>(deferred);
            ++line_length;
            deferred = 0;
          }
          // The run of plain octets up to the soft-break column goes out in one loop.
          const size_t limit = std::min(block_end - i, kSoftBreakColumn - line_length);
          size_t k = 1;
          out[0] = static_cast<char>(c);
          while (k < limit && kClass[in[i + k]] == kLiteral) {
            out[k] = static_cast<char>(in[i + k]);
            ++k;
          }
          out += k;
          i += k;
          line_length += k;
          continue;
        }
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
      ++i;
    }
    used += static_cast<size_t>(out - begin);
  }
  if (deferred != 0) {
    if (text->size() - used < 3 && !GrowForOverwrite(text, used + 3)) throw std::bad_alloc();
    PutEscape(deferred, text->data() + used);
    used += 3;
  }
  text->resize(used);
}

}  // namespace envoy
