#include "platform/MessageLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace envoy {

bool MessageLoop::Create(std::unique_ptr<MessageLoop>* loop, std::string* err) {
  int event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (event_fd < 0) {
    *err = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_fd < 0) {
    *err = std::string("timerfd_create: ") + std::strerror(errno);
    close(event_fd);
    return false;
  }
  loop->reset(new MessageLoop(event_fd, timer_fd));
  return true;
}

MessageLoop::MessageLoop(int event_fd, int timer_fd) : event_fd_(event_fd), timer_fd_(timer_fd) {}

MessageLoop::~MessageLoop() {
  close(event_fd_);
  close(timer_fd_);
}

unsigned MessageLoop::SetTimer(unsigned timer_id, uint64_t interval_ms, TimerCallback callback) {
  if (timer_id == 0 || interval_ms == 0) return 0;
  struct itimerspec interval = {};
  interval.it_interval.tv_sec = static_cast<time_t>(interval_ms / 1000);
  interval.it_interval.tv_nsec = static_cast<long>(interval_ms % 1000) * 1000000L;
  interval.it_value = interval.it_interval;
  if (timerfd_settime(timer_fd_, 0, &interval, nullptr) != 0) return 0;
  timer_id_ = timer_id;
  timer_callback_ = std::move(callback);
  return timer_id;
}

void MessageLoop::WatchReadable(int fd, std::function<void()> callback) {
  watches_.push_back(Watch{fd, std::move(callback)});
}

void MessageLoop::Wake() {
  uint64_t one = 1;
  // The counter only saturates after 2^64 - 2 unread posts; a failed write (EAGAIN) then still
  // leaves the descriptor readable, which is all the wake-up needs.
  ssize_t written = write(event_fd_, &one, sizeof one);
  (void)written;
}

void MessageLoop::Post(std::function<void()> function) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(std::move(function));
  }
  Wake();
}

void MessageLoop::PostQuit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty function marks the quit message: it ends the loop in its place in the queue.
    posted_.push_back(nullptr);
  }
  Wake();
}

void MessageLoop::DispatchPosted() {
  uint64_t count;
  ssize_t got = read(event_fd_, &count, sizeof count);
  (void)got;
  for (;;) {
    std::function<void()> function;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (quit_ || posted_.empty()) return;
      function = std::move(posted_.front());
      posted_.pop_front();
      if (!function) {
        quit_ = true;
        return;
      }
    }
    function();
  }
}

bool MessageLoop::Run(std::string* err) {
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (quit_) return true;
    }
    // Rebuilt each pass: a dispatch may add a watch.
    fds.clear();
    fds.push_back(pollfd{event_fd_, POLLIN, 0});
    fds.push_back(pollfd{timer_fd_, POLLIN, 0});
    for (const Watch& watch : watches_) fds.push_back(pollfd{watch.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      *err = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    // Posted messages and quit come before the timer, as a quit posted during a tick ends the
    // loop without a further tick.
    if (fds[0].revents != 0) {
      DispatchPosted();
      continue;
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // A copy: the callback may add a watch and so move the vector.
      std::function<void()> callback = watches_[i - 2].callback;
      callback();
    }
    if (fds[1].revents != 0) {
      // The expiration count says how many ticks fell due since the last read; they are one.
      uint64_t expirations = 0;
      if (read(timer_fd_, &expirations, sizeof expirations) != sizeof expirations) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (quit_) return true;
      }
      if (expirations > 0 && timer_callback_) timer_callback_(timer_id_);
    }
  }
}

}  // namespace envoy
