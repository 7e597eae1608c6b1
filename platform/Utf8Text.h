// Utf8Text: reading UTF-8 one code point at a time, strictly (RFC 3629): no overlong forms, no
// surrogates, nothing above U+10FFFF, no sequence cut short by the end of the text.
//
// Threads: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace envoy {

// The code point of `text` at *at (which must be below text.size()) into *cp, with *at moved past
// it. false for invalid UTF-8 there, with *at and *cp unchanged.
inline bool NextCodePoint(std::string_view text, size_t* at, uint32_t* cp) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b = byte(*at);
  int extra;
  uint32_t value;
  if (b < 0x80) {
    extra = 0;
    value = b;
  } else if ((b & 0xe0) == 0xc0) {
    extra = 1;
    value = b & 0x1f;
  } else if ((b & 0xf0) == 0xe0) {
    extra = 2;
    value = b & 0x0f;
  } else if ((b & 0xf8) == 0xf0) {
    extra = 3;
    value = b & 0x07;
  } else {
    return false;
  }
  if (*at + static_cast<size_t>(extra) >= text.size()) return false;
  for (int i = 1; i <= extra; ++i) {
    unsigned char c = byte(*at + static_cast<size_t>(i));
    if ((c & 0xc0) != 0x80) return false;
    value = (value << 6) | (c & 0x3f);
  }
  static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  if (value < kMinimum[extra] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    return false;
  }
  *at += static_cast<size_t>(extra) + 1;
  *cp = value;
  return true;
}

}  // namespace envoy
