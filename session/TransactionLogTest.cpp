#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testing/ScratchDirectory.h"
#include "session/TransactionLog.h"

namespace envoy {
namespace {

constexpr std::time_t kMarch4th2002 = 1015218367;  // 2002-03-04T05:06:07Z

class TransactionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_directory_.Made());
    path_ = scratch_ + "/entry.log";
  }

  std::string Contents() {
    std::ifstream file(path_, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  ::envoy::testing::ScratchDirectory scratch_directory_;
  const std::string scratch_ = scratch_directory_.path();
  std::string path_;
  // The zone of a clock is no part of the stamp: it is UTC.
  FixedClock march4th_{kMarch4th2002, -5 * 3600};
};

TEST_F(TransactionLogTest, BriefRecordBytes) {
  TransactionLog log(path_, true, false, &march4th_);
  log.Open();
  log.WriteRecord("FROM: <a@x> TO: <b@y> SERVICE: <http://s/>", "<req/>", "<resp/>");
  log.Close();
  EXPECT_EQ(Contents(),
            "*\r\n\r\n2002-03-04T05:06:07Z FROM: <a@x> TO: <b@y> SERVICE: <http://s/>\n*\r\n");
}

TEST_F(TransactionLogTest, VerboseRecordBytesKeepTheTextsAsTheyAre) {
  TransactionLog log(path_, true, true, &march4th_);
  log.Open();
  log.WriteRecord("S", "<req>\r\n1\r\n</req>", "<resp/>\n");
  log.WriteRecord("ERROR: ILL FORMED REQUEST MESSAGE - Bad 'To' Header.", "", "");
  log.Close();
  EXPECT_EQ(Contents(),
            "*\r\n\r\n2002-03-04T05:06:07Z S\n"
            "\n[REQUEST]\n<req>\r\n1\r\n</req>\n\n"
            "[RESPONSE]\n<resp/>\n\n\n"
            "*\r\n"
            "*\r\n\r\n2002-03-04T05:06:07Z ERROR: ILL FORMED REQUEST MESSAGE - Bad 'To' Header.\n"
            "\n[REQUEST]\n\n\n"
            "[RESPONSE]\n\n\n"
            "*\r\n");
}

TEST_F(TransactionLogTest, RunsAppendAndTheClosingMarkWaitsForTheNextFlush) {
  { std::ofstream(path_) << "older\n"; }
  TransactionLog log(path_, true, false, &march4th_);
  log.Open();
  log.WriteRecord("one", "", "");
  EXPECT_EQ(Contents(), "older\n*\r\n\r\n2002-03-04T05:06:07Z one\n") << "flushed after the line";
  log.Close();
  log.Open();
  log.WriteRecord("two", "", "");
  log.Close();
  EXPECT_EQ(Contents(),
            "older\n*\r\n\r\n2002-03-04T05:06:07Z one\n*\r\n"
            "*\r\n\r\n2002-03-04T05:06:07Z two\n*\r\n");
}

TEST_F(TransactionLogTest, LoggingOffOrUnwritablePathWritesNothing) {
  TransactionLog off(path_, false, true);
  off.Open();
  off.WriteRecord("x", "y", "z");
  off.Close();
  EXPECT_FALSE(std::filesystem::exists(path_)) << "logging off: no file is created";

  TransactionLog missing_dir(scratch_ + "/no/such/dir/entry.log", true, true);
  missing_dir.Open();
  EXPECT_FALSE(missing_dir.IsOpen());
  missing_dir.WriteRecord("x", "y", "z");
  missing_dir.Close();
  EXPECT_FALSE(std::filesystem::exists(scratch_ + "/no"));
}

TEST_F(TransactionLogTest, DestructorClosesAnOpenLog) {
  {
    TransactionLog log(path_, true, false, &march4th_);
    log.Open();
    log.WriteRecord("one", "", "");
  }
  EXPECT_EQ(Contents(), "*\r\n\r\n2002-03-04T05:06:07Z one\n*\r\n");
}

TEST_F(TransactionLogTest, TimeStampIsUtc) {
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  const FixedClock epoch(0, 3600);
  TransactionLog log(path_, true, false, &epoch);
  log.Open();
  log.WriteRecord("x", "", "");
  log.Close();
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(Contents(), "*\r\n\r\n1970-01-01T00:00:00Z x\n*\r\n");
}

}  // namespace
}  // namespace envoy
