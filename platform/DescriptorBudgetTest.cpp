/*
 * Checks the budget arithmetic, the once-only reports and the raising of the limit. The first two
 * tests use budgets of their own, not the global one, so their counts and report flags start
 * fresh. The last one changes the real limit of the test process and puts it back, since later
 * tests in that process would run under it.
 */
#include "platform/DescriptorBudget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/testing/CapturingLogSink.h"

namespace envoy {
namespace {

TEST(DescriptorBudgetTest, RestingConnectionsGetTheLimitLessTheReserve) {
  struct Case {
    uint64_t limit;
    unsigned workers;
    uint64_t want;
    const char* why;
  };
  // Worked through, the first two wanted values are 864 and 64992. In the third case 4 workers
  // reserve 64 + 64 = 128, more than 100, so nothing is left; UINT64_MAX stays as it is instead of
  // losing the reserve.
  const Case cases[] = {
      {.limit = 1024, .workers = 6, .want = 1024 - 64 - 6 * 16, .why = "systemd's default"},
      {.limit = 65536, .workers = 30, .want = 65536 - 64 - 30 * 16, .why = "the unit's"},
      {.limit = 100, .workers = 4, .want = 0, .why = "the reserve is larger: none rest"},
      {.limit = UINT64_MAX, .workers = 4, .want = UINT64_MAX, .why = "no limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    DescriptorBudget budget;
    budget.Configure(c.limit, c.workers);
    EXPECT_EQ(budget.resting_limit(), c.want);
  }
}

// Resting connections take what is left up to the budget; the first refusal is reported once
// with the limit and how to raise it, and a descriptor given back lets the next one rest. A
// descriptor that could not be made is reported once too.
TEST(DescriptorBudgetTest, ShortageIsReportedOnceAndCostsOnlyWhatDidNotFit) {
  testing::CapturingLogSink sink;
  DescriptorBudget budget;
  // The limit is 64 + 2 * 16 + 3 = 99, which leaves room for exactly three.
  budget.Configure(kDescriptorReserveBase + 2 * kDescriptorReservePerWorker + 3, 2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.TakeResting()) << i;
  EXPECT_FALSE(budget.TakeResting());
  EXPECT_FALSE(budget.TakeResting());
  budget.GiveBackResting();
  EXPECT_TRUE(budget.TakeResting()) << "the one given back";
  EXPECT_FALSE(budget.TakeResting());
  EXPECT_EQ(budget.resting(), 3u);
  budget.NoteExhausted("a socket: Too many open files");
  budget.NoteExhausted("a socket: Too many open files");
  const std::vector<std::string> texts = sink.Texts();
  // Three refusals and two exhaustions, yet one text of each kind.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0],
            "Too few file descriptors: the limit of open files is 99, room for 3 IMAP mailboxes "
            "in IDLE; the others are polled at each tick. Raise LimitNOFILE= of the service "
            "(systemctl edit envoyd) and restart it.");
  // The number is left out of the comparison: it is the real limit of the process, not the 99
  // configured above.
  EXPECT_EQ(texts[1].rfind("Out of file descriptors (the limit of open files is ", 0), 0u);
  EXPECT_NE(texts[1].find("could not be opened (a socket: Too many open files). Raise "
                          "LimitNOFILE= of the service"),
            std::string::npos)
      << texts[1];
}

TEST(DescriptorBudgetTest, RaiseOpenFileLimitLiftsTheSoftLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64) GTEST_SKIP() << "no hard limit";
  rlimit lowered = before;
  // Below the hard limit, which is at least 64 here, so there is something to raise.
  lowered.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  uint64_t soft = 0;
  std::string err;
  EXPECT_TRUE(RaiseOpenFileLimit(&soft, &err)) << err;
  EXPECT_EQ(soft, static_cast<uint64_t>(before.rlim_max));
  EXPECT_EQ(OpenFileLimit(), static_cast<uint64_t>(before.rlim_max));
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace envoy
