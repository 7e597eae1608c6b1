#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "session/MailSpool.h"
#include "platform/testing/FaultyFileSystem.h"
#include "platform/testing/ScratchDirectory.h"

namespace envoy {
namespace {

namespace fs = std::filesystem;
using testing::FaultyFileSystem;
using testing::ScratchDirectory;
using Op = FaultyFileSystem::Op;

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

  struct Recovered {
    std::vector<SpooledMail> pending;
    std::vector<std::string> keys, discarded, unreadable;
  };
  static Recovered Recover(MailSpool* spool) {
    Recovered r;
    std::string error;
    EXPECT_TRUE(spool->Recover(&r.pending, &r.keys, &r.discarded, &r.unreadable, &error))
        << error;
    return r;
  }
  static bool Spool(MailSpool* spool, const MessageLines& mail, std::string_view key,
                    SpooledMail* spooled, std::string* error) {
    if (!spool->BeginMail(key, error)) return false;
    for (const std::string& line : mail) {
      if (!spool->AppendLine(line, error)) return false;
    }
    return spool->EndMail(spooled, error);
  }

  ScratchDirectory scratch_;
};

// Lines as the POP3 client gives them: none holds CR LF, but each may hold CR or LF alone.
const MessageLines kMail1 = {"Subject: one", "", "body", ".", "cr at end\r", "\nlf first", "x\ry"};
const MessageLines kMail2 = {""};
const MessageLines kMail3 = {};
const std::string kOddKey = std::string("uid%1 \n\x01\xff", 10);

TEST_F(MailSpoolTest, MailsOfAPollReadBackExactlyInRetrievalOrderAcrossRuns) {
  std::string error;
  {
    MailSpool spool(Directory());
    Recovered r = Recover(&spool);
    EXPECT_TRUE(r.pending.empty());
    EXPECT_EQ(fs::status(Directory()).permissions() & fs::perms::all, fs::perms::owner_all);
    std::vector<SpooledMail> spooled(3);
    ASSERT_TRUE(Spool(&spool, kMail1, "uid-1", &spooled[0], &error)) << error;
    ASSERT_TRUE(Spool(&spool, kMail2, kOddKey, &spooled[1], &error)) << error;
    ASSERT_TRUE(Spool(&spool, kMail3, "", &spooled[2], &error)) << error;
    EXPECT_TRUE(spool.HasUncommitted());
    EXPECT_EQ(FileNames(Directory()), std::vector<std::string>{"00000000000000000001.tmp"})
        << "one journal for the poll, not yet committed";
    ASSERT_TRUE(spool.Commit(&error)) << error;
    EXPECT_FALSE(spool.HasUncommitted());
    EXPECT_EQ(FileNames(Directory()), std::vector<std::string>{"00000000000000000001.poll"});
    MessageLines read;
    ASSERT_TRUE(spool.Read(spooled[0], &read, &error)) << error;
    EXPECT_EQ(read, kMail1);
    ASSERT_TRUE(spool.Mark(&spooled[1], MailSpool::kInHand, &error));
    ASSERT_TRUE(spool.Mark(&spooled[1], MailSpool::kAnswered, &error));
    ASSERT_TRUE(spool.Mark(&spooled[2], MailSpool::kInHand, &error)) << "crashes in hand";

    // A second poll that the connection loss abandons leaves nothing.
    ASSERT_TRUE(Spool(&spool, kMail2, "uid-9", &spooled[0], &error));
    spool.Abandon();
    ASSERT_TRUE(spool.SyncMarks(&error)) << error;
  }

  MailSpool spool(Directory());
  Recovered r = Recover(&spool);
  ASSERT_EQ(r.pending.size(), 2u) << "the answered one is finished";
  EXPECT_EQ(r.pending[0].state, MailSpool::kSpooled);
  EXPECT_EQ(r.pending[1].state, MailSpool::kInHand) << "found in hand";
  EXPECT_EQ(r.keys, (std::vector<std::string>{"uid-1", kOddKey}));
  EXPECT_TRUE(r.discarded.empty());
  EXPECT_TRUE(r.unreadable.empty());
  MessageLines read;
  ASSERT_TRUE(spool.Read(r.pending[0], &read, &error)) << error;
  EXPECT_EQ(read, kMail1);
  ASSERT_TRUE(spool.Read(r.pending[1], &read, &error)) << error;
  EXPECT_EQ(read, kMail3);

  // The journal goes once all of its records are finished; new polls are numbered past it.
  ASSERT_TRUE(spool.Mark(&r.pending[0], MailSpool::kDone, &error));
  EXPECT_TRUE(fs::exists(spool.JournalPath(1)));
  ASSERT_TRUE(spool.Mark(&r.pending[1], MailSpool::kQueued, &error));
  EXPECT_FALSE(fs::exists(spool.JournalPath(1)));
  SpooledMail next;
  ASSERT_TRUE(Spool(&spool, kMail2, "", &next, &error));
  EXPECT_EQ(next.poll, 2u) << "past every journal kept";
}

// A crash at every point of a poll and its processing: after the restart each mail is either
// still to be answered (and reads back whole) or was answered, never both, never lost.
TEST_F(MailSpoolTest, ACrashAtAnyPointLosesNothingAndRepeatsNoAnsweredMail) {
  const std::vector<MessageLines> mails = {kMail1, kMail2, kMail3};
  // Runs the poll and the processing until the file system "dies"; returns the mails marked
  // answered before that, and whether the commit returned.
  auto run = [&](FaultyFileSystem* fs, std::set<size_t>* answered) {
    MailSpool spool(Directory(), fs);
    Recovered r;
    std::string error;
    if (!spool.Recover(&r.pending, &r.keys, &r.discarded, &r.unreadable, &error)) return false;
    std::vector<SpooledMail> spooled;
    for (size_t i = 0; i < mails.size(); ++i) {
      SpooledMail mail;
      if (!Spool(&spool, mails[i], "k" + std::to_string(i), &mail, &error)) return false;
      spooled.push_back(mail);
    }
    if (!spool.Commit(&error)) return false;
    for (size_t i = 0; i < spooled.size(); ++i) {
      MessageLines read;
      if (!spool.Mark(&spooled[i], MailSpool::kInHand, &error)) return true;
      if (!spool.Read(spooled[i], &read, &error)) return true;
      if (read != mails[i]) ADD_FAILURE() << "read back " << i;
      // The reply is sent here: it counts as answered once the mark is down.
      if (!spool.Mark(&spooled[i], MailSpool::kAnswered, &error)) return true;
      answered->insert(i);
      if (!spool.Mark(&spooled[i], MailSpool::kDone, &error)) return true;
    }
    spool.SyncMarks(&error);
    return true;
  };

  FaultyFileSystem counting;
  std::set<size_t> all;
  ASSERT_TRUE(run(&counting, &all));
  ASSERT_EQ(all.size(), mails.size());
  const int operations = counting.Operations();
  fs::remove_all(Directory());

  for (int crash = 0; crash <= operations; ++crash) {
    SCOPED_TRACE("crash after " + std::to_string(crash) + " operations");
    FaultyFileSystem fs;
    fs.CrashAfter(crash);
    std::set<size_t> answered;
    const bool committed = run(&fs, &answered);

    MailSpool restarted(Directory());
    Recovered r = Recover(&restarted);
    EXPECT_TRUE(r.unreadable.empty());
    std::string error;
    std::set<size_t> pending;
    for (const SpooledMail& mail : r.pending) {
      MessageLines read;
      ASSERT_TRUE(restarted.Read(mail, &read, &error)) << error;
      const size_t index = static_cast<size_t>(mail.key[1] - '0');
      EXPECT_EQ(read, mails[index]);
      pending.insert(index);
    }
    if (!committed) {
      // No QUIT was sent: the server keeps every mail, so the spool must keep none.
      EXPECT_TRUE(pending.empty() || pending.size() == mails.size())
          << "the commit is all or nothing";
      continue;
    }
    for (size_t i = 0; i < mails.size(); ++i) {
      SCOPED_TRACE("mail " + std::to_string(i));
      EXPECT_NE(answered.count(i) + pending.count(i), 0u) << "lost";
      EXPECT_NE(answered.count(i) + pending.count(i), 2u) << "would be answered twice";
    }
    fs::remove_all(Directory());
  }
}

TEST_F(MailSpoolTest, FailuresLeaveNothingBehindAndDamageIsSetAside) {
  std::string error;
  {
    // A write that fails drops that mail, and the poll takes no more (what reached the disk
    // is unknown): those mails stay on the server. What was spooled before is kept.
    FaultyFileSystem fs;
    MailSpool spool(Directory(), &fs);
    Recover(&spool);
    SpooledMail one, two;
    ASSERT_TRUE(Spool(&spool, kMail2, "a", &one, &error)) << error;
    fs.FailAt(Op::kAppend, 3, ENOSPC);
    EXPECT_FALSE(Spool(&spool, kMail1, "b", &two, &error));
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    EXPECT_FALSE(Spool(&spool, kMail1, "c", &two, &error));
    EXPECT_EQ(error, "the spool journal of this poll cannot take more mail");
    ASSERT_TRUE(spool.Commit(&error)) << error;
    {
      MailSpool reader(Directory());
      Recovered r = Recover(&reader);
      ASSERT_EQ(r.pending.size(), 1u);
      EXPECT_EQ(r.pending[0].key, "a");
      EXPECT_TRUE(r.unreadable.empty()) << "a dropped record ends the journal quietly";
      ASSERT_TRUE(reader.Mark(&r.pending[0], MailSpool::kDone, &error));
    }
    // A commit that cannot sync keeps nothing.
    ASSERT_TRUE(Spool(&spool, kMail1, "b", &two, &error)) << error;
    fs.FailAt(Op::kSync, 1, EIO);
    EXPECT_FALSE(spool.Commit(&error));
    EXPECT_TRUE(FileNames(Directory()).empty());
    ASSERT_TRUE(Spool(&spool, kMail1, "c", &one, &error)) << error;
    ASSERT_TRUE(Spool(&spool, kMail2, "d", &two, &error)) << error;
    ASSERT_TRUE(spool.Commit(&error)) << error;

    // A request set aside is copied whole to a file of its own.
    std::string aside;
    ASSERT_TRUE(spool.SetAside(&one, &aside, &error)) << error;
    EXPECT_EQ(two.poll, one.poll);
    std::ifstream in(aside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "Subject: one\r\n\r\nbody\r\n.\r\ncr at end\r\r\n\nlf first\r\nx\ry\r\n");
  }
  // The journal is cut short after the first of its two records.
  const std::string journal = Directory() + "/00000000000000000003.poll";
  fs::resize_file(journal, fs::file_size(journal) - 1);
  WriteFile(Directory() + "/notes.txt", "left alone");
  MailSpool spool(Directory());
  Recovered r = Recover(&spool);
  EXPECT_TRUE(r.pending.empty()) << "the first was set aside, the second is damaged";
  EXPECT_EQ(r.unreadable,
            std::vector<std::string>{Directory() + "/00000000000000000003.unreadable"});
  EXPECT_TRUE(fs::exists(Directory() + "/notes.txt"));
}

}  // namespace
}  // namespace envoy
