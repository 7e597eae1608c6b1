#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "session/MailSpool.h"
#include "tests/peers/PeerProcess.h"

namespace envoy {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDirectory;

std::vector<std::string> FileNames(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(directory)) {
    names.insert(item.path().filename().string());
  }
  return {names.begin(), names.end()};
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

TEST(SpoolDirectoryNameTest, SafeAndDistinctForDistinctEntries) {
  const struct {
    std::string name;
    std::string expected;
    const char* why;
  } cases[] = {
      {"alice", "alice", "plain names stay as they are"},
      {"Alice", "alice", "the store treats Alice and alice as one entry"},
      {"A_b-9", "a_b-9", "letters, digits, '-' and '_' are kept"},
      {"", "%", "the unnamed value has a name too"},
      {".", "%2E", "never the directory itself"},
      {"..", "%2E%2E", "never the parent"},
      {"../../etc", "%2E%2E%2F%2E%2E%2Fetc", "no way out of the spool"},
      {"a/b", "a%2Fb", "no subdirectory"},
      {"50%", "50%25", "the escape character is escaped"},
      {"a b\tc", "a%20b%09c", "blanks"},
      {"caf\xC3\xA9", "caf%C3%A9", "bytes beyond ASCII, one by one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(SpoolDirectoryName(c.name), c.expected);
  }

  // Names that look alike after one careless step or another.
  const std::vector<std::string> distinct = {"a/b",
                                             "a%2Fb",
                                             "a_b",
                                             "a-b",
                                             "a b",
                                             "%",
                                             "",
                                             "%25",
                                             std::string(300, 'x'),
                                             std::string(300, 'x') + "y",
                                             std::string(150, 'x') + "/" + std::string(100, 'x'),
                                             std::string(150, 'x') + "~" + std::string(100, 'x')};
  std::set<std::string> seen;
  for (const std::string& name : distinct) {
    SCOPED_TRACE(name.substr(0, 20));
    const std::string result = SpoolDirectoryName(name);
    EXPECT_TRUE(seen.insert(result).second) << result;
    EXPECT_LE(result.size(), 215u) << "fits a file name";
    EXPECT_EQ(result.find('/'), std::string::npos);
    // A cut never splits a %XX.
    const size_t tilde = result.find('~');
    if (tilde != std::string::npos) {
      const size_t percent = result.rfind('%', tilde);
      EXPECT_TRUE(percent == std::string::npos || percent + 3 <= tilde) << result;
    }
  }
  EXPECT_EQ(SpoolDirectoryName("a%2Fb"), SpoolDirectoryName("A%2fB")) << "one entry";
  EXPECT_EQ(SpoolDirectoryName(std::string(300, 'X')), SpoolDirectoryName(std::string(300, 'x')));
}

class MailSpoolTest : public ::testing::Test {
 protected:
  std::string Directory() const { return scratch_.path() + "/spool/entry"; }
  ScratchDirectory scratch_;
};

// Lines as the POP3 client gives them: none holds CR LF, but each may hold CR or LF alone.
const MessageLines kMail1 = {"Subject: one", "", "body", ".", "cr at end\r", "\nlf first", "x\ry"};
const MessageLines kMail2 = {""};
const MessageLines kMail3 = {};

TEST_F(MailSpoolTest, WrittenMailsReadBackExactlyInRetrievalOrderAcrossRuns) {
  std::vector<uint64_t> first_ids;
  {
    MailSpool spool(Directory());
    std::vector<uint64_t> ids;
    std::vector<std::string> discarded;
    std::string error;
    ASSERT_TRUE(spool.Recover(&ids, &discarded, &error)) << error;
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(fs::status(Directory()).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const MessageLines* mail : {&kMail1, &kMail2, &kMail3}) {
      uint64_t id = 0;
      ASSERT_TRUE(spool.Write(*mail, &id, &error)) << error;
      first_ids.push_back(id);
    }
    EXPECT_TRUE(spool.HasUncommitted());
    EXPECT_EQ(FileNames(Directory()),
              (std::vector<std::string>{"00000000000000000001.tmp", "00000000000000000002.tmp",
                                        "00000000000000000003.tmp"}))
        << "nothing is a spool file before the commit";
    ASSERT_TRUE(spool.Commit(&error)) << error;
    EXPECT_FALSE(spool.HasUncommitted());
    EXPECT_EQ(FileNames(Directory()),
              (std::vector<std::string>{"00000000000000000001.mail", "00000000000000000002.mail",
                                        "00000000000000000003.mail"}));
    ASSERT_TRUE(spool.Remove(first_ids[1], &error)) << error;
  }

  // The next run finds what is left, and numbers new mails after it.
  MailSpool spool(Directory());
  std::vector<uint64_t> ids;
  std::vector<std::string> discarded;
  std::string error;
  ASSERT_TRUE(spool.Recover(&ids, &discarded, &error)) << error;
  EXPECT_EQ(ids, (std::vector<uint64_t>{first_ids[0], first_ids[2]}));
  EXPECT_TRUE(discarded.empty());
  MessageLines read;
  ASSERT_TRUE(spool.Read(ids[0], &read, &error)) << error;
  EXPECT_EQ(read, kMail1);
  ASSERT_TRUE(spool.Read(ids[1], &read, &error)) << error;
  EXPECT_EQ(read, kMail3);
  uint64_t id = 0;
  ASSERT_TRUE(spool.Write(kMail2, &id, &error));
  EXPECT_EQ(id, 4u);
}

TEST_F(MailSpoolTest, LeftoversOfACrashAreDiscardedOrSetAside) {
  std::string error;
  {
    MailSpool spool(Directory());
    std::vector<uint64_t> ids;
    std::vector<std::string> discarded;
    ASSERT_TRUE(spool.Recover(&ids, &discarded, &error));
    uint64_t id = 0;
    ASSERT_TRUE(spool.Write(kMail1, &id, &error));
    ASSERT_TRUE(spool.Commit(&error));
    ASSERT_TRUE(spool.Write(kMail1, &id, &error));
    ASSERT_TRUE(spool.Commit(&error));
    ASSERT_TRUE(spool.Write(kMail2, &id, &error));  // the crash comes before its commit
  }
  // Damage of every kind a reader can meet: cut short, grown, not a spool file at all.
  const std::string one = Directory() + "/00000000000000000001.mail";
  const std::string whole = [&] {
    std::ifstream in(one, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  WriteFile(Directory() + "/00000000000000000004.mail", whole.substr(0, whole.size() - 3));
  WriteFile(Directory() + "/00000000000000000005.mail", whole + "x\r\n");
  WriteFile(Directory() + "/00000000000000000006.mail", "From: someone\r\n\r\nhello\r\n");
  WriteFile(Directory() + "/00000000000000000007.mail", "envoy-spool 1 2 7\nabc\r\n\r\n");
  WriteFile(Directory() + "/notes.txt", "left alone");

  MailSpool spool(Directory());
  std::vector<uint64_t> ids;
  std::vector<std::string> discarded;
  ASSERT_TRUE(spool.Recover(&ids, &discarded, &error));
  EXPECT_EQ(discarded, std::vector<std::string>{Directory() + "/00000000000000000003.tmp"});
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 4, 5, 6, 7}));
  MessageLines read;
  EXPECT_TRUE(spool.Read(2, &read, &error));
  for (uint64_t damaged : {4, 5, 6}) {
    SCOPED_TRACE(damaged);
    EXPECT_FALSE(spool.Read(damaged, &read, &error));
    EXPECT_NE(error.find(spool.PathOf(damaged)), std::string::npos) << error;
    std::string aside;
    ASSERT_TRUE(spool.SetAside(damaged, &aside, &error));
    EXPECT_EQ(aside,
              Directory() + "/0000000000000000000" + std::to_string(damaged) + ".unreadable");
  }
  EXPECT_TRUE(spool.Read(7, &read, &error)) << "a well-formed file made by hand is read";
  EXPECT_EQ(read, (MessageLines{"abc", ""}));
  EXPECT_FALSE(spool.Read(99, &read, &error)) << "missing";

  // Set-aside files keep their numbers: a later run numbers past them.
  MailSpool later(Directory());
  ASSERT_TRUE(later.Recover(&ids, &discarded, &error));
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 7}));
  uint64_t id = 0;
  ASSERT_TRUE(later.Write(kMail2, &id, &error));
  EXPECT_EQ(id, 8u);
  EXPECT_TRUE(fs::exists(Directory() + "/notes.txt"));
}

TEST_F(MailSpoolTest, FailuresLeaveNothingBehind) {
  std::string error;
  // A spool that cannot exist: its parent is a file.
  WriteFile(scratch_.path() + "/spool", "not a directory");
  {
    MailSpool spool(Directory());
    std::vector<uint64_t> ids;
    std::vector<std::string> discarded;
    EXPECT_FALSE(spool.Recover(&ids, &discarded, &error));
    uint64_t id = 0;
    EXPECT_FALSE(spool.Write(kMail1, &id, &error));
    EXPECT_NE(error.find(Directory()), std::string::npos) << error;
    EXPECT_FALSE(spool.HasUncommitted());
  }
  fs::remove(scratch_.path() + "/spool");

  // A commit that cannot rename every file keeps none of them.
  MailSpool spool(Directory());
  std::vector<uint64_t> ids;
  std::vector<std::string> discarded;
  ASSERT_TRUE(spool.Recover(&ids, &discarded, &error));
  uint64_t id = 0;
  ASSERT_TRUE(spool.Write(kMail1, &id, &error));
  ASSERT_TRUE(spool.Write(kMail2, &id, &error));
  fs::remove(Directory() + "/00000000000000000002.tmp");
  EXPECT_FALSE(spool.Commit(&error));
  EXPECT_NE(error.find("00000000000000000002.tmp"), std::string::npos) << error;
  EXPECT_TRUE(FileNames(Directory()).empty());

  // Abandon drops what was written since the last commit, and only that.
  ASSERT_TRUE(spool.Write(kMail1, &id, &error));
  ASSERT_TRUE(spool.Commit(&error));
  ASSERT_TRUE(spool.Write(kMail2, &id, &error));
  spool.Abandon();
  EXPECT_EQ(FileNames(Directory()), std::vector<std::string>{"00000000000000000003.mail"});
}

}  // namespace
}  // namespace envoy
