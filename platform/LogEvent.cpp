/*
 * Formats printf-style texts into a stack buffer and passes them to one process-wide sink, held in
 * an atomic pointer. While that pointer is null, texts go to standard output, so logging works
 * before SetLogSink is called. Both built-in sinks are function-local statics, made on first use
 * and never owned by callers.
 */
#include "platform/LogEvent.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace envoy {
namespace {

class StdoutSink : public LogSink {
 public:
  void Write(std::string_view text) override {
    // One write per text, so that texts from several threads never interleave.
    std::string line(text);
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(mutex_);
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class SyslogSink : public LogSink {
 public:
  void Write(std::string_view text) override {
    std::call_once(opened_, [] { openlog("envoyd", LOG_PID | LOG_NDELAY, LOG_DAEMON); });
    // A string_view need not end in a null character, which %s requires.
    std::string copy(text);
    syslog(LOG_DAEMON | LOG_INFO, "%s", copy.c_str());
  }

 private:
  std::once_flag opened_;
};

std::atomic<LogSink*> current_sink{nullptr};

}  // namespace

LogSink* StandardOutputLogSink() {
  static StdoutSink sink;
  return &sink;
}

LogSink* SystemLogSink() {
  static SyslogSink sink;
  return &sink;
}

LogSink* SetLogSink(LogSink* sink) { return current_sink.exchange(sink); }

void LogEvent(const char* format, ...) {
  char buffer[kLogEventMaxLength + 1];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length < 0) return;
  // vsnprintf returns the untruncated length: for 300 characters it stores 255 and a terminator,
  // so the view must stop at 255.
  size_t size = static_cast<size_t>(length) < kLogEventMaxLength ? static_cast<size_t>(length)
                                                                 : kLogEventMaxLength;
  LogSink* sink = current_sink.load();
  if (sink == nullptr) sink = StandardOutputLogSink();
  sink->Write(std::string_view(buffer, size));
}

}  // namespace envoy
