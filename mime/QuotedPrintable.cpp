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

// Handles the '=' at `equals` (line end at `end`): writes its octet, or the lone pair, at *out.
// Returns where reading goes on, or nullptr when the line ends here (soft break: no CR LF;
// *soft set), or `end` when the line ends after what was written.
inline const char* DecodeEscape(const char* equals, const char* end, char** out, bool* soft) {
  const size_t after = static_cast<size_t>(end - equals) - 1;
  if (after == 0) {
    *soft = true;
    return end;
  }
  if (after == 1) {
    // A lone '=' and one character: not an escape, copied as they stand.
    (*out)[0] = '=';
    (*out)[1] = equals[1];
    *out += 2;
    return end;
  }
  // Escapes tend to come in runs (the octets of one UTF-8 character): take them all here.
  char* o = *out;
  const char* p = equals;
  do {
    *o++ = static_cast<char>(kHexValue[static_cast<uint8_t>(p[1])] * 16 +
                             kHexValue[static_cast<uint8_t>(p[2])]);
    p += 3;
  } while (end - p >= 3 && p[0] == '=');
  *out = o;
  return p;
}

// Decodes one line (trailing blanks already removed) at `out`; returns the end of the output.
// At least 16 octets of slack must follow the line's decoded size in the output buffer.
char* DecodeLine(const char* p, size_t n, char* out) {
  const char* const end = p + n;
  bool soft = false;
  while (p < end) {
#ifdef __SSE2__
    // Sixteen octets at a time: copy them, then look for an '=' among them. Fewer than sixteen
    // left in a line of at least sixteen: the line's last sixteen octets are loaded, and the
    // ones already read are shifted out of the match.
    if (n >= 16) {
      const auto left = static_cast<size_t>(end - p);
      const bool tail = left < 16;
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail ? end - 16 : p));
      auto mask =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('='))));
      if (tail) {
        std::memcpy(out, p, left);
        mask >>= 16 - left;
      } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
      }
      if (mask == 0) {
        const size_t step = tail ? left : 16;
        p += step;
        out += step;
        continue;
      }
      const auto k = static_cast<size_t>(std::countr_zero(mask));
      p += k;
      out += k;
      p = DecodeEscape(p, end, &out, &soft);
      continue;
    }
#endif
    if (*p != '=') {
      *out++ = *p++;
    } else {
      p = DecodeEscape(p, end, &out, &soft);
    }
  }
  if (soft) return out;
  out[0] = '\r';
  out[1] = '\n';
  return out + 2;
}

}  // namespace

bool DecodeQuotedPrintable(std::span<const std::string> lines, std::string* octets) {
  // A line never decodes to more than itself plus CR LF, so one allocation holds it all.
  // (16 octets of slack for the block-wise copy.)
  size_t bound = 16;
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
