// StopSignal: a one-shot "stop now" that every network wait of a session can see.
//
// It wraps an eventfd that becomes readable once Raise has been called and stays readable from
// then on. An EventSocket given a StopSignal (SetStopSignal) adds the descriptor to each poll
// set, so a raised signal ends the conversation in hand at its next wait, however slow the peer
// is: the conversation fails with LastError kErrorStopped and nothing more is sent. Processes
// that are waited on (filters) can use the same descriptor.
//
// The eventfd is made at the first call of fd() and given up again by Close (a session does so
// at the end of each run), so a session that waits (a gateway may have a great many) holds no
// descriptor; a signal raised before the eventfd is made is readable from the start.
//
// Threads: Raise, Raised and fd may be called from any thread; the object must outlive every
// socket that watches it. Reset and Close are called only while nothing waits on it.
#pragma once

#include <atomic>
#include <mutex>

namespace envoy {

class StopSignal {
 public:
  StopSignal() = default;
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Wakes every wait on the descriptor, now and later. Idempotent.
  void Raise();
  bool Raised() const { return raised_.load(std::memory_order_acquire); }
  // Clears a raised signal (tests, and a session that starts again).
  void Reset();
  // Closes the eventfd, if one was made, while nothing waits on it; the raised state is kept,
  // and the next fd() makes a new one.
  void Close();
  // Readable while raised; -1 when no eventfd could be made (Raised still works then, but a
  // wait only sees it at its own timeout).
  int fd() const;

 private:
  mutable std::mutex lock_;  // guards fd_ and the pairing of raised_ with the eventfd's count
  mutable int fd_ = -1;
  mutable bool made_ = false;  // an eventfd was asked for (fd_ -1 then means it failed)
  std::atomic<bool> raised_{false};
};

}  // namespace envoy
