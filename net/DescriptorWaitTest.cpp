#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "net/DescriptorWait.h"
#include "net/StopSignal.h"

namespace envoy {
namespace {

using std::chrono::steady_clock;

// What happens to the pipe and the stop signal before and during the wait.
enum class During { kNothing, kWrite, kRaise, kInterruptThenWrite };

struct Case {
  const char* why;
  bool readable = false;             // a byte waits in the pipe before the wait
  bool raised = false;               // the stop is raised before the wait
  During during = During::kNothing;  // done by another thread while it waits
  bool no_stop_descriptor = false;   // the stop signal's eventfd could not be made
  bool clock_past_deadline = false;  // the injected clock reads past the deadline
  bool look = false;                 // LookAtDescriptors instead of a wait
  WaitResult want;
  short want_revents = 0;
};

// Makes every later descriptor fail (EMFILE) while `stop` makes its eventfd: it is left at -1.
void MakeWithoutDescriptor(const StopSignal& stop) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit lowered = limit;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const int fd = stop.fd();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_EQ(fd, -1);
}

void OnSignal(int) {}

TEST(DescriptorWaitTest, TellsWhichCameFirst) {
  // The waits that should end early have a deadline far beyond any busy machine's delay; the
  // thread that acts while they wait gives them time to start waiting first.
  constexpr auto kFar = std::chrono::seconds(30);
  constexpr auto kStartWaiting = std::chrono::milliseconds(50);
  const Case cases[] = {
      {.why = "a byte in the pipe",
       .readable = true,
       .want = WaitResult::kReady,
       .want_revents = POLLIN},
      {.why = "a byte written while it waits",
       .during = During::kWrite,
       .want = WaitResult::kReady,
       .want_revents = POLLIN},
      {.why = "a signal cuts the poll short; the wait goes on",
       .during = During::kInterruptThenWrite,
       .want = WaitResult::kReady,
       .want_revents = POLLIN},
      {.why = "a stop raised before wins over a readable pipe",
       .readable = true,
       .raised = true,
       .want = WaitResult::kStopped},
      {.why = "a stop raised while it waits",
       .during = During::kRaise,
       .want = WaitResult::kStopped},
      {.why = "no eventfd: a stop raised before is seen at once",
       .raised = true,
       .no_stop_descriptor = true,
       .want = WaitResult::kStopped},
      {.why = "no eventfd: a stop raised while it waits is seen at the next slice",
       .during = During::kRaise,
       .no_stop_descriptor = true,
       .want = WaitResult::kStopped},
      {.why = "no eventfd: a readable pipe still ends the wait",
       .readable = true,
       .no_stop_descriptor = true,
       .want = WaitResult::kReady,
       .want_revents = POLLIN},
      {.why = "the deadline passed on the clock: no look, even at a readable pipe",
       .readable = true,
       .clock_past_deadline = true,
       .want = WaitResult::kDeadline},
      {.why = "a look sees the readable pipe",
       .readable = true,
       .look = true,
       .want = WaitResult::kReady,
       .want_revents = POLLIN},
      {.why = "a look at nothing ready does not wait", .look = true, .want = WaitResult::kDeadline},
      {.why = "a look sees a raised stop",
       .readable = true,
       .raised = true,
       .look = true,
       .want = WaitResult::kStopped},
  };
  struct sigaction action = {};
  action.sa_handler = OnSignal;  // no SA_RESTART: the poll fails with EINTR
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    StopSignal stop;
    if (c.no_stop_descriptor) MakeWithoutDescriptor(stop);
    if (c.readable) {
      ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
    }
    if (c.raised) stop.Raise();
    const pthread_t waiter = pthread_self();
    std::thread actor([&] {
      if (c.during == During::kNothing) return;
      std::this_thread::sleep_for(kStartWaiting);
      if (c.during == During::kRaise) stop.Raise();
      if (c.during == During::kInterruptThenWrite) {
        pthread_kill(waiter, SIGUSR1);
        std::this_thread::sleep_for(kStartWaiting);
      }
      if (c.during != During::kRaise) (void)!write(pipe_fds[1], "x", 1);
    });
    const auto start = steady_clock::now();
    const auto deadline = start + kFar;
    SteadyNow now;
    if (c.clock_past_deadline) now = [&] { return deadline + std::chrono::milliseconds(1); };
    pollfd fd = {pipe_fds[0], POLLIN, POLLHUP};  // a stale revents is not kept
    const WaitResult got = c.look ? LookAtDescriptors(&fd, 1, &stop)
                                  : WaitForDescriptors(&fd, 1, &stop, deadline, now);
    actor.join();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(fd.revents, c.want_revents);
    EXPECT_LT(steady_clock::now() - start, kFar) << "ended by what happened, not the deadline";
    close(pipe_fds[0]);
    close(pipe_fds[1]);
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

// With no descriptor at all it is a pause that a stop cuts short.
TEST(DescriptorWaitTest, NoDescriptorsWaitsForTheStopAlone) {
  for (const bool with_descriptor : {true, false}) {
    SCOPED_TRACE(with_descriptor ? "eventfd" : "no eventfd");
    StopSignal stop;
    if (!with_descriptor) MakeWithoutDescriptor(stop);
    std::thread raiser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop.Raise();
    });
    EXPECT_EQ(WaitForDescriptors(nullptr, 0, &stop, steady_clock::now() + std::chrono::seconds(30)),
              WaitResult::kStopped);
    raiser.join();
  }
}

TEST(DescriptorWaitTest, RefusesMoreDescriptorsThanOneWaitHolds) {
  pollfd fds[kMostWaitDescriptors + 1] = {};
  for (pollfd& fd : fds) fd = {-1, POLLIN, 0};
  errno = 0;
  EXPECT_EQ(WaitForDescriptors(fds, kMostWaitDescriptors + 1, nullptr, steady_clock::now()),
            WaitResult::kFailed);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace envoy
