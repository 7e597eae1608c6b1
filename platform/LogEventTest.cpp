/*
 * Checks what LogEvent hands to a sink: expanded arguments, the cut at the length limit, and
 * percent signs in arguments left alone.
 */
#include "platform/LogEvent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/CapturingLogSink.h"

namespace envoy {
namespace {

class LogEventTest : public ::testing::Test {
 protected:
  testing::CapturingLogSink sink_;
};

TEST_F(LogEventTest, FormatsLikePrintf) {
  LogEvent("Error: server <%s> said %d", "pop.example", 42);
  ASSERT_EQ(sink_.Texts().size(), 1u);
  EXPECT_EQ(sink_.Texts()[0], "Error: server <pop.example> said 42");
}

TEST_F(LogEventTest, CutsAtTwoHundredFiftyFiveCharacters) {
  const std::string long_text(300, 'x');
  LogEvent("%s", long_text.c_str());
  ASSERT_EQ(sink_.Texts().size(), 1u);
  EXPECT_EQ(sink_.Texts()[0], std::string(255, 'x'));

  // The boundary case: 255 characters and the terminator exactly fill the 256-byte buffer, so
  // nothing is cut.
  const std::string exact(255, 'y');
  LogEvent("%s", exact.c_str());
  EXPECT_EQ(sink_.Texts()[1], exact);
}

TEST_F(LogEventTest, ArgumentTextIsNeverInterpreted) {
  // Used as a format, this text would make %n write through a missing pointer argument.
  LogEvent("%s", "100%s %n %d");
  ASSERT_EQ(sink_.Texts().size(), 1u);
  EXPECT_EQ(sink_.Texts()[0], "100%s %n %d");
}

}  // namespace
}  // namespace envoy
