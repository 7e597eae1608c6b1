#include "net/IdleConnectionCloser.h"

#include <algorithm>
#include <thread>

#include "net/EventSocket.h"

namespace envoy {

IdleConnectionCloser& IdleConnectionCloser::Get() {
  static IdleConnectionCloser* closer = new IdleConnectionCloser;  // never deleted
  return *closer;
}

void IdleConnectionCloser::Watch(EventSocket* connection,
                                 std::chrono::steady_clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(mutex_);
  watched_[connection] = deadline;
  if (!running_) {
    running_ = true;
    std::thread([this] { Run(); }).detach();
    return;
  }
  // The thread sleeps until its earliest deadline: woken only for an earlier one.
  if (deadline < next_) wake_.notify_one();
}

void IdleConnectionCloser::Unwatch(const EventSocket* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  watched_.erase(const_cast<EventSocket*>(connection));
}

size_t IdleConnectionCloser::Watched() {
  std::lock_guard<std::mutex> lock(mutex_);
  return watched_.size();
}

void IdleConnectionCloser::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto it = watched_.begin(); it != watched_.end();) {
      if (it->second <= now) {
        it->first->ClosePark(/*clean=*/true);
        it = watched_.erase(it);
      } else {
        next = std::min(next, it->second);
        ++it;
      }
    }
    if (watched_.empty()) {
      running_ = false;  // the next Watch starts a thread again
      return;
    }
    next_ = next;
    wake_.wait_until(lock, next);
  }
}

}  // namespace envoy
