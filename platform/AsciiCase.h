// AsciiCase: case folding of the ASCII letters only.
//
// Protocol keywords, header and parameter names, registry names and switches are matched by
// folding the 26 ASCII letters and nothing else: every other octet (UTF-8 included) stays as it
// is, whatever the process locale says. These are the only case-folding helpers of the tree.
//
// Threads: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace envoy {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// `text` with A-Z turned into a-z.
inline std::string AsciiLowered(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = AsciiLower(c);
  return folded;
}

// Turns a-z into A-Z in place.
inline void UpperCaseAscii(std::string* text) {
  for (char& c : *text) c = AsciiUpper(c);
}

constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

constexpr bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace envoy
