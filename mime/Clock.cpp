/*
 * Implements the two clocks, one over the C library's time calls and one that computes its zone
 * from a constant offset.
 */
#include "mime/Clock.h"

#include <time.h>

namespace envoy {
namespace {

class RealClock : public Clock {
 public:
  int64_t Now() const override { return static_cast<int64_t>(std::time(nullptr)); }

  void LocalTime(int64_t seconds, std::tm* local, long* utc_offset_seconds) const override {
    const auto t = static_cast<time_t>(seconds);
    *local = std::tm{};
    localtime_r(&t, local);
    *utc_offset_seconds = local->tm_gmtoff;
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

void FixedClock::LocalTime(int64_t seconds, std::tm* local, long* utc_offset_seconds) const {
  // Shifted seconds read as UTC give the zone's wall time: offset 3600 turns second 0 into 01:00.
  const auto shifted = static_cast<time_t>(seconds + offset_);
  *local = std::tm{};
  gmtime_r(&shifted, local);
  // Must follow gmtime_r, which sets this field to 0.
  local->tm_gmtoff = offset_;
  *utc_offset_seconds = offset_;
}

}  // namespace envoy
