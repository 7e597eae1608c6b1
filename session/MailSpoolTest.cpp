#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/testing/FaultyFileSystem.h"
#include "platform/testing/ScratchDirectory.h"
#include "session/MailSpool.h"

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
    std::vector<std::string> keys, discarded;
    std::vector<SpoolDamage> unreadable;
  };
  static Recovered Recover(MailSpool* spool) {
    Recovered r;
    std::string error;
    EXPECT_TRUE(spool->Recover(&r.pending, &r.keys, &r.discarded, &r.unreadable, &error)) << error;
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
      EXPECT_TRUE(r.unreadable.empty()) << "the failed mail was cut off the journal";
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
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every shape of damage costs only what is damaged: the intact records before and after it are
// taken up, the damaged bytes are kept aside under a name that is reported, and nothing is
// dropped in silence. The journal holds three records, "a", "b" and "c"; the damage is done to
// "b" (or to the whole journal).
TEST_F(MailSpoolTest, DamageCostsOnlyWhatIsDamagedAndIsKeptAsideAndReported) {
  const struct {
    const char* why;
    // Changes the journal's text; `b` and `c` are where records "b" and "c" start.
    std::function<void(std::string* journal, size_t b, size_t c)> damage;
    std::vector<std::string> pending;  // the keys taken up
    std::string what;                  // the report's start ("" for none)
    bool aside_is_b = false;           // the copy aside is record "b" exactly
  } cases[] = {
      {.why = "intact",
       .damage = [](std::string*, size_t, size_t) {},
       .pending = {"a", "b", "c"},
       .what = ""},
      {.why = "cut short in the last record",
       .damage = [](std::string* j, size_t, size_t) { j->resize(j->size() - 3); },
       .pending = {"a", "b"},
       .what = "a record cut short or damaged at offset "},
      {.why = "garbage over the header of the middle record",
       .damage = [](std::string* j, size_t b, size_t) { j->replace(b, 20, std::string(20, '#')); },
       .pending = {"a", "c"},
       .what = "a damaged record at offset ",
       .aside_is_b = true},
      {.why = "wrong magic",
       .damage = [](std::string* j, size_t b, size_t) { (*j)[b + 6] = 'X'; },
       .pending = {"a", "c"},
       .what = "a damaged record at offset ",
       .aside_is_b = true},
      {.why = "a bad escape in the key",
       .damage = [](std::string* j, size_t, size_t c) { j->replace(c - 2 - 10, 3, "%G0"); },
       .pending = {"a", "b", "c"},  // the escape sits in b's body: harmless
       .what = ""},
      {.why = "a bad escape in a header's key",
       .damage = [](std::string* j, size_t b, size_t) { j->replace(b + 58, 1, "%"); },
       .pending = {"a", "c"},
       .what = "a damaged record at offset ",
       .aside_is_b = true},
      {.why = "a byte count that runs into the next record",
       .damage = [](std::string* j, size_t b, size_t) { (*j)[b + 40] = '9'; },
       .pending = {"a", "c"},
       .what = "a damaged record at offset ",
       .aside_is_b = true},
      {.why = "an unknown state",
       .damage = [](std::string* j, size_t b, size_t) { (*j)[b + 13] = 'Z'; },
       .pending = {"a", "c"},
       .what = "a record in the unknown state 'Z' at offset ",
       .aside_is_b = true},
      {.why = "an empty journal",
       .damage = [](std::string* j, size_t, size_t) { j->clear(); },
       .pending = {},
       .what = "the journal "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::remove_all(Directory());
    std::string error;
    size_t b = 0, cc = 0;
    {
      MailSpool spool(Directory());
      Recover(&spool);
      SpooledMail mail;
      for (const char* key : {"a", "b", "c"}) {
        ASSERT_TRUE(Spool(&spool, kMail1, key, &mail, &error)) << error;
        if (key[0] == 'b') b = mail.offset;
        if (key[0] == 'c') cc = mail.offset;
      }
      ASSERT_TRUE(spool.Commit(&error)) << error;
    }
    const std::string journal = Directory() + "/00000000000000000001.poll";
    std::string text = ReadFileText(journal);
    const size_t after_c = text.size() - cc;  // c's length: c is never damaged but cut short
    c.damage(&text, b, cc);
    WriteFile(journal, text);

    MailSpool spool(Directory());
    Recovered r = Recover(&spool);
    std::vector<std::string> keys;
    for (const SpooledMail& mail : r.pending) keys.push_back(mail.key);
    EXPECT_EQ(keys, c.pending);
    if (c.what.empty()) {
      EXPECT_TRUE(r.unreadable.empty());
      continue;
    }
    ASSERT_EQ(r.unreadable.size(), 1u);
    EXPECT_EQ(r.unreadable[0].what.substr(0, c.what.size()), c.what) << r.unreadable[0].what;
    if (c.aside_is_b) {
      EXPECT_EQ(r.unreadable[0].aside, Directory() + "/00000000000000000001-" +
                                           std::string(20 - std::to_string(b).size(), '0') +
                                           std::to_string(b) + ".unreadable");
      EXPECT_EQ(ReadFileText(r.unreadable[0].aside), text.substr(b, text.size() - after_c - b));
    }
    for (const SpooledMail& mail : r.pending) {
      MessageLines lines;
      EXPECT_TRUE(spool.Read(mail, &lines, &error)) << error;
      EXPECT_EQ(lines, kMail1);
    }
    // A later start finds the same damage and reports the copy it made, no second one.
    if (!r.pending.empty()) {
      MailSpool again(Directory());
      Recovered second = Recover(&again);
      ASSERT_EQ(second.unreadable.size(), 1u);
      EXPECT_EQ(second.unreadable[0].aside, r.unreadable[0].aside);
    }
  }

  // A directory in the journal's place: left alone, reported, the rest taken up.
  std::filesystem::remove_all(Directory());
  std::filesystem::create_directories(Directory() + "/00000000000000000001.poll");
  MailSpool spool(Directory());
  Recovered r = Recover(&spool);
  ASSERT_EQ(r.unreadable.size(), 1u);
  EXPECT_EQ(r.unreadable[0].what,
            "the journal " + Directory() + "/00000000000000000001.poll cannot be read");
  EXPECT_NE(r.unreadable[0].error.find("Is a directory"), std::string::npos)
      << r.unreadable[0].error;
  std::string error;
  SpooledMail mail;
  ASSERT_TRUE(Spool(&spool, kMail1, "new", &mail, &error)) << error;
  EXPECT_EQ(mail.poll, 2u) << "numbered past it";
}

// The longest key the writer takes, the reader reads back; a longer one is refused at once.
TEST_F(MailSpoolTest, EveryKeyTheWriterTakesTheReaderReads) {
  std::string error;
  const std::string longest(MailSpool::kLongestKey, '\x01');  // each byte escaped: 3x
  {
    MailSpool spool(Directory());
    Recover(&spool);
    SpooledMail mail;
    EXPECT_FALSE(spool.BeginMail(longest + "x", &error));
    EXPECT_EQ(error, "the message's unique id is longer than 65536 bytes");
    for (const std::string& key : {std::string(3001, 'k'), std::string(20000, '%'), longest}) {
      ASSERT_TRUE(Spool(&spool, kMail1, key, &mail, &error)) << error;
    }
    ASSERT_TRUE(spool.Commit(&error)) << error;
  }
  MailSpool spool(Directory());
  Recovered r = Recover(&spool);
  EXPECT_TRUE(r.unreadable.empty());
  ASSERT_EQ(r.pending.size(), 3u);
  EXPECT_EQ(r.pending[0].key, std::string(3001, 'k'));
  EXPECT_EQ(r.pending[1].key, std::string(20000, '%'));
  EXPECT_EQ(r.pending[2].key, longest);
  MessageLines lines;
  ASSERT_TRUE(spool.Read(r.pending[2], &lines, &error)) << error;
  EXPECT_EQ(lines, kMail1);
}

}  // namespace
}  // namespace envoy
