// StopSignal: a one-shot "stop now" that every network wait of a session can see.
//
// It wraps an eventfd that becomes readable once Raise has been called and stays readable from
// then on. An EventSocket given a StopSignal (SetStopSignal) adds the descriptor to each poll
// set, so a raised signal ends the conversation in hand at its next wait, however slow the peer
// is: the conversation fails with LastError kErrorStopped and nothing more is sent. Processes
// that are waited on (filters) can use the same descriptor.
//
// Threads: Raise and Raised may be called from any thread; the object must outlive every
// socket that watches it. Reset re-arms it and is called only while nothing waits on it.
#pragma once

#include <atomic>

namespace envoy {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Wakes every wait on the descriptor, now and later. Idempotent.
  void Raise();
  bool Raised() const;
  // Clears a raised signal (tests, and a session that starts again).
  void Reset();
  // Readable while raised; -1 when no eventfd could be made (Raised still works then, but a
  // wait only sees it at its own timeout).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> raised_{false};
};

}  // namespace envoy
