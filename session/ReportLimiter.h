// ReportLimiter: a session's reports to the system log, at most one of each text a window.
//
// Report writes a text (LogEvent) unless the same text was written within the window (a
// minute for envoyd's sessions); then it is counted. The count is written right after the text
// (kSessionRepeated: "The report before this one, for mailbox <M>, came N more times in the last
// S seconds."): when the text is next reported after its window, when the window of a counted
// text has passed at a later Report or Flush(false), and for every counted text at Flush(true)
// (the session ends). A text whose window has passed with nothing counted is forgotten, so
// memory holds only the texts of the last window.
//
// So a mailbox whose server is down for two minutes writes each of its texts about twice, with
// the count of the polls in between, whatever the polling interval.
//
// Threads: every member may be called from any thread (one lock). The clock is injected (tests).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace envoy {

inline constexpr char kSessionRepeated[] =
    "The report before this one, for mailbox <%s>, came %u more times in the last %u seconds.";

class ReportLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `now`: the clock (nullptr: the steady clock).
  ReportLimiter(std::string mailbox, std::chrono::milliseconds window, Now now = nullptr);
  ~ReportLimiter();  // Flush(true)
  ReportLimiter(const ReportLimiter&) = delete;
  ReportLimiter& operator=(const ReportLimiter&) = delete;

  void Report(const std::string& text);
  // Report of the text `format` makes (printf), so that the compiler checks each report's
  // arguments against its text.
  void Reportf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes the counts of the texts whose window has passed (all: of every counted text).
  void Flush(bool all);

 private:
  struct Seen {
    Clock::time_point made;  // when the text was last written
    unsigned more = 0;       // how often it came since
  };
  void FlushLocked(bool all, Clock::time_point now);
  void WriteCount(const Seen& seen, Clock::time_point now) const;

  const std::string mailbox_;
  const std::chrono::milliseconds window_;
  const Now now_;
  std::mutex mutex_;
  std::map<std::string, Seen> seen_;  // guarded by mutex_
};

}  // namespace envoy
