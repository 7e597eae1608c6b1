// WaitForDescriptors: the one wait for "a descriptor is ready, the stop signal is raised or the
// deadline has passed", as every network and process wait of a session makes it.
//
// It polls the caller's descriptors together with the stop signal's descriptor, retries a poll
// that a signal interrupted (the deadline stays where it was), and tells which of the three came
// first. A StopSignal whose eventfd could not be made (fd() is -1) is looked at every 100 ms, so
// a stop is still seen promptly; without a stop signal there is nothing to look at.
//
// Threads: none of its own; it blocks the calling thread. The StopSignal may be raised from any
// thread meanwhile.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <functional>

namespace envoy {

class StopSignal;

enum class WaitResult {
  kReady,     // at least one descriptor shows an event: its revents say which
  kStopped,   // the stop signal is raised (this wins over a ready descriptor)
  kDeadline,  // the deadline passed first
  kFailed,    // poll(2) failed for a reason other than a signal: errno tells which
};

// The most descriptors one wait watches, besides the stop signal.
constexpr size_t kMostWaitDescriptors = 4;

// The clock the deadline is read on; empty means std::chrono::steady_clock.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Waits until one of fds[0..count) shows an event it asks for, `stop` (may be null) is raised,
// or `deadline` passes on `now`. On kReady every fds[i].revents is what poll(2) set; on any
// other result they are 0. A deadline that has passed on entry (or after an interrupted poll)
// gives kDeadline without a look, so that a caller that loops over reads cannot go on past it;
// otherwise a stop already raised gives kStopped without a look.
// count is at most kMostWaitDescriptors (more fails with EINVAL); a negative fd is skipped, as
// poll(2) does.
WaitResult WaitForDescriptors(pollfd* fds, size_t count, const StopSignal* stop,
                              std::chrono::steady_clock::time_point deadline,
                              const SteadyNow& now = {});

// One look without waiting: kReady, kStopped or kFailed as above, and kDeadline when nothing is
// ready. For a caller that has something to do at once but must still see the stop and what the
// descriptors show.
WaitResult LookAtDescriptors(pollfd* fds, size_t count, const StopSignal* stop);

}  // namespace envoy
