/*
 * Formats in two passes, one to measure and one to write, so no fixed buffer limits a report's
 * length.
 */
#include "net/ReportText.h"

#include <cstdarg>
#include <cstdio>

#include "platform/LogEvent.h"

namespace envoy {

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatTextV(format, args);
  va_end(args);
  return text;
}

std::string FormatTextV(const char* format, va_list args) {
  va_list copy;
  // The measuring pass uses up the copy, leaving args for the writing pass.
  va_copy(copy, args);
  int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (length > 0) {
    // vsnprintf also writes a NUL: "abc" needs 4 bytes, then shrinks to 3.
    text.resize(static_cast<size_t>(length) + 1);
    vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
  }
  return text;
}

void ReportText(const std::string& text) { LogEvent("%s", text.c_str()); }

}  // namespace envoy
