/*
 * Wraps a non-blocking monotonic timerfd: Open arms it, the caller polls fd(), and Consume reads
 * the expiration count, which makes the descriptor unreadable until the next expiry.
 */
#include "platform/IntervalTimer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace envoy {

IntervalTimer::~IntervalTimer() {
  if (fd_ >= 0) close(fd_);
}

bool IntervalTimer::Open(uint64_t interval_ms, std::string* err) {
  if (interval_ms == 0) {
    *err = "an interval of 0";
    return false;
  }
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) {
    *err = std::strerror(errno);
    return false;
  }
  itimerspec period{};
  period.it_interval.tv_sec = static_cast<time_t>(interval_ms / 1000);
  // The remainder keeps tv_nsec below one second: 1500 ms gives 1 s and 500000000 ns.
  period.it_interval.tv_nsec = static_cast<long>(interval_ms % 1000) * 1000000;
  period.it_value = period.it_interval;
  if (timerfd_settime(fd, 0, &period, nullptr) != 0) {
    *err = std::strerror(errno);
    close(fd);
    return false;
  }
  // Replaced only once the new timer is armed, so a failed Open leaves an earlier timer running.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  return true;
}

uint64_t IntervalTimer::Consume() {
  uint64_t expirations = 0;
  if (fd_ < 0 || read(fd_, &expirations, sizeof expirations) != sizeof expirations) return 0;
  return expirations;
}

}  // namespace envoy
