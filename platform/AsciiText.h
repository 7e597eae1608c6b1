// AsciiText: the small text codecs below everything: hex digits, the %XX escape of keys and
// names, and decimal numbers read with overflow checks.
//
// Every file format, protocol word and field of the tree that carries one of these reads and
// writes it here, so that a reader and its writer cannot drift apart. Only ASCII is looked at:
// the process locale plays no part.
//
// Two %XX forms are kept apart, because they are not the same thing:
// - The escaped form (AppendPercentEscaped, PercentUnescape) is how the spool, the ledger and the
//   control protocol store a key as one word: every printable ASCII octet except '%' stands for
//   itself, every other octet (blank, control, '%', 0x7F, 0x80 and above) is '%' and two
//   upper-case hex digits. Reading is strict and takes only what the writer writes: a '%' not
//   followed by two upper-case hex digits makes the text unreadable.
// - The lenient form (PercentDecodedLeniently) reads what people and other programs write in a
//   URL: '%' and two hex digits of either case stand for their octet, anything else (a lone '%'
//   included) stands for itself.
// URL and form encoding of request bodies are the HTTP clients' own; they keep other octets.
//
// Decimal numbers are unsigned digit runs: no blank, no sign, no "0x". Each reader says what it
// does when the number is larger than its type.
//
// Threads: pure functions and constants.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace envoy {

inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The value of a hex digit of either case (0 to 15), or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of an upper-case hex digit (0 to 15), or -1 for any other character, 'a' to 'f'
// included.
constexpr int UpperHexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends `text` in the escaped form to `*out`.
void AppendPercentEscaped(std::string_view text, std::string* out);

// `text` in the escaped form.
std::string PercentEscaped(std::string_view text);

// Reads the escaped form `text` into `*out` and returns true. Returns false when a '%' is not
// followed by two upper-case hex digits; `*out` then holds an undefined part of the text.
// Octets other than '%' are taken as they stand, whatever they are.
bool PercentUnescape(std::string_view text, std::string* out);

// `text` with each '%' and two hex digits (of either case) replaced by its octet; every other
// character, a '%' without two hex digits after it included, is kept as it stands.
std::string PercentDecodedLeniently(std::string_view text);

// Reads the digits at the start of `*text` as one number: on success stores it in `*value`,
// removes the digits from `*text` and returns true. Returns false, changing neither, when
// `*text` does not start with a digit or the number is larger than 2^64 - 1. What follows the
// digits is the caller's.
bool ConsumeDecimal(std::string_view* text, uint64_t* value);

// As ConsumeDecimal, but a number larger than `ceiling` is stored as `ceiling` (all of its
// digits are still removed); false only when `*text` does not start with a digit.
bool ConsumeDecimalSaturating(std::string_view* text, uint64_t ceiling, uint64_t* value);

// Reads `text`, which must be digits only (at least one), as a number into `*value`. Returns
// false, leaving `*value` unchanged, for an empty text, any other character, or a number
// larger than 2^64 - 1.
bool ParseDecimal(std::string_view text, uint64_t* value);

// The decimal number at the start of `text`, read as C's atoi reads it: leading white space
// (blank, tab, CR, LF, VT, FF) and one sign are allowed, reading stops at the first character
// that is not a digit, and no digit gives 0. Values beyond the 32-bit range are clamped to it.
int32_t LeadingNumber(std::string_view text);

}  // namespace envoy
