#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/LogEvent.h"
#include "platform/testing/CapturingLogSink.h"
#include "service/ServiceModule.h"

namespace envoy {
namespace {

// The frame in a local run: no service manager, no scheduler.
class ServiceModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("NOTIFY_SOCKET"); }

  testing::CapturingLogSink sink_;
  ServiceModule module_{SessionFactory()};
};

TEST_F(ServiceModuleTest, StopFromTheMainThreadEndsTheRunThreadsLoop) {
  std::thread main_thread([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    module_.ControlHandler(ServiceControl::Stop);
  });
  module_.RunService();
  main_thread.join();
  EXPECT_EQ(module_.status().current_state, ServiceState::StopPending);
  EXPECT_EQ(sink_.Texts(), std::vector<std::string>{"Service started"});
}

// A stop that arrives before the run thread has made its loop is not lost.
TEST_F(ServiceModuleTest, StopBeforeTheLoopExistsStillEndsIt) {
  module_.ControlHandler(ServiceControl::Stop);
  module_.RunService();  // returns instead of waiting for a quit that already came
  EXPECT_EQ(sink_.Texts(), std::vector<std::string>{"Service started"});
}

TEST_F(ServiceModuleTest, OtherRequestsAreLoggedAndChangeNothing) {
  module_.ControlHandler(ServiceControl::Other);
  EXPECT_EQ(module_.status().current_state, ServiceState::Stopped);
  EXPECT_EQ(module_.status().exit_code, 0u);
  EXPECT_EQ(sink_.Texts(), std::vector<std::string>{"Bad service request"});
}

}  // namespace
}  // namespace envoy
