#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/MessageLoop.h"

namespace envoy {
namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<MessageLoop> NewLoop() {
  std::unique_ptr<MessageLoop> loop;
  std::string err;
  // A gtest ASSERT needs a function returning void, so a failed Create is only recorded here and
  // the test goes on.
  EXPECT_TRUE(MessageLoop::Create(&loop, &err)) << err;
  return loop;
}

TEST(MessageLoopTest, PostedFunctionsRunInOrderOnTheRunThreadUntilQuit) {
  auto loop = NewLoop();
  std::vector<int> seen;
  std::thread::id run_thread = std::this_thread::get_id();
  bool on_run_thread = true;
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i) {
      // i is captured by value because the function may run after the iteration, or the whole
      // poster thread, has ended.
      loop->Post([&, i] {
        seen.push_back(i);
        on_run_thread = on_run_thread && std::this_thread::get_id() == run_thread;
      });
    }
    loop->PostQuit();
    loop->Post([&] { seen.push_back(99); });  // after quit: never run
  });
  std::string err;
  EXPECT_TRUE(loop->Run(&err)) << err;
  // The poster captures locals by reference, so it must end before they go out of scope.
  poster.join();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(on_run_thread);
}

TEST(MessageLoopTest, TimerTicksOneIntervalAfterArmingThenPeriodically) {
  auto loop = NewLoop();
  std::vector<Clock::time_point> ticks;
  Clock::time_point armed = Clock::now();
  ASSERT_EQ(loop->SetTimer(888, 40,
                           [&](unsigned id) {
                             EXPECT_EQ(id, 888u);
                             ticks.push_back(Clock::now());
                             if (ticks.size() == 3) loop->PostQuit();
                           }),
            888u);
  std::string err;
  ASSERT_TRUE(loop->Run(&err)) << err;
  ASSERT_EQ(ticks.size(), 3u);
  // Ticks are due 40 and 120 ms after arming; each bound leaves one millisecond for rounding.
  EXPECT_GE(ticks[0] - armed, std::chrono::milliseconds(39));
  EXPECT_GE(ticks[2] - armed, std::chrono::milliseconds(119));
}

// A tick that outlasts several intervals is followed by one tick, not by a burst that catches
// up on the missed ones. Counted, not timed: the ten periods the slow tick takes would come as
// ten ticks at once after it; coalesced, the 30 ms after it hold the one tick for all of them
// and at most two more on the timer's own period. A busy machine only delays ticks, which
// coalesces them further.
TEST(MessageLoopTest, TicksThatFallDueDuringATickCoalesce) {
  auto loop = NewLoop();
  std::vector<Clock::time_point> ticks;
  Clock::time_point slow_end{};
  ASSERT_NE(loop->SetTimer(888, 20,
                           [&](unsigned) {
                             ticks.push_back(Clock::now());
                             if (ticks.size() == 1) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(200));
                               slow_end = Clock::now();
                             } else if (ticks.back() - slow_end >= std::chrono::milliseconds(60)) {
                               loop->PostQuit();
                             }
                           }),
            0u);
  std::string err;
  ASSERT_TRUE(loop->Run(&err)) << err;
  ASSERT_GE(ticks.size(), 2u);
  size_t soon_after = 0;
  for (size_t i = 1; i < ticks.size(); ++i) {
    soon_after += ticks[i] - slow_end <= std::chrono::milliseconds(30);
  }
  EXPECT_LE(soon_after, 3u) << "the ticks missed during the slow one came as a burst";
}

TEST(MessageLoopTest, QuitPostedDuringATickEndsTheLoopBeforeTheNextTick) {
  auto loop = NewLoop();
  int ticks = 0;
  loop->SetTimer(888, 10, [&](unsigned) {
    ++ticks;
    loop->PostQuit();
    // When the callback returns, both the quit and another tick are pending, and the quit has to
    // win.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the next tick falls due
  });
  std::string err;
  ASSERT_TRUE(loop->Run(&err)) << err;
  EXPECT_EQ(ticks, 1);
}

TEST(MessageLoopTest, SetTimerRefusesZeroAndTakesIntervalsBeyond32Bits) {
  auto loop = NewLoop();
  EXPECT_EQ(loop->SetTimer(888, 0, [](unsigned) {}), 0u);
  EXPECT_EQ(loop->SetTimer(0, 1000, [](unsigned) {}), 0u);
  // 4294967295 seconds in milliseconds: does not fit in 32 bits.
  EXPECT_EQ(loop->SetTimer(888, 4294967295ull * 1000, [](unsigned) {}), 888u);
}

TEST(MessageLoopTest, WatchedDescriptorIsDispatched) {
  auto loop = NewLoop();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  loop->WatchReadable(fds[0], [&] {
    char c;
    if (read(fds[0], &c, 1) == 1) got += c;
    if (got.size() == 2) loop->PostQuit();
  });
  // Both bytes are in the pipe before Run starts and the callback reads one per call, so the test
  // ends only if a descriptor with data left is dispatched again.
  ASSERT_EQ(write(fds[1], "ab", 2), 2);
  std::string err;
  ASSERT_TRUE(loop->Run(&err)) << err;
  EXPECT_EQ(got, "ab");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace envoy
