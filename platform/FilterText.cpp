#include "platform/FilterText.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/AsciiCase.h"

namespace envoy {
namespace {

constexpr char16_t kByteOrderMark = 0xFEFF;

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool IsUtf8Charset(std::string_view charset) {
  return charset.empty() || EqualsIgnoringAsciiCase(charset, "UTF-8") ||
         EqualsIgnoringAsciiCase(charset, "UTF8") || EqualsIgnoringAsciiCase(charset, "US-ASCII");
}

// A MIME charset is a token. iconv would read "//" suffixes of a name as conversion options
// (transliteration, skipping invalid input), which must not come from a mail header.
bool IsCharsetToken(std::string_view charset) {
  if (charset.empty() || charset.size() > 64) return false;
  for (char c : charset) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == ':' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// Converts the whole of `text` from `charset` to UTF-8; false on an unknown charset or on
// input that is invalid or incomplete in it.
bool ConvertToUtf8(std::string_view text, std::string_view charset, std::string* utf8) {
  if (!IsCharsetToken(charset)) return false;
  const std::string from(charset);
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  utf8->clear();
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char buffer[4096];
  bool ok = true;
  // A final call with no input flushes the shift state of stateful charsets.
  for (bool flushing = false;;) {
    char* out = buffer;
    size_t out_left = sizeof buffer;
    const size_t rc = flushing ? iconv(cd, nullptr, nullptr, &out, &out_left)
                               : iconv(cd, &in, &in_left, &out, &out_left);
    utf8->append(buffer, static_cast<size_t>(out - buffer));
    if (rc != static_cast<size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    if (errno == E2BIG) continue;
    ok = false;  // EILSEQ: invalid sequence; EINVAL: incomplete at the end
    break;
  }
  iconv_close(cd);
  return ok;
}

// Reads 16-bit units from `bytes` in the given byte order.
std::u16string UnitsFrom(std::string_view bytes, bool little_endian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(static_cast<char16_t>(little_endian ? (a | b << 8) : (a << 8 | b)));
  }
  return units;
}

bool HasWellFormedSurrogates(std::u16string_view units) {
  for (size_t i = 0; i < units.size(); ++i) {
    if (IsHighSurrogate(units[i])) {
      if (i + 1 >= units.size() || !IsLowSurrogate(units[i + 1])) return false;
      ++i;
    } else if (IsLowSurrogate(units[i])) {
      return false;
    }
  }
  return true;
}

// The string ends at its first zero unit. Only zero units may follow it (a terminator and its
// padding); anything else would be lost, and a text is never passed on cut short.
bool EndAtFirstZero(std::u16string* units) {
  const size_t zero = units->find(char16_t{0});
  if (zero == std::u16string::npos) return true;
  for (size_t i = zero; i < units->size(); ++i) {
    if ((*units)[i] != 0) return false;
  }
  units->resize(zero);
  return true;
}

// What SequenceLength returns for a sequence that the end of the bytes cuts short.
constexpr size_t kCutShort = 5;

// The length of the multi-byte sequence at the start of `bytes` (its lead byte at least 0x80),
// with its value in *value: 2 to 4; 0 when it is invalid (a continuation byte as lead, a five-
// or six-byte form, a wrong continuation, an over-long form, a surrogate, beyond U+10FFFF);
// kCutShort when the bytes end before the sequence does and what is there could start one.
size_t SequenceLength(std::string_view bytes, uint32_t* value) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  size_t length;
  uint32_t smallest;
  if ((lead & 0xE0) == 0xC0) {
    *value = lead & 0x1F, length = 2, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    *value = lead & 0x0F, length = 3, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    *value = lead & 0x07, length = 4, smallest = 0x10000;
  } else {
    return 0;
  }
  const size_t present = std::min(length, bytes.size());
  for (size_t k = 1; k < present; ++k) {
    const auto next = static_cast<unsigned char>(bytes[k]);
    if ((next & 0xC0) != 0x80) return 0;
    *value = *value << 6 | (next & 0x3F);
  }
  if (present < length) return kCutShort;
  if (*value < smallest || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return 0;
  return length;
}

// The bytes end at their first NUL; only NULs may follow it, as EndAtFirstZero for units.
bool EndAtFirstNul(std::string_view* bytes) {
  const size_t nul = bytes->find('\0');
  if (nul == std::string_view::npos) return true;
  if (bytes->find_first_not_of('\0', nul) != std::string_view::npos) return false;
  *bytes = bytes->substr(0, nul);
  return true;
}

}  // namespace

bool Utf8ToUtf16(std::string_view bytes, std::u16string* units) {
  units->clear();
  units->reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      units->push_back(static_cast<char16_t>(lead));
      ++i;
      continue;
    }
    uint32_t value;
    const size_t length = SequenceLength(bytes.substr(i), &value);
    if (length == 0 || length == kCutShort) return false;
    if (value > 0xFFFF) {
      value -= 0x10000;
      units->push_back(static_cast<char16_t>(0xD800 | value >> 10));
      units->push_back(static_cast<char16_t>(0xDC00 | (value & 0x3FF)));
    } else {
      units->push_back(static_cast<char16_t>(value));
    }
    i += length;
  }
  return true;
}

bool IsUtf8(std::string_view bytes) {
  const size_t size = bytes.size();
  const char* data = bytes.data();
  size_t i = 0;
  while (i < size) {
    // Runs of ASCII, the bulk of any SOAP message, are passed eight bytes at a time.
    while (size - i >= 8) {
      uint64_t word;
      std::memcpy(&word, data + i, sizeof word);
      if (word & 0x8080808080808080u) break;
      i += 8;
    }
    if (i == size) break;
    if (static_cast<unsigned char>(data[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t value;
    const size_t length = SequenceLength(bytes.substr(i), &value);
    if (length == 0 || length == kCutShort) return false;
    i += length;
  }
  return true;
}

bool Utf16ToUtf8(std::u16string_view units, std::string* bytes) {
  bytes->clear();
  bytes->reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t value = units[i];
    if (value == 0) continue;
    if (IsHighSurrogate(value)) {
      if (i + 1 >= units.size() || !IsLowSurrogate(units[i + 1])) return false;
      value = 0x10000 + ((value - 0xD800) << 10 | (units[i + 1] - 0xDC00));
      ++i;
    } else if (IsLowSurrogate(value)) {
      return false;
    }
    if (value < 0x80) {
      bytes->push_back(static_cast<char>(value));
    } else if (value < 0x800) {
      bytes->push_back(static_cast<char>(0xC0 | value >> 6));
      bytes->push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
      bytes->push_back(static_cast<char>(0xE0 | value >> 12));
      bytes->push_back(static_cast<char>(0x80 | (value >> 6 & 0x3F)));
      bytes->push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
      bytes->push_back(static_cast<char>(0xF0 | value >> 18));
      bytes->push_back(static_cast<char>(0x80 | (value >> 12 & 0x3F)));
      bytes->push_back(static_cast<char>(0x80 | (value >> 6 & 0x3F)));
      bytes->push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
  }
  return true;
}

bool TextToFilterString(std::string_view text, std::string_view charset, std::u16string* units) {
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    *units = UnitsFrom(text.substr(2), text[0] == '\xFF');
    return HasWellFormedSurrogates(*units) && EndAtFirstZero(units);
  }
  bool ok;
  if (text.starts_with("\xEF\xBB\xBF")) {
    ok = Utf8ToUtf16(text.substr(3), units);
  } else if (IsUtf8Charset(charset)) {
    ok = Utf8ToUtf16(text, units);
  } else {
    std::string utf8;
    ok = ConvertToUtf8(text, charset, &utf8) && Utf8ToUtf16(utf8, units);
  }
  return ok && EndAtFirstZero(units);
}

bool TextToFilterUtf8(std::string_view text, std::string_view charset, std::string* storage,
                      std::string_view* utf8) {
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    std::u16string units;
    if (!TextToFilterString(text, charset, &units) || !Utf16ToUtf8(units, storage)) return false;
    *utf8 = *storage;
    return true;
  }
  std::string_view bytes;
  if (text.starts_with("\xEF\xBB\xBF")) {
    bytes = text.substr(3);
  } else if (IsUtf8Charset(charset)) {
    bytes = text;
  } else {
    if (!ConvertToUtf8(text, charset, storage)) return false;
    bytes = *storage;
  }
  // In UTF-8 a NUL byte is exactly a zero unit, so the text ends where its units would.
  if (!IsUtf8(bytes) || !EndAtFirstNul(&bytes)) return false;
  *utf8 = bytes;
  return true;
}

bool FilterAnswerToText(std::string* answer) {
  // Valid UTF-8 holds no surrogate, so its units always come back as the same bytes.
  if (answer->find('\0') != std::string::npos || !IsUtf8(*answer)) return false;
  if (answer->starts_with("\xEF\xBB\xBF")) answer->erase(0, 3);
  return true;
}

bool FilterStringToText(std::u16string_view units, std::string* text) {
  if (!units.empty() && units.front() == kByteOrderMark) units.remove_prefix(1);
  return Utf16ToUtf8(units, text);
}

}  // namespace envoy
