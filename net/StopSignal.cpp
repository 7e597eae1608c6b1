/*
 * Pairs an atomic flag with a non-blocking eventfd; raising sets both, resetting clears both, and
 * without a descriptor the flag works alone.
 */
#include "net/StopSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace envoy {

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) close(fd_);
}

void StopSignal::Raise() {
  raised_.store(true, std::memory_order_release);
  if (fd_ < 0) return;
  uint64_t one = 1;
  // The counter only grows; a full counter (never reached) is readable anyway.
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

bool StopSignal::Raised() const { return raised_.load(std::memory_order_acquire); }

void StopSignal::Reset() {
  raised_.store(false, std::memory_order_release);
  if (fd_ < 0) return;
  uint64_t count = 0;
  // One read takes the count back to zero, however many raises it holds.
  [[maybe_unused]] ssize_t n = read(fd_, &count, sizeof count);
}

}  // namespace envoy
