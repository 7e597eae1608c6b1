#include "session/UidLedger.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "platform/testing/FaultyFileSystem.h"
#include "platform/testing/ScratchDirectory.h"

namespace envoy {
namespace {

using testing::FaultyFileSystem;
using testing::ScratchDirectory;

TEST(UidLedgerTest, KeysOfAnyBytesSurviveASaveAndAFailedSaveKeepsTheOldLedger) {
  ScratchDirectory scratch;
  std::string error;
  const std::string odd("a b\n%\x01\xff", 7);
  {
    UidLedger ledger(scratch.path());
    ASSERT_TRUE(ledger.Load(&error)) << "no file yet: empty";
    EXPECT_EQ(ledger.size(), 0u);
    EXPECT_TRUE(ledger.Add("uid-1"));
    EXPECT_FALSE(ledger.Add("uid-1"));
    EXPECT_TRUE(ledger.Add(odd));
    EXPECT_TRUE(ledger.Add("3 7"));  // opaque: e.g. an IMAP UIDVALIDITY and UID
    ASSERT_TRUE(ledger.Save(&error)) << error;
    EXPECT_FALSE(ledger.changed());
  }
  UidLedger ledger(scratch.path());
  ASSERT_TRUE(ledger.Load(&error)) << error;
  EXPECT_TRUE(ledger.Contains("uid-1"));
  EXPECT_TRUE(ledger.Contains(odd));
  EXPECT_TRUE(ledger.Contains("3 7"));
  ledger.KeepOnly({"uid-1", "uid-9"});
  EXPECT_TRUE(ledger.changed());
  EXPECT_EQ(ledger.size(), 1u);

  // The new ledger's rename fails: the old one stays whole, and no scrap is left.
  FaultyFileSystem fs;
  fs.FailAt(FaultyFileSystem::Op::kRename, 1, EIO);
  UidLedger failing(scratch.path(), &fs);
  ASSERT_TRUE(failing.Load(&error));
  failing.KeepOnly({});
  EXPECT_FALSE(failing.Save(&error));
  UidLedger after(scratch.path());
  ASSERT_TRUE(after.Load(&error));
  EXPECT_EQ(after.size(), 3u);
  std::vector<std::string> names;
  ASSERT_TRUE(PosixFileSystem()->ListDirectory(scratch.path(), &names, &error));
  EXPECT_EQ(names, std::vector<std::string>{"ledger"});
}

}  // namespace
}  // namespace envoy
