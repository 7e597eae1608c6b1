// ReportText: formatting of the mail clients' event-log reports.
//
// A report is formatted first, with the client's constant format, and then handed to LogEvent
// through "%s", so that no server, mailbox or address text is ever read as a format.
//
// Threads: both functions are thread-safe.
#pragma once

#include <cstdarg>
#include <string>

namespace envoy {

// printf-style formatting into a string of any length.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same with the arguments as a va_list (for other printf-style functions).
std::string FormatTextV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Reports `text` through LogEvent("%s", ...).
void ReportText(const std::string& text);

}  // namespace envoy
