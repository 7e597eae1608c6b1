/*
 * Converts between raw octets and %XX text, and reads decimal digit runs without overflow. The
 * strict and the lenient decoders share the same shape but differ on a malformed escape: one gives
 * up, the other keeps the '%' and moves on. The number readers build on two consuming functions,
 * which take digits off the front of a view and touch the caller's variables only on success.
 */
#include "platform/AsciiText.h"

#include <limits>

namespace envoy {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool StandsForItself(unsigned char byte) { return byte > ' ' && byte < 0x7F && byte != '%'; }

}  // namespace

void AppendPercentEscaped(std::string_view text, std::string* out) {
  for (char c : text) {
    // Unsigned, since a negative char would give a negative table index. 0xC3 splits into 12 and
    // 3, written "C3".
    const auto byte = static_cast<unsigned char>(c);
    if (StandsForItself(byte)) {
      out->push_back(c);
    } else {
      out->push_back('%');
      out->push_back(kUpperHexDigits[byte >> 4]);
      out->push_back(kUpperHexDigits[byte & 15]);
    }
  }
}

std::string PercentEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendPercentEscaped(text, &out);
  return out;
}

bool PercentUnescape(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // A '%' needs two characters after it: in "abc%" only one is left at i = 3, so reading on
    // would pass the end.
    if (text.size() - i < 3) return false;
    const int high = UpperHexDigitValue(text[i + 1]);
    const int low = UpperHexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits; the loop's own step passes the '%'.
    i += 2;
  }
  return true;
}

std::string PercentDecodedLeniently(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && text.size() - i >= 3 ? HexDigitValue(text[i + 1]) : -1;
    // The third character is looked at only when `high` was valid, which also proves that it
    // exists.
    const int low = high >= 0 ? HexDigitValue(text[i + 2]) : -1;
    if (low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool ConsumeDecimal(std::string_view* text, uint64_t* value) {
  constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
  size_t i = 0;
  uint64_t number = 0;
  for (; i < text->size() && IsDigit((*text)[i]); ++i) {
    const auto digit = static_cast<uint64_t>((*text)[i] - '0');
    // Tests before multiplying, so nothing wraps. After 1844674407370955161 a 5 still fits, giving
    // 2^64 - 1, but for a 6 the limit drops to 1844674407370955160 and the number is refused.
    if (number > (kMost - digit) / 10) return false;
    number = number * 10 + digit;
  }
  if (i == 0) return false;
  text->remove_prefix(i);
  *value = number;
  return true;
}

// `digit > ceiling` is tested first because `ceiling - digit` would wrap otherwise. With a ceiling
// of 1000, "1001" reaches 100, then 100 > (1000 - 1) / 10 = 99 sets it to 1000.
bool ConsumeDecimalSaturating(std::string_view* text, uint64_t ceiling, uint64_t* value) {
  size_t i = 0;
  uint64_t number = 0;
  for (; i < text->size() && IsDigit((*text)[i]); ++i) {
    const auto digit = static_cast<uint64_t>((*text)[i] - '0');
    // Once past the ceiling the number stays there; the test also keeps the sum in range.
    number = digit > ceiling || number > (ceiling - digit) / 10 ? ceiling : number * 10 + digit;
  }
  if (i == 0) return false;
  text->remove_prefix(i);
  *value = number;
  return true;
}

bool ParseDecimal(std::string_view text, uint64_t* value) {
  // Collected locally, so that "42 rest" fails without changing `*value`.
  uint64_t number = 0;
  if (!ConsumeDecimal(&text, &number) || !text.empty()) return false;
  *value = number;
  return true;
}

int32_t LeadingNumber(std::string_view text) {
  constexpr uint64_t kMost = std::numeric_limits<int32_t>::max();
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  text.remove_prefix(i);
  uint64_t value = 0;
  // The ceiling is one above the largest int32_t, so that 2147483648 stays distinct: it is clamped
  // when positive and is exactly the minimum when negative.
  if (!ConsumeDecimalSaturating(&text, kMost + 1, &value)) return 0;
  if (!negative) return static_cast<int32_t>(value > kMost ? kMost : value);
  // The minimum is returned directly, because its magnitude does not fit in int32_t and could not
  // be negated there.
  return value > kMost ? std::numeric_limits<int32_t>::min() : -static_cast<int32_t>(value);
}

}  // namespace envoy
