/*
 * Checks the bytes of the log, its appending, its treatment of symbolic links and its failure
 * reports, mostly by reading back a file in a scratch directory. The tests of the log itself go
 * through Open, WriteRecord and Close, with a fixed clock where the stamp matters. Two link tests
 * call OpenLog directly instead, so that they can name a user other than the one the process runs
 * as. The tests that give links to other owners skip themselves unless run as root.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/testing/CapturingLogSink.h"
#include "platform/testing/FaultyFileSystem.h"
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

  // Reads in binary, so that CR LF and LF are compared as written. A missing file gives the same
  // empty string as an empty one, so tests that must tell them apart ask exists().
  std::string Contents() {
    std::ifstream file(path_, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  ::envoy::testing::ScratchDirectory scratch_directory_;
  // Stays below scratch_directory_: members are initialised in the order of their declaration, and
  // this one reads that one's path.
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
  // The first response ends in its own line feed and two more follow from WriteRecord, hence
  // three. The second record's empty texts also show three: one ends the heading and two follow
  // the text.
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
  // The last Flush of a brief record comes before its closing mark, so the mark is still absent
  // here and appears only after Close.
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
  // No clock is needed: with logging off WriteRecord returns before it asks for the time.
  TransactionLog off(path_, false, true);
  off.Open();
  off.WriteRecord("x", "y", "z");
  off.Close();
  EXPECT_FALSE(std::filesystem::exists(path_)) << "logging off: no file is created";

  testing::CapturingLogSink syslog;
  TransactionLog missing_dir(scratch_ + "/no/such/dir/entry.log", true, true);
  missing_dir.Open();
  // The open fails with ENOENT, which is none of the three error codes that Open reports.
  EXPECT_TRUE(syslog.Texts().empty()) << "a missing directory is not reported";
  EXPECT_FALSE(missing_dir.IsOpen());
  missing_dir.WriteRecord("x", "y", "z");
  missing_dir.Close();
  // Checks the topmost missing directory, so a parent created on the way to the log would be
  // noticed.
  EXPECT_FALSE(std::filesystem::exists(scratch_ + "/no"));
}

// The link in the last component of the log path, by its owner. uid 4242 plays envoyd's user.
TEST_F(TransactionLogTest, SymbolicLinkIsFollowedOnlyWhenRootOrTheDaemonUserOwnsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "links owned by other users need root (lchown)";
  constexpr uid_t kDaemonUser = 4242;
  constexpr uid_t kSomeoneElse = 4343;
  struct Case {
    const char* why;
    uid_t link_owner;
    bool dangling;  // the target does not exist yet
    bool opens;
  };
  const Case cases[] = {
      {.why = "root's link", .link_owner = 0, .dangling = false, .opens = true},
      {.why = "the daemon user's link",
       .link_owner = kDaemonUser,
       .dangling = false,
       .opens = true},
      {.why = "someone else's link", .link_owner = kSomeoneElse, .dangling = false, .opens = false},
      {.why = "someone else's dangling link",
       .link_owner = kSomeoneElse,
       .dangling = true,
       .opens = false},
      {.why = "the daemon user's dangling link creates its target",
       .link_owner = kDaemonUser,
       .dangling = true,
       .opens = true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string target = scratch_ + "/target-" + std::to_string(n);
    // The number is raised only after both names are built, so a case's target and link share it
    // and no case meets the files of another.
    const std::string link = scratch_ + "/link-" + std::to_string(n++);
    if (!c.dangling) std::ofstream(target) << "before\n";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // lchown changes the link itself; chown would follow it, change the target's owner instead and
    // fail on a dangling link.
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);

    LogOpenFailure failure;
    std::unique_ptr<File> file;
    // The process stays root, while ownership is judged for user 4242 because that uid is passed
    // in.
    const bool opened = PosixFileSystem()->OpenLog(link, 0640, kDaemonUser, &file, &failure);
    EXPECT_EQ(opened, c.opens);
    if (opened) {
      std::string err;
      ASSERT_TRUE(file->Append("x", &err)) << err;
      ASSERT_TRUE(file->Close(&err)) << err;
      // Hides the outer file, which is closed by now. Reading the target and not the link shows
      // that the byte went through the link, after the old text where there was one.
      std::ifstream file(target);
      std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, c.dangling ? "x" : "before\nx");
    } else {
      EXPECT_TRUE(failure.link_refused);
      EXPECT_EQ(failure.link, link);
      EXPECT_EQ(failure.link_owner, c.link_owner);
      EXPECT_EQ(std::filesystem::exists(target), !c.dangling) << "the target is not created";
      if (!c.dangling) {
        // The 7 bytes are "before" and its line feed; an appended byte would make 8.
        EXPECT_EQ(std::filesystem::file_size(target), 7u) << "nor written";
      }
    }
  }
}

TEST_F(TransactionLogTest, EveryLinkOfAChainMustPass) {
  if (geteuid() != 0) GTEST_SKIP() << "links owned by other users need root (lchown)";
  const std::string target = scratch_ + "/target";
  std::ofstream(target) << "";
  // entry.log (root's) -> middle (someone else's, relative) -> target
  ASSERT_EQ(symlink(target.c_str(), (scratch_ + "/middle").c_str()), 0);
  ASSERT_EQ(lchown((scratch_ + "/middle").c_str(), 4343, 4343), 0);
  // A relative link counts from the directory that holds it, so "middle" means scratch_ +
  // "/middle", the name expected in failure.link below.
  ASSERT_EQ(symlink("middle", path_.c_str()), 0);

  LogOpenFailure failure;
  std::unique_ptr<File> file;
  EXPECT_FALSE(PosixFileSystem()->OpenLog(path_, 0640, 4242, &file, &failure));
  EXPECT_TRUE(failure.link_refused);
  EXPECT_EQ(failure.link, scratch_ + "/middle");

  // A loop ends after kMaxLogLinks links.
  const std::string loop = scratch_ + "/loop";
  // The link names itself. Root creates it, so its owner passes at each step and only the limit on
  // the number of links ends the walk.
  ASSERT_EQ(symlink("loop", loop.c_str()), 0);
  // The refusal above left link_refused true; without a fresh value the next check of it could
  // fail on that old result.
  failure = LogOpenFailure();
  EXPECT_FALSE(PosixFileSystem()->OpenLog(loop, 0640, 4242, &file, &failure));
  EXPECT_FALSE(failure.link_refused);
  EXPECT_EQ(failure.error, ELOOP);
}

TEST_F(TransactionLogTest, RefusedLinkIsReportedOnceUntilAnOpenSucceeds) {
  if (geteuid() != 0) GTEST_SKIP() << "links owned by other users need root (lchown)";
  const std::string target = scratch_ + "/target";
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  ASSERT_EQ(lchown(path_.c_str(), 4343, 4343), 0);
  testing::CapturingLogSink syslog;
  TransactionLog log(path_, true, true, &march4th_);
  // The second pass meets the same refusal with failure_reported_ already set, so it adds no
  // second text.
  for (int run = 0; run < 2; ++run) {
    log.Open();
    EXPECT_FALSE(log.IsOpen());
    log.WriteRecord("x", "secret request", "");
    log.Close();
  }
  const std::string report = "Error: transaction log <" + path_ +
                             "> not opened: the symbolic link <" + path_ +
                             "> belongs to user 4343, neither root nor envoyd's user.";
  EXPECT_EQ(syslog.Texts(), std::vector<std::string>{report});
  EXPECT_FALSE(std::filesystem::exists(target));

  // Once the link is gone an open succeeds; a later refusal is reported again.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  // Nothing is at path_ now, so Open creates a plain file there, and its success clears
  // failure_reported_.
  log.Open();
  EXPECT_TRUE(log.IsOpen());
  log.Close();
  // Removes the file that the successful Open created; symlink fails with EEXIST when the name is
  // taken.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  ASSERT_EQ(lchown(path_.c_str(), 4343, 4343), 0);
  log.Open();
  // One text covers both refusals of the loop and the other belongs to this last Open.
  EXPECT_EQ(syslog.Texts().size(), 2u);
}

// Driven through a file system that fails on demand: a log that cannot be opened is reported
// once and its records are skipped; a write that fails loses only what it was to write, and the
// records after it are written.
TEST_F(TransactionLogTest, FailuresOfTheFileLoseOnlyTheirRecords) {
  ::envoy::testing::FaultyFileSystem files;
  ::envoy::testing::CapturingLogSink syslog;
  TransactionLog log(path_, true, false, &march4th_, &files);

  // Two failures are set up, one for each pass of the loop below, so that the second Open fails
  // too and can show that it stays unreported.
  files.FailAt(::envoy::testing::FaultyFileSystem::Op::kOpen, 1, EACCES, "entry.log");
  files.FailAt(::envoy::testing::FaultyFileSystem::Op::kOpen, 2, EACCES, "entry.log");
  for (int run = 0; run < 2; ++run) {
    log.Open();
    EXPECT_FALSE(log.IsOpen());
    log.WriteRecord("lost", "", "");
    log.Close();
  }
  ASSERT_EQ(syslog.Texts().size(), 1u) << "reported once, when the failure begins";
  EXPECT_EQ(syslog.Texts()[0], "Error: transaction log <" + path_ +
                                   "> cannot be opened: Permission denied.");

  files.Reset();
  // The first Append after opening is the 5-byte opening mark. Put drops the error, so WriteRecord
  // goes on with the stamp, the summary and the closing mark.
  files.FailAt(::envoy::testing::FaultyFileSystem::Op::kAppend, 1, ENOSPC, "entry.log");
  log.Open();
  ASSERT_TRUE(log.IsOpen());
  log.WriteRecord("first", "", "");
  log.WriteRecord("second", "", "");
  log.Close();
  // The opening mark of the first record is what failed.
  EXPECT_EQ(Contents(),
            "2002-03-04T05:06:07Z first\n*\r\n*\r\n\r\n2002-03-04T05:06:07Z second\n*\r\n");
}

TEST_F(TransactionLogTest, DestructorClosesAnOpenLog) {
  {
    TransactionLog log(path_, true, false, &march4th_);
    log.Open();
    log.WriteRecord("one", "", "");
  }
  // The closing mark was not flushed by WriteRecord, so finding it here shows that the destructor
  // went through Close.
  EXPECT_EQ(Contents(), "*\r\n\r\n2002-03-04T05:06:07Z one\n*\r\n");
}

TEST_F(TransactionLogTest, TimeStampIsUtc) {
  const char* old_tz = getenv("TZ");
  // Copied before setenv, which may overwrite or free the text that old_tz points to; afterwards
  // old_tz is only compared with null.
  const std::string saved = old_tz ? old_tz : "";
  // With this zone a conversion to local time would stamp the epoch as 1969-12-31T19:00:00Z, five
  // hours early, and the check would fail.
  setenv("TZ", "America/New_York", 1);
  tzset();
  const FixedClock epoch(0, 3600);
  TransactionLog log(path_, true, false, &epoch);
  log.Open();
  log.WriteRecord("x", "", "");
  log.Close();
  // An unset TZ and an empty one both leave saved empty, so the pointer decides which state is put
  // back.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library take up the restored zone, so that later tests in this process do not run
  // in New York time.
  tzset();
  EXPECT_EQ(Contents(), "*\r\n\r\n1970-01-01T00:00:00Z x\n*\r\n");
}

}  // namespace
}  // namespace envoy
