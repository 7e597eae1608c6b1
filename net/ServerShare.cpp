/*
 * Keeps a count of taken slots and of waiting callers for each server key, under one mutex.
 * TryAcquire and Acquire raise the taken count while it is below the cap; Release lowers it, wakes
 * the waiters and then runs the callback. ServerShareSlot pairs one Acquire with its Release.
 * Taking and releasing must use the same key text, since the map compares keys as plain strings.
 */
#include "net/ServerShare.h"

#include <algorithm>
#include <cctype>

#include "net/StopSignal.h"

namespace envoy {

namespace {
// How often a waiting Acquire looks at the stop signal: the signal is an eventfd, which a
// condition variable cannot watch.
constexpr auto kStopLookInterval = std::chrono::milliseconds(50);
}  // namespace

std::string ServerShareKey(const std::string& host, uint16_t port) {
  std::string key = host;
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The colon test comes first, so front() is not reached for an empty host. "::1" with port 25
  // becomes "[::1]:25".
  if (key.find(':') != std::string::npos && key.front() != '[') key = "[" + key + "]";
  return key + ":" + std::to_string(port);
}

bool ServerShare::TryAcquire(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  Count& count = counts_[key];
  if (cap_ != 0 && count.taken >= cap_) return false;
  ++count.taken;
  return true;
}

bool ServerShare::Acquire(const std::string& key, const StopSignal* stop,
                          std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  Count* count = &counts_[key];
  ++count->waiting;
  for (;;) {
    // A free slot is looked for before the stop and the deadline, so a call whose deadline has
    // already passed still takes one that is free.
    if (cap_ == 0 || count->taken < cap_) {
      --count->waiting;
      ++count->taken;
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if ((stop && stop->Raised()) || now >= deadline) break;
    released_.wait_until(lock, std::min(deadline, now + kStopLookInterval));
    count = &counts_[key];  // std::map keeps its nodes; the name only reads again
  }
  --count->waiting;
  if (count->taken == 0 && count->waiting == 0) counts_.erase(key);
  return false;
}

void ServerShare::Release(const std::string& key) {
  std::function<void(const std::string&)> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(key);
    // A release with nothing taken changes no count, so taken cannot wrap below zero, and runs no
    // callback.
    if (it == counts_.end() || it->second.taken == 0) return;
    --it->second.taken;
    if (it->second.taken == 0 && it->second.waiting == 0) counts_.erase(it);
    callback = on_release_;
  }
  // One condition variable serves all keys: waking a single waiter could pick one that waits for
  // another server.
  released_.notify_all();
  if (callback) callback(key);
}

unsigned ServerShare::InUse(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second.taken;
}

unsigned ServerShare::Waiting(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second.waiting;
}

void ServerShare::SetReleaseCallback(std::function<void(const std::string& key)> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_release_ = std::move(callback);
}

bool ServerShareSlot::Acquire(ServerShare* share, const std::string& key, const StopSignal* stop,
                              std::chrono::steady_clock::time_point deadline) {
  // With a cap of 1, taking the same key again would otherwise wait for the slot this object
  // itself holds.
  Reset();
  if (share == nullptr) return true;
  if (!share->Acquire(key, stop, deadline)) return false;
  share_ = share;
  key_ = key;
  return true;
}

void ServerShareSlot::Reset() {
  if (share_ == nullptr) return;
  share_->Release(key_);
  share_ = nullptr;
  key_.clear();
}

}  // namespace envoy
