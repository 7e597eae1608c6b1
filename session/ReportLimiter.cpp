/*
 * Keeps a map from each finished text to its last write time and repeat count; Report updates it,
 * and FlushLocked, run under the caller's lock, drops expired entries.
 */
#include "session/ReportLimiter.h"

#include <cstdarg>
#include <utility>

#include "net/ReportText.h"
#include "platform/LogEvent.h"

namespace envoy {

ReportLimiter::ReportLimiter(std::string mailbox, std::chrono::milliseconds window, Now now)
    : mailbox_(std::move(mailbox)),
      window_(window),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

ReportLimiter::~ReportLimiter() { Flush(true); }

void ReportLimiter::Reportf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Formatted before limiting, so the same format with different arguments gives separate entries.
  const std::string text = FormatTextV(format, args);
  va_end(args);
  Report(text);
}

void ReportLimiter::Report(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read under the lock, so a thread that waited cannot bring a time older than an entry's.
  const Clock::time_point now = now_();
  auto [entry, first] = seen_.try_emplace(text);
  Seen& seen = entry->second;
  // A new entry's time is still the clock's epoch, so `first` must decide before the subtraction
  // counts.
  if (!first && now - seen.made < window_) {
    ++seen.more;
  } else {
    LogEvent("%s", text.c_str());
    // Must precede the reset below, which clears the count and start time it prints.
    if (seen.more > 0) WriteCount(seen, now);
    seen = {now, 0};
  }
  FlushLocked(false, now);
}

void ReportLimiter::Flush(bool all) {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked(all, now_());
}

void ReportLimiter::FlushLocked(bool all, Clock::time_point now) {
  for (auto at = seen_.begin(); at != seen_.end();) {
    const Seen& seen = at->second;
    if (!all && now - seen.made < window_) {
      ++at;
      continue;
    }
    // Its window has passed: what was counted is told, and the text is forgotten.
    if (seen.more > 0) {
      // With a 60 s window, a text at 0, 20 and 40 s, flushed at 75 s, is written again with count
      // 2 and 75 seconds.
      LogEvent("%s", at->first.c_str());
      WriteCount(seen, now);
    }
    at = seen_.erase(at);
  }
}

void ReportLimiter::WriteCount(const Seen& seen, Clock::time_point now) const {
  LogEvent(kSessionRepeated, mailbox_.c_str(), seen.more,
           static_cast<unsigned>(
               std::chrono::duration_cast<std::chrono::seconds>(now - seen.made).count()));
}

}  // namespace envoy
