// MessageLoop: the run thread's message loop and periodic timer.
//
// One thread (the run thread) creates the loop, arms its timer and calls Run; Run waits in
// poll(2) and dispatches, on that thread, the functions posted to the loop, the ticks of the
// timer and the readiness of watched file descriptors, until the quit message arrives.
//
// The timer is periodic: the first tick comes one full interval after SetTimer, then one every
// interval. A tick is dispatched only between other dispatches, so ticks never overlap; ticks
// that fall due while one is still running (or while anything else blocks the loop) coalesce
// into a single tick, with no catching up.
//
// Threads: PostQuit and Post may be called from any thread (and PostQuit from nothing but a
// thread, never a signal handler: signals reach the loop through a watched signalfd). Every
// other operation belongs to the run thread. The loop owns its descriptors and closes them when
// destroyed; a watched descriptor stays the caller's.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace envoy {

class MessageLoop {
 public:
  using TimerCallback = std::function<void(unsigned timer_id)>;

  // Creates the loop's descriptors (an eventfd for posted messages and quit, a timerfd for the
  // timer). false with *err when the system refuses them.
  static bool Create(std::unique_ptr<MessageLoop>* loop, std::string* err);

  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // Arms the periodic timer with `interval_ms` milliseconds (64 bits wide, so any number of
  // seconds times 1000 fits) and makes `callback` its tick. Returns `timer_id` (which must not
  // be 0) once armed, 0 when the timer cannot be armed: an interval of 0 is refused here, never
  // taken as "disarm" or "as fast as possible". Arming again replaces the interval and callback.
  unsigned SetTimer(unsigned timer_id, uint64_t interval_ms, TimerCallback callback);

  // Dispatches `callback` on the run thread each time `fd` is readable. The callback must
  // consume what made the descriptor readable.
  void WatchReadable(int fd, std::function<void()> callback);

  // Queues `function` for the run thread. Safe from any thread.
  void Post(std::function<void()> function);

  // Posts the quit message: Run returns once the dispatch in progress (if any) and the functions
  // posted before it have run; nothing posted after it runs. Safe from any thread; posting it
  // more than once is harmless.
  void PostQuit();

  // Waits for and dispatches messages until the quit message arrives. Returns true after
  // quit; false with *err when waiting itself failed.
  bool Run(std::string* err);

 private:
  MessageLoop(int event_fd, int timer_fd);
  void Wake();
  void DispatchPosted();

  const int event_fd_;
  const int timer_fd_;
  unsigned timer_id_ = 0;
  TimerCallback timer_callback_;
  struct Watch {
    int fd;
    std::function<void()> callback;
  };
  std::vector<Watch> watches_;

  // Shared with posting threads.
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;  // guarded by mutex_; empty entry = quit
  bool quit_ = false;                         // guarded by mutex_; set by the run thread
};

}  // namespace envoy
