#include "platform/LogEvent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace envoy {
namespace {

class CapturingSink : public LogSink {
 public:
  void Write(std::string_view text) override { texts.emplace_back(text); }
  std::vector<std::string> texts;
};

class LogEventTest : public testing::Test {
 protected:
  void SetUp() override { previous_ = SetLogSink(&sink_); }
  void TearDown() override { SetLogSink(previous_); }
  CapturingSink sink_;
  LogSink* previous_ = nullptr;
};

TEST_F(LogEventTest, FormatsLikePrintf) {
  LogEvent("Error: server <%s> said %d", "pop.example", 42);
  ASSERT_EQ(sink_.texts.size(), 1u);
  EXPECT_EQ(sink_.texts[0], "Error: server <pop.example> said 42");
}

TEST_F(LogEventTest, CutsAtTwoHundredFiftyFiveCharacters) {
  const std::string long_text(300, 'x');
  LogEvent("%s", long_text.c_str());
  ASSERT_EQ(sink_.texts.size(), 1u);
  EXPECT_EQ(sink_.texts[0], std::string(255, 'x'));

  const std::string exact(255, 'y');
  LogEvent("%s", exact.c_str());
  EXPECT_EQ(sink_.texts[1], exact);
}

TEST_F(LogEventTest, ArgumentTextIsNeverInterpreted) {
  LogEvent("%s", "100%s %n %d");
  ASSERT_EQ(sink_.texts.size(), 1u);
  EXPECT_EQ(sink_.texts[0], "100%s %n %d");
}

}  // namespace
}  // namespace envoy
