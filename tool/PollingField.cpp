/*
 * Parses the text in one pass from left to right: blanks, an optional plus sign, digits, blanks,
 * then the end. The result is written only after every check has passed.
 */
#include "tool/PollingField.h"

namespace envoy {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ParsePollingField(std::string_view text, uint32_t* value) {
  text = text.substr(0, kPollingFieldExaminedLength);
  size_t pos = 0;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  // Taken before the sign is skipped: "+0" leaves it false, so the zero check below refuses that
  // text.
  const bool starts_with_zero = pos < text.size() && text[pos] == '0';
  if (pos < text.size() && text[pos] == '+') ++pos;
  const size_t digits_begin = pos;
  uint64_t number = 0;
  while (pos < text.size() && IsDigit(text[pos])) {
    number = number * 10 + static_cast<uint64_t>(text[pos] - '0');
    if (number > UINT32_MAX) number = UINT32_MAX;  // saturates, and keeps the sum in range
    ++pos;
  }
  if (pos == digits_begin) return false;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  if (pos != text.size()) return false;
  if (number == 0 && !starts_with_zero) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

}  // namespace envoy
