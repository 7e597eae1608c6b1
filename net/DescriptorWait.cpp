#include "net/DescriptorWait.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "net/StopSignal.h"

namespace envoy {
namespace {

// How often a stop signal without a descriptor is looked at.
constexpr int64_t kStopSliceMs = 100;
// The longest wait one poll(2) takes; a later deadline is waited for in several.
constexpr int64_t kLongestPollMs = std::numeric_limits<int>::max();

std::chrono::steady_clock::time_point Now(const SteadyNow& now) {
  return now ? now() : std::chrono::steady_clock::now();
}

// One poll of fds and the stop signal, waiting at most `wait_ms` (0 looks). Returns kDeadline
// when nothing happened in that time, with *interrupted set when a signal cut the poll short.
WaitResult PollOnce(pollfd* fds, size_t count, const StopSignal* stop, int stop_fd, int wait_ms,
                    bool* interrupted) {
  pollfd set[kMostWaitDescriptors + 1];
  for (size_t i = 0; i < count; ++i) set[i] = {fds[i].fd, fds[i].events, 0};
  nfds_t watched = static_cast<nfds_t>(count);
  if (stop_fd >= 0) set[watched++] = {stop_fd, POLLIN, 0};
  const int ready = poll(set, watched, wait_ms);
  *interrupted = ready < 0 && errno == EINTR;
  if (ready < 0 && !*interrupted) return WaitResult::kFailed;
  if (stop != nullptr && ((stop_fd >= 0 && set[count].revents != 0) || stop->Raised())) {
    return WaitResult::kStopped;
  }
  if (ready <= 0) return WaitResult::kDeadline;
  for (size_t i = 0; i < count; ++i) fds[i].revents = set[i].revents;
  return WaitResult::kReady;
}

// Refuses more descriptors than one wait holds; clears every revents otherwise.
bool TooMany(pollfd* fds, size_t count) {
  if (count > kMostWaitDescriptors) {
    errno = EINVAL;
    return true;
  }
  for (size_t i = 0; i < count; ++i) fds[i].revents = 0;
  return false;
}

}  // namespace

WaitResult WaitForDescriptors(pollfd* fds, size_t count, const StopSignal* stop,
                              std::chrono::steady_clock::time_point deadline,
                              const SteadyNow& now) {
  if (TooMany(fds, count)) return WaitResult::kFailed;
  const int stop_fd = stop != nullptr ? stop->fd() : -1;
  const bool slices = stop != nullptr && stop_fd < 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Now(now)).count();
    if (left <= 0) return WaitResult::kDeadline;
    if (stop != nullptr && stop->Raised()) return WaitResult::kStopped;
    const int64_t wait = std::min(slices ? std::min(left, kStopSliceMs) : left, kLongestPollMs);
    bool interrupted;
    const WaitResult result =
        PollOnce(fds, count, stop, stop_fd, static_cast<int>(wait), &interrupted);
    if (result != WaitResult::kDeadline) return result;
  }
}

WaitResult LookAtDescriptors(pollfd* fds, size_t count, const StopSignal* stop) {
  if (TooMany(fds, count)) return WaitResult::kFailed;
  const int stop_fd = stop != nullptr ? stop->fd() : -1;
  for (;;) {
    bool interrupted;
    const WaitResult result = PollOnce(fds, count, stop, stop_fd, 0, &interrupted);
    if (!interrupted) return result;
  }
}

}  // namespace envoy
