#include "net/StopSignal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

namespace envoy {
namespace {

bool Readable(int fd) {
  pollfd descriptor{fd, POLLIN, 0};
  return poll(&descriptor, 1, 0) == 1;
}

// Between two runs a session closes its stop signal's eventfd: it holds no descriptor while it
// waits, and a stop raised meanwhile is seen by the next run's descriptor at once.
TEST(StopSignalTest, CloseGivesUpTheDescriptorAndKeepsTheRaisedState) {
  StopSignal stop;
  const int first = stop.fd();
  ASSERT_GE(first, 0);
  EXPECT_FALSE(Readable(first));
  stop.Close();
  EXPECT_EQ(fcntl(first, F_GETFD), -1) << "closed";
  stop.Close();  // nothing to close
  stop.Raise();
  EXPECT_TRUE(stop.Raised());
  const int second = stop.fd();
  ASSERT_GE(second, 0);
  EXPECT_TRUE(Readable(second)) << "raised while closed";
  stop.Reset();
  EXPECT_FALSE(Readable(stop.fd()));
  EXPECT_EQ(stop.fd(), second) << "made once per run";
}

}  // namespace
}  // namespace envoy
