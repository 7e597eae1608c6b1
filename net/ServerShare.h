// ServerShare: how many connections the gateway holds at once to each server, and at most how
// many it may.
//
// A server is named by its "host:port" key (ServerShareKey). Every connection to it takes a
// slot first and gives it back when it is closed; at most `cap` slots of one key are taken at
// once, whoever takes them. The POP3 and IMAP servers' slots are taken by the scheduler around a
// session's task (TryAcquire: a session whose server has no free slot waits in line without
// holding a worker); the SMTP and HTTP clients take theirs around the connection (Acquire, which
// waits for a free slot as long as the StopSignal and the deadline allow).
//
// The count is per key, held while there is a slot taken or a waiter: memory grows with the
// servers in use, not with the connections made. A cap of 0 means no limit (the count is kept
// all the same, for the status).
//
// Threads: every member may be called from any thread. The release callback (SetReleaseCallback)
// runs on the thread that gave the slot back, after the share's own lock is released, so it may
// call back into the share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace envoy {

class StopSignal;

// "host:port" with the host in lower case; an IPv6 literal in brackets.
std::string ServerShareKey(const std::string& host, uint16_t port);

class ServerShare {
 public:
  explicit ServerShare(unsigned cap) : cap_(cap) {}
  ServerShare(const ServerShare&) = delete;
  ServerShare& operator=(const ServerShare&) = delete;

  unsigned cap() const { return cap_; }

  // Takes a slot of `key` if one is free; false (nothing taken) when `cap` are taken.
  bool TryAcquire(const std::string& key);
  // Takes a slot of `key`, waiting for one to be given back; false (nothing taken) when `stop`
  // (may be null) is raised or `deadline` passes first.
  bool Acquire(const std::string& key, const StopSignal* stop,
               std::chrono::steady_clock::time_point deadline);
  // Gives back a slot taken by TryAcquire or Acquire.
  void Release(const std::string& key);

  // Slots of `key` taken now.
  unsigned InUse(const std::string& key) const;
  // Callers of Acquire that wait for a slot of `key` now.
  unsigned Waiting(const std::string& key) const;

  // Called with the key after every Release (the scheduler starts a session waiting for it).
  void SetReleaseCallback(std::function<void(const std::string& key)> callback);

 private:
  struct Count {
    unsigned taken = 0;
    unsigned waiting = 0;
  };
  const unsigned cap_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, Count> counts_;                    // guarded by mutex_
  std::function<void(const std::string&)> on_release_;     // guarded by mutex_
};

// A slot held for a scope: taken by Acquire, given back by the destructor.
class ServerShareSlot {
 public:
  ServerShareSlot() = default;
  ~ServerShareSlot() { Reset(); }
  ServerShareSlot(const ServerShareSlot&) = delete;
  ServerShareSlot& operator=(const ServerShareSlot&) = delete;

  // Gives back what is held, then takes a slot of `key` from `share` (nullptr: no limit, true at
  // once). false: nothing held (stopped or past the deadline).
  bool Acquire(ServerShare* share, const std::string& key, const StopSignal* stop,
               std::chrono::steady_clock::time_point deadline);
  void Reset();
  bool held() const { return share_ != nullptr; }

 private:
  ServerShare* share_ = nullptr;
  std::string key_;
};

}  // namespace envoy
