/*
 * Walks one index through the text, past blanks, sign, digits and blanks again, and writes the
 * result only when nothing is left over.
 */
#include "tool/PollingField.h"

#include "platform/AsciiText.h"

namespace envoy {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool ParsePollingField(std::string_view text, uint32_t* value) {
  text = text.substr(0, kPollingFieldExaminedLength);
  size_t pos = 0;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  // Noted before the sign is skipped, so "+0" leaves it false.
  const bool starts_with_zero = pos < text.size() && text[pos] == '0';
  if (pos < text.size() && text[pos] == '+') ++pos;
  std::string_view rest = text.substr(pos);
  uint64_t number = 0;
  if (!ConsumeDecimalSaturating(&rest, UINT32_MAX, &number)) return false;
  // With "42 " rest keeps one character, so pos becomes 2.
  pos = text.size() - rest.size();
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  if (pos != text.size()) return false;
  if (number == 0 && !starts_with_zero) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

}  // namespace envoy
