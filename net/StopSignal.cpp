#include "net/StopSignal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace envoy {

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) close(fd_);
}

void StopSignal::Raise() {
  if (fd_ < 0) return;
  uint64_t one = 1;
  // The counter only grows; a full counter (never reached) is readable anyway.
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

bool StopSignal::Raised() const {
  if (fd_ < 0) return false;
  pollfd descriptor{fd_, POLLIN, 0};
  return poll(&descriptor, 1, 0) == 1 && (descriptor.revents & POLLIN);
}

void StopSignal::Reset() {
  if (fd_ < 0) return;
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = read(fd_, &count, sizeof count);
}

}  // namespace envoy
