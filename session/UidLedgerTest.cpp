#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/testing/FaultyFileSystem.h"
#include "platform/testing/ScratchDirectory.h"
#include "session/UidLedger.h"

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

// Damage costs only what is damaged: every key that reads back is kept, the load says what was
// wrong, and the next save writes the ledger anew whole. A file that is no ledger at all gives
// no key (none of it can be trusted to name a mail); a directory in its place cannot be read.
TEST(UidLedgerTest, ADamagedLedgerKeepsItsValidKeysAndIsWrittenAnew) {
  const std::string head = "envoy-ledger 2 " + std::string(19, '0') + "7\n";
  const struct {
    const char* why;
    std::string contents;
    std::vector<std::string> keys;  // kept
    std::string error;              // of the load ("" when it reads whole)
    uint64_t settled;
  } cases[] = {
      {.why = "whole", .contents = head + "a\nb\n", .keys = {"a", "b"}, .error = "", .settled = 7},
      {.why = "the first version", .contents = "envoy-ledger 1\na\n", .keys = {"a"}, .error = "",
       .settled = 0},
      {.why = "empty", .contents = "", .keys = {}, .error = "not a ledger: ", .settled = 0},
      {.why = "no final line feed", .contents = head + "a\nb\nc", .keys = {"a", "b"},
       .error = "1 line of ", .settled = 7},
      {.why = "one bad escape", .contents = head + "a\nb%G1\nc\n", .keys = {"a", "c"},
       .error = "1 line of ", .settled = 7},
      {.why = "a cut escape", .contents = head + "a%4\n\x01\nz\n", .keys = {"\x01", "z"},
       .error = "1 line of ", .settled = 7},
      {.why = "wrong magic", .contents = "envoy-ledgr 2\na\n", .keys = {}, .error = "not a ledger: ",
       .settled = 0},
      {.why = "a settled number cut short", .contents = "envoy-ledger 2 12\na\n", .keys = {},
       .error = "not a ledger: ", .settled = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScratchDirectory scratch;
    std::ofstream(scratch.Path("ledger"), std::ios::binary) << c.contents;
    std::string error;
    UidLedger ledger(scratch.path());
    EXPECT_EQ(ledger.Load(&error), c.error.empty());
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    std::vector<std::string> kept;
    for (const char* key : {"a", "b", "c", "\x01", "z"}) {
      if (ledger.Contains(key)) kept.push_back(key);
    }
    EXPECT_EQ(kept, c.keys);
    EXPECT_EQ(ledger.size(), c.keys.size());
    EXPECT_EQ(ledger.settled(), c.settled);
    EXPECT_EQ(ledger.changed(), !c.error.empty()) << "a damaged ledger is to be written anew";
    ASSERT_TRUE(ledger.Save(&error)) << error;
    UidLedger again(scratch.path());
    EXPECT_TRUE(again.Load(&error)) << error;
    EXPECT_EQ(again.size(), c.keys.size());
  }
}

// What stands in the ledger's place and is not a file is never read: Load moves it aside, and
// so does a Save that finds it there, under a name of its own each time.
TEST(UidLedgerTest, WhatIsNotAFileIsMovedAsideByLoadAndBySave) {
  ScratchDirectory scratch;
  const std::string path = scratch.Path("ledger");
  std::string error;
  struct Case {
    const char* why;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a directory", [&] { std::filesystem::create_directories(path + "/inside"); }},
      {"a pipe (reading it would wait for a writer)",
       [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"a symbolic link", [&] { std::filesystem::create_symlink("/etc/passwd", path); }},
  };
  std::set<std::string> asides;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    c.make();
    UidLedger ledger(scratch.path());
    EXPECT_FALSE(ledger.Load(&error));
    EXPECT_EQ(error, "not a file: " + path);
    EXPECT_TRUE(ledger.changed());
    EXPECT_EQ(ledger.size(), 0u);
    ASSERT_TRUE(ledger.moved_aside().starts_with(path + ".broken-")) << ledger.moved_aside();
    EXPECT_TRUE(asides.insert(ledger.moved_aside()).second) << "a name of its own";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_TRUE(ledger.Add("uid-1"));
    ASSERT_TRUE(ledger.Save(&error)) << error;
    EXPECT_TRUE(ledger.moved_aside().empty());
    EXPECT_FALSE(ledger.Displaced());

    // In its place again while in use: the next Save moves it aside and keeps every key.
    std::filesystem::remove(path);
    std::filesystem::create_directories(path + "/inside");
    EXPECT_TRUE(ledger.Displaced());
    EXPECT_TRUE(ledger.Add("uid-2"));
    ASSERT_TRUE(ledger.Save(&error)) << error;
    EXPECT_TRUE(asides.insert(ledger.moved_aside()).second) << ledger.moved_aside();
    EXPECT_TRUE(std::filesystem::is_directory(ledger.moved_aside() + "/inside"));
    UidLedger after(scratch.path());
    ASSERT_TRUE(after.Load(&error)) << error;
    EXPECT_TRUE(after.Contains("uid-1"));
    EXPECT_TRUE(after.Contains("uid-2"));
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace envoy
