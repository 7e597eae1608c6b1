/*
 * Keeps parked connections in two tables, by connection with a deadline and by key in the order
 * they were watched, and closes those that expire or exceed their key's limit. Watch, Unwatch and
 * Run remove entries through Drop with mutex_ held, so the tables agree. One detached thread
 * sleeps until the earliest deadline and ends when nothing is left.
 */
#include "net/IdleConnectionCloser.h"

#include <algorithm>
#include <thread>

#include "net/EventSocket.h"

namespace envoy {

IdleConnectionCloser& IdleConnectionCloser::Get() {
  static IdleConnectionCloser* closer = new IdleConnectionCloser;  // never deleted
  return *closer;
}

std::map<EventSocket*, IdleConnectionCloser::Entry>::iterator IdleConnectionCloser::Drop(
    std::map<EventSocket*, Entry>::iterator it, bool close) {
  auto list = by_key_.find(it->second.key);
  if (list != by_key_.end()) {
    std::deque<EventSocket*>& connections = list->second;
    connections.erase(std::find(connections.begin(), connections.end(), it->first));
    if (connections.empty()) by_key_.erase(list);
  }
  if (close) it->first->ClosePark(/*clean=*/true);
  // Returns the next entry, so that Run can go on with its loop after a removal.
  return watched_.erase(it);
}

void IdleConnectionCloser::Watch(EventSocket* connection,
                                 std::chrono::steady_clock::time_point deadline,
                                 const std::string& key, size_t most_per_key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto old = watched_.find(connection);
  // Must come before the entry is overwritten, as Drop needs the old key to find the connection's
  // old place.
  if (old != watched_.end()) Drop(old, /*close=*/false);
  watched_[connection] = {deadline, key};
  std::deque<EventSocket*>& of_key = by_key_[key];
  of_key.push_back(connection);
  // With a limit of at least 1 there are two or more here, so the connection just added is never
  // the one closed.
  if (of_key.size() > std::max<size_t>(most_per_key, 1)) {
    Drop(watched_.find(of_key.front()), /*close=*/true);  // the one idle longest
  }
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
  auto it = watched_.find(const_cast<EventSocket*>(connection));
  if (it != watched_.end()) Drop(it, /*close=*/false);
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
      if (it->second.deadline <= now) {
        it = Drop(it, /*close=*/true);
      } else {
        next = std::min(next, it->second.deadline);
        ++it;
      }
    }
    if (watched_.empty()) {
      // Cleared under the same lock under which Watch tests it, so no connection is left without a
      // thread.
      running_ = false;  // the next Watch starts a thread again
      return;
    }
    next_ = next;
    // Releases the lock while asleep; after any wake the loop works out the deadlines anew.
    wake_.wait_until(lock, next);
  }
}

}  // namespace envoy
