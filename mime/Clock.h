// Clock: the current time and the local time zone, as the reply composer sees them.
//
// The reply's Date and Message-Id come from a Clock, so that tests can fix the moment and the
// zone. SystemClock reads the real time and the process's local zone (TZ and the system's
// zone data, through localtime_r); FixedClock returns one moment in a zone of a fixed offset.
//
// Threads: both implementations keep no mutable state and may be used from any thread.
#pragma once

#include <cstdint>
#include <ctime>

namespace envoy {

class Clock {
 public:
  virtual ~Clock() = default;

  // Seconds since 1970-01-01 00:00 UTC.
  virtual int64_t Now() const = 0;

  // The local broken-down time of `seconds` (seconds since the epoch) into *local, and the
  // offset of local time from UTC in effect at that moment into *utc_offset_seconds (east
  // positive, daylight saving included).
  virtual void LocalTime(int64_t seconds, std::tm* local, long* utc_offset_seconds) const = 0;
};

// The real clock and the process's local time zone. Not owned by the caller.
const Clock& SystemClock();

// A clock that always returns `now`, in a zone `utc_offset_seconds` east of UTC.
class FixedClock : public Clock {
 public:
  FixedClock(int64_t now, long utc_offset_seconds) : now_(now), offset_(utc_offset_seconds) {}

  int64_t Now() const override { return now_; }
  void LocalTime(int64_t seconds, std::tm* local, long* utc_offset_seconds) const override;

 private:
  int64_t now_;
  long offset_;
};

}  // namespace envoy
