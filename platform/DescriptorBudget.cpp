/*
 * Reads and raises the process's open-file limit and counts resting connections against a share of
 * it. Configure sets that share, and until then TakeResting has no practical bound; each
 * successful TakeResting is to be matched by one GiveBackResting. The counters are atomics changed
 * without a lock, and each kind of shortage is logged by whichever thread sets its flag first.
 */
#include "platform/DescriptorBudget.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "platform/LogEvent.h"

namespace envoy {

namespace {

uint64_t AsLimit(rlim_t value) {
  return value == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(value);
}

}  // namespace

bool RaiseOpenFileLimit(uint64_t* soft, std::string* err) {
  rlimit limits{};
  if (getrlimit(RLIMIT_NOFILE, &limits) != 0) {
    if (soft != nullptr) *soft = UINT64_MAX;
    *err = std::string("getrlimit: ") + std::strerror(errno);
    return false;
  }
  // Set before the attempt, so a refused setrlimit still reports the limit in force.
  if (soft != nullptr) *soft = AsLimit(limits.rlim_cur);
  if (limits.rlim_cur == limits.rlim_max) return true;
  limits.rlim_cur = limits.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limits) != 0) {
    // Under a system call filter that refuses it, the unit's LimitNOFILE= has set both already.
    *err = std::string("setrlimit: ") + std::strerror(errno);
    return false;
  }
  if (soft != nullptr) *soft = AsLimit(limits.rlim_cur);
  return true;
}

uint64_t OpenFileLimit() {
  rlimit limits{};
  if (getrlimit(RLIMIT_NOFILE, &limits) != 0) return UINT64_MAX;
  return AsLimit(limits.rlim_cur);
}

DescriptorBudget& DescriptorBudget::Global() {
  static DescriptorBudget budget;
  return budget;
}

void DescriptorBudget::Configure(uint64_t limit, unsigned workers) {
  // A limit of 1024 with 6 workers leaves 1024 - 64 - 96 = 864. A limit at or below the reserve
  // gives 0 rather than wrapping round.
  const uint64_t reserve = kDescriptorReserveBase + kDescriptorReservePerWorker * workers;
  limit_.store(limit);
  resting_limit_.store(limit == UINT64_MAX ? UINT64_MAX : limit > reserve ? limit - reserve : 0);
}

bool DescriptorBudget::TakeResting() {
  const uint64_t most = resting_limit_.load();
  uint64_t now = resting_.load();
  // A failed exchange reloads now, so the bound is tested again with the fresh count and two
  // threads cannot both take the last place.
  do {
    if (now >= most) {
      if (!short_reported_.exchange(true)) {
        LogEvent(kDescriptorsShortText, static_cast<unsigned long long>(limit_.load()),
                 static_cast<unsigned long long>(most));
      }
      return false;
    }
  } while (!resting_.compare_exchange_weak(now, now + 1));
  return true;
}

void DescriptorBudget::GiveBackResting() {
  uint64_t now = resting_.load();
  while (now > 0 && !resting_.compare_exchange_weak(now, now - 1)) {
  }
}

void DescriptorBudget::NoteExhausted(const std::string& what) {
  if (exhausted_reported_.exchange(true)) return;
  LogEvent(kDescriptorsExhaustedText, static_cast<unsigned long long>(OpenFileLimit()),
           what.c_str());
}

}  // namespace envoy
