// IntervalTimer: a periodic timer as a file descriptor, for a message loop to watch
// (MessageLoop::WatchReadable) beside the loop's own timer.
//
// Threads: one thread at a time; the descriptor is closed by the destructor.
#pragma once

#include <cstdint>
#include <string>

namespace envoy {

class IntervalTimer {
 public:
  IntervalTimer() = default;
  ~IntervalTimer();
  IntervalTimer(const IntervalTimer&) = delete;
  IntervalTimer& operator=(const IntervalTimer&) = delete;

  // Arms the timer: readable every `interval_ms` (above 0), the first time one interval from
  // now. false with *err when the system refuses it.
  bool Open(uint64_t interval_ms, std::string* err);
  // The descriptor to watch; -1 before Open.
  int fd() const { return fd_; }
  // Takes the expirations since the last call, so that the descriptor is not readable until the
  // next one; returns how many there were.
  uint64_t Consume();

 private:
  int fd_ = -1;
};

}  // namespace envoy
