// TaskHost: the host of a session under test, as envoyd's worker pool is one (service/
// WorkerPool.h), on one thread, so that the tests drive the same RunTask that envoyd runs.
//
// Run makes one step of a session on the caller's thread and returns what the step waits for.
// Start steps the session on the host's own thread instead: at once, and then whenever what the
// last step waits for has come (its descriptor readable, or its time), or when WakeAt asks for
// a step (a tick, an administrator's order), until Stop. WaitForSteps waits (on a condition
// variable, within a limit) until that many steps have returned.
//
// The host's clock (Now) is the steady clock moved on by what the test has added (Advance).
// The mailbox server's slot is always free.
//
// Threads: Run on the test's thread; WakeAt, the counts and WaitForSteps on any thread.
#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "session/PolledSession.h"

namespace envoy::testing {

class TaskHost : public SessionHost {
 public:
  using Clock = std::chrono::steady_clock;

  ~TaskHost() override { Stop(); }

  Clock::time_point Now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return Clock::now() + offset_;
  }
  void Advance(Clock::duration by) {
    std::lock_guard<std::mutex> lock(mutex_);
    offset_ += by;
  }

  // One step on the caller's thread.
  SessionWait Run(PolledSession* session) {
    const SessionWait wait = session->RunTask(this);
    Count(wait);
    return wait;
  }

  // Steps `session` on the host's thread, the first step at once.
  void Start(PolledSession* session) {
    session_ = session;
    WakeAt(session, Clock::time_point::min());
    thread_ = std::thread([this] { Loop(); });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // A step asked for from elsewhere, at `when` (in the past: now); as the pool's WakeAt.
  void WakeAt(PolledSession*, Clock::time_point when) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wait_ = SessionWait::At(when);
      asked_ = true;
      ++wakes_;
    }
    changed_.notify_all();
  }

  // Until `steps` steps have returned, at most `limit`. false: they did not.
  bool WaitForSteps(int steps, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return steps_ >= steps; });
  }

  int Steps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }
  // The steps that returned a descriptor to watch.
  int Watches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return watches_;
  }
  // The steps asked for by a time: the steps that returned one, and WakeAt (Start's included).
  int Wakes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wakes_;
  }
  // The descriptor the last step returned (-1: none).
  int LastFd() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_fd_;
  }

 private:
  void Count(const SessionWait& wait) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++steps_;
      last_fd_ = wait.fd;
      if (wait.kind == SessionWait::Kind::kDescriptor) ++watches_;
      if (wait.kind == SessionWait::Kind::kTime) ++wakes_;
      // What the step waits for replaces a WakeAt made during it, unless it waits for nothing.
      if (wait.kind != SessionWait::Kind::kNothing) {
        wait_ = wait;
        asked_ = true;
      }
    }
    changed_.notify_all();
  }

  void Loop() {
    for (;;) {
      SessionWait wait;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return asked_ || stop_; });
        if (stop_) return;
        asked_ = false;
        wait = wait_;
      }
      // Until the descriptor is readable or the time has come, looking at Stop and at a WakeAt
      // now and then.
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (stop_) return;
          if (asked_) {
            wait = wait_;
            asked_ = false;
          }
        }
        if (wait.when == Clock::time_point::min()) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wait.when - Now());
        if (left.count() <= 0) break;
        const int slice = static_cast<int>(std::min<int64_t>(left.count(), 20));
        if (wait.kind == SessionWait::Kind::kDescriptor) {
          pollfd descriptor{wait.fd, POLLIN, 0};
          if (poll(&descriptor, 1, slice) > 0) break;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        }
      }
      Run(session_);
    }
  }

  PolledSession* session_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  Clock::duration offset_{};
  bool stop_ = false;
  bool asked_ = false;
  SessionWait wait_;  // what the next step waits for
  int steps_ = 0;
  int watches_ = 0;
  int wakes_ = 0;
  int last_fd_ = -1;
};

// A session as the worker pool sees it, that tells the test when its steps have returned
// (WaitForSteps), for the tests that run a session on the real pool. What the session asks of
// its host during a step is asked in its own name, which the pool does not know (no slot caps).
class CountedSession : public PolledSession {
 public:
  explicit CountedSession(PolledSession* session) : session_(session) {}

  bool IsBusy() const override { return session_->IsBusy(); }
  void RequestStop() override { session_->RequestStop(); }
  void Abandon() override { session_->Abandon(); }
  SessionWait RunTask(SessionHost* host) override {
    const SessionWait wait = session_->RunTask(host);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++steps_;
    }
    changed_.notify_all();
    return wait;
  }
  std::string ServerKey() const override { return session_->ServerKey(); }
  bool SelfScheduled() const override { return session_->SelfScheduled(); }
  bool LastFailureWasServerLimit() const override { return session_->LastFailureWasServerLimit(); }
  bool WorkWaitingAtStart() const override { return session_->WorkWaitingAtStart(); }
  SessionControl* Control() override { return session_->Control(); }

  // Until `steps` steps have returned, at most `limit`. false: they did not.
  bool WaitForSteps(int steps, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return steps_ >= steps; });
  }

 private:
  PolledSession* const session_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int steps_ = 0;  // guarded by mutex_
};

}  // namespace envoy::testing
