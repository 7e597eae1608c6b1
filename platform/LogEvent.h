// LogEvent: the one reporting facility of envoyd.
//
// LogEvent formats a text in the manner of printf into a 256-character buffer (a longer text is
// cut to its first 255 characters) and hands it to the current sink. The service installs the
// system-log sink (syslog, ident "envoyd", LOG_DAEMON, LOG_INFO for every text); otherwise texts
// go to standard output followed by a line feed.
//
// The format is always a constant of the program. A text from outside (host names, mailbox
// names, protocol replies) or one formatted before is passed only as an argument through "%s".
//
// Threads: LogEvent may be called from any thread. The sink is chosen once, before the threads
// that log start; SetLogSink is not meant to race with LogEvent (tests set it in SetUp).
#pragma once

#include <string_view>

namespace envoy {

// The longest text LogEvent reports.
inline constexpr size_t kLogEventMaxLength = 255;

// Receives each formatted text. Write may be called from several threads at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view text) = 0;
};

// The sink that writes each text and a line feed to standard output (the default).
LogSink* StandardOutputLogSink();

// The sink that reports each text to syslog under the ident "envoyd", facility LOG_DAEMON,
// priority LOG_INFO. Opens the log on first use.
LogSink* SystemLogSink();

// Makes `sink` (not owned; must outlive its use) the current sink. nullptr restores standard
// output. Returns the previous sink.
LogSink* SetLogSink(LogSink* sink);

void LogEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace envoy
