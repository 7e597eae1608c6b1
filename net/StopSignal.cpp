/*
 * Pairs an atomic flag with a lazily made eventfd under one mutex, so whichever comes second, the
 * raise or the descriptor's creation, does the write that makes it readable.
 */
#include "net/StopSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace envoy {
namespace {

void Signal(int fd) {
  uint64_t one = 1;
  // The counter only grows; a full counter (never reached) is readable anyway.
  [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

}  // namespace

StopSignal::~StopSignal() {
  if (fd_ >= 0) close(fd_);
}

int StopSignal::fd() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!made_) {
    // Set even if eventfd fails, so later calls return -1 without retrying until Close.
    made_ = true;
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ >= 0 && raised_.load(std::memory_order_acquire)) Signal(fd_);
  }
  return fd_;
}

void StopSignal::Raise() {
  std::lock_guard<std::mutex> guard(lock_);
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  if (fd_ >= 0) Signal(fd_);
}

void StopSignal::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  raised_.store(false, std::memory_order_release);
  if (fd_ < 0) return;
  uint64_t count = 0;
  // One read zeroes the whole count; EFD_NONBLOCK keeps it from hanging when nothing was raised.
  [[maybe_unused]] ssize_t n = read(fd_, &count, sizeof count);
}

void StopSignal::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  made_ = false;
}

}  // namespace envoy
