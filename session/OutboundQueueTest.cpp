/*
 * Runs OutboundQueue against real files in a scratch directory, so the assertions cover both the
 * queue in memory and what it leaves on disk. A test calls Recover on a queue before it pushes to
 * it, and a second queue opened on the same directory plays the part of a restarted process. The
 * small helpers go behind the queue's back: they build replies, plant raw files, and read or list
 * what is there. Replies are numbered from 1 in an empty directory, and the tests rely on this
 * when they name files and entries by literal number.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/FaultyFileSystem.h"
#include "platform/testing/ScratchDirectory.h"
#include "session/OutboundQueue.h"

namespace envoy {
namespace {

using testing::FaultyFileSystem;
using testing::ScratchDirectory;

// The recipient is repeated inside the summary, so a reply read back with another reply's fields
// would show up. The number is not set here: Push assigns it, which is why Push takes a pointer.
QueuedReply Reply(const std::string& recipient, const std::string& message = "body\r\n") {
  QueuedReply reply;
  reply.recipient = recipient;
  reply.sender = "soap@gateway.example";
  reply.summary = "FROM <" + recipient + ">";
  reply.request = "<q/>";
  reply.response = "<a/>";
  reply.message = message;
  return reply;
}

// Sorted because a directory lists its entries in no promised order. The numbers in the file names
// are padded to 20 digits, so sorting by text is also sorting by number.
std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  std::string error;
  EXPECT_TRUE(PosixFileSystem()->ListDirectory(directory, &names, &error)) << error;
  std::sort(names.begin(), names.end());
  return names;
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// a queue looks at it. Binary mode keeps them exactly as given.
void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

std::string ReadFile(const std::string& path) {
  std::string contents;
  std::string error;
  EXPECT_TRUE(PosixFileSystem()->ReadFile(path, &contents, &error)) << error;
  return contents;
}

TEST(OutboundQueueTest, RepliesSurviveARestartInOrderWithTheirSchedulesAndRecipients) {
  ScratchDirectory scratch;
  std::string error;
  // 3000 letters and a 12-byte domain part make 3012 bytes, long enough that Recover must read
  // further to get the whole recipient.
  const std::string long_recipient = std::string(3000, 'l') + "@Example.ORG";
  {
    // This queue is gone at the end of the block, so nothing but the files can carry its state to
    // the one created below.
    OutboundQueue queue(scratch.path());
    ASSERT_TRUE(queue.Recover(&error)) << error;
    for (const std::string& to :
         {std::string("a@x.example"), long_recipient, std::string("b@x.example")}) {
      QueuedReply reply = Reply(to);
      ASSERT_TRUE(queue.Push(&reply, &error)) << error;
    }
    // Only the schedule fields are filled in. The recipient stays unset here, yet the long one
    // must still be found after the restart: Update may change the schedule and nothing else.
    QueuedReply update;
    update.first_attempt = 1700000000;
    update.next_attempt = 1700000600;
    update.attempts = 2;
    update.outcome = 't';
    ASSERT_TRUE(queue.Update(2, update, &error)) << error;
    ASSERT_TRUE(queue.Remove(1, &error)) << error;
  }
  // Number 7 is well past the three replies pushed, so the number given to the next Push shows
  // whether this file was counted.
  WriteFile(scratch.Path("00000000000000000007.rtmp"), "never finished");
  OutboundQueue queue(scratch.path());
  ASSERT_TRUE(queue.Recover(&error)) << error;
  EXPECT_EQ(queue.Numbers(), (std::vector<uint64_t>{2, 3}));
  const QueuedReply* second = queue.Find(2);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->damaged) << second->damage;
  EXPECT_EQ(second->recipient, long_recipient) << "read on past the first look";
  EXPECT_EQ(second->first_attempt, 1700000000);
  EXPECT_EQ(second->next_attempt, 1700000600);
  EXPECT_EQ(second->attempts, 2u);
  EXPECT_EQ(second->outcome, 't');
  EXPECT_EQ(Names(scratch.path()),
            (std::vector<std::string>{"00000000000000000002.reply", "00000000000000000003.reply"}))
      << "the unfinished reply is removed";

  // Find gives what Recover learned; the request, response and message are checked through Load,
  // which reads the reply into the caller's object.
  QueuedReply whole;
  ASSERT_TRUE(queue.Load(3, &whole, &error)) << error;
  EXPECT_EQ(whole.recipient, "b@x.example");
  EXPECT_EQ(whole.sender, "soap@gateway.example");
  EXPECT_EQ(whole.summary, "FROM <b@x.example>");
  EXPECT_EQ(whole.request, "<q/>");
  EXPECT_EQ(whole.response, "<a/>");
  EXPECT_EQ(whole.message, "body\r\n");

  QueuedReply next = Reply("c@x.example");
  ASSERT_TRUE(queue.Push(&next, &error)) << error;
  // Files 2, 3 and 7 were there at Recover, so the next number is 7 + 1 = 8, although file 7
  // itself has been removed.
  EXPECT_EQ(next.number, 8u) << "numbered past every file, the unfinished one too";
}

// Order is kept per recipient: the local part as it stands, the domain in any case.
TEST(OutboundQueueTest, RecipientsAreToldApartByLocalPartAndDomainInAnyCase) {
  ScratchDirectory scratch;
  std::string error;
  OutboundQueue queue(scratch.path());
  ASSERT_TRUE(queue.Recover(&error)) << error;
  QueuedReply reply = Reply("Ann@Client.Example");
  ASSERT_TRUE(queue.Push(&reply, &error)) << error;
  EXPECT_TRUE(queue.Holds(OutboundQueue::RecipientKey("Ann@client.example")));
  EXPECT_TRUE(queue.Holds(OutboundQueue::RecipientKey("Ann@CLIENT.EXAMPLE")));
  EXPECT_FALSE(queue.Holds(OutboundQueue::RecipientKey("ann@client.example")));
  EXPECT_FALSE(queue.Holds(OutboundQueue::RecipientKey("Bob@client.example")));
  // The quoted local part holds an @ of its own, so the domain starts at the last one. Splitting
  // at the first would lower the B as well.
  EXPECT_EQ(OutboundQueue::RecipientKey("\"a@B\"@X.Example"), "\"a@B\"@x.example");
  reply = Reply("Ann@client.example");
  ASSERT_TRUE(queue.Push(&reply, &error)) << error;
  // Replies 1 and 2 share one key. Removing the first must not release it, so the queue has to
  // know how many replies a key still has.
  ASSERT_TRUE(queue.Remove(1, &error)) << error;
  EXPECT_TRUE(queue.Holds(OutboundQueue::RecipientKey("Ann@Client.Example"))) << "one left";
  ASSERT_TRUE(queue.Remove(2, &error)) << error;
  EXPECT_FALSE(queue.Holds(OutboundQueue::RecipientKey("Ann@Client.Example")));
}

// A failed write, sync or rename leaves nothing: no .rtmp, no .reply, nothing in the queue, and
// the next reply is queued as usual.
TEST(OutboundQueueTest, APushThatFailsAtAnyStepLeavesNothingBehind) {
  using Op = FaultyFileSystem::Op;
  const struct {
    const char* name;
    Op op;
  } steps[] = {
      {"open", Op::kOpen},   {"append", Op::kAppend}, {"sync", Op::kSync},
      {"close", Op::kClose}, {"rename", Op::kRename}, {"directory sync", Op::kSyncDirectory},
  };
  for (const auto& step : steps) {
    // Two error numbers for each step show that the error text comes from the failure itself and
    // is not a fixed one.
    for (int error_number : {ENOSPC, EIO}) {
      SCOPED_TRACE(std::string(step.name) + " " + std::strerror(error_number));
      ScratchDirectory scratch;
      FaultyFileSystem fs;
      std::string error;
      OutboundQueue queue(scratch.path(), &fs);
      ASSERT_TRUE(queue.Recover(&error)) << error;
      QueuedReply kept = Reply("kept@x.example");
      // Pushed before the fault is armed, so the failure can only meet the second reply, and this
      // one shows that earlier entries are untouched.
      ASSERT_TRUE(queue.Push(&kept, &error)) << error;
      fs.FailAt(step.op, 1, error_number);
      QueuedReply reply = Reply("new@x.example", std::string(100000, 'm'));
      EXPECT_FALSE(queue.Push(&reply, &error));
      EXPECT_NE(error.find(std::strerror(error_number)), std::string::npos) << error;
      EXPECT_EQ(queue.Numbers(), std::vector<uint64_t>{kept.number});
      EXPECT_FALSE(queue.Holds(OutboundQueue::RecipientKey("new@x.example")));
      // Comparing the whole listing catches an unfinished .rtmp as well as a .reply that had
      // already got its final name.
      EXPECT_EQ(Names(scratch.path()), std::vector<std::string>{"00000000000000000001.reply"});

      QueuedReply again = Reply("new@x.example");
      ASSERT_TRUE(queue.Push(&again, &error)) << error;
      // Opened without the faulty file system, this queue sees just what is on disk: the kept
      // reply and the one pushed again.
      OutboundQueue after(scratch.path());
      ASSERT_TRUE(after.Recover(&error)) << error;
      EXPECT_EQ(after.size(), 2u) << "the disk holds what the queue holds";
    }
  }
}

// Every shape of damage is found, at the first look (Recover) or when the reply is loaded, is
// set aside under a name of its own, and costs nothing to the intact reply beside it.
TEST(OutboundQueueTest, DamagedRepliesAreFoundAndSetAsideAndTheRestIsKept) {
  std::string valid;
  {
    ScratchDirectory scratch;
    std::string error;
    OutboundQueue queue(scratch.path());
    ASSERT_TRUE(queue.Recover(&error)) << error;
    QueuedReply reply = Reply("to@x.example");
    ASSERT_TRUE(queue.Push(&reply, &error)) << error;
    // The sample is taken from a real Push, so the cases below damage the format as the queue
    // writes it.
    valid = ReadFile(scratch.Path("00000000000000000001.reply"));
  }
  const size_t first_line = valid.find('\n') + 1;
  const size_t message_at = valid.find("message ");
  // Changes the first occurrence only. The text must occur in the sample: otherwise find gives
  // npos and replace throws std::out_of_range.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = valid;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    const char* name;
    std::string contents;  // empty with directory: a directory in the file's place
    bool directory;
    bool at_recover;      // found by Recover already, else by Load
    const char* why;      // in the error text
    const char* summary;  // what Load could still read of the summary
  } cases[] = {
      {"empty", "", false, true, "a bad first line", ""},
      {"cut in the first line", valid.substr(0, 20), false, true, "a bad first line", ""},
      {"garbage", std::string(300, '\x9c'), false, true, "a bad first line", ""},
      {"wrong magic", replaced("envoy-reply 1", "envoy-reply 9"), false, true, "a bad first line",
       ""},
      {"a letter in a number", replaced("0000000000", "00000x0000"), false, true,
       "a bad first line", ""},
      {"an unknown outcome", replaced(" -\n", " z\n"), false, true, "a bad first line", ""},
      {"first line without its line feed", replaced(" -\n", " --"), false, true, "a bad first line",
       ""},
      {"cut after the first line", valid.substr(0, first_line), false, true,
       "a bad recipient field", ""},
      {"recipient length past the end", replaced("recipient 12", "recipient 99999"), false, true,
       "a bad recipient field", ""},
      {"recipient length not a number", replaced("recipient 12", "recipient 1x"), false, true,
       "a bad recipient field", ""},
      {"recipient length too long to be true",
       replaced("recipient 12", "recipient 9999999999999999999"), false, true,
       "a bad recipient field", ""},
      {"cut in the message", valid.substr(0, valid.size() - 3), false, false, "a bad message field",
       "FROM <to@x.example>"},
      {"message length past the end", replaced("message 6", "message 7"), false, false,
       "a bad message field", "FROM <to@x.example>"},
      {"a field missing", valid.substr(0, message_at), false, false, "a bad message field",
       "FROM <to@x.example>"},
      {"bytes after the message", valid + "x", false, false, "bytes after the message",
       "FROM <to@x.example>"},
      {"sender renamed", replaced("sender ", "sendex "), false, false, "a bad sender field", ""},
      {"a directory", "", true, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    std::string error;
    const std::string damaged = scratch.Path("00000000000000000001.reply");
    if (c.directory) {
      ASSERT_EQ(mkdir(damaged.c_str(), 0700), 0);
    } else {
      WriteFile(damaged, c.contents);
    }
    // The same bytes were first stored as reply 1; here they count as reply 2, since the number
    // comes from the file name.
    WriteFile(scratch.Path("00000000000000000002.reply"), valid);
    OutboundQueue queue(scratch.path());
    ASSERT_TRUE(queue.Recover(&error)) << error;
    // A damaged reply keeps its place under its number, so that it can be loaded and set aside.
    // This is an ASSERT because the result of Find is used below without a null check.
    ASSERT_EQ(queue.Numbers(), (std::vector<uint64_t>{1, 2}));
    const QueuedReply* found = queue.Find(1);
    EXPECT_EQ(found->damaged, c.at_recover) << found->damage;
    if (c.at_recover) {
      EXPECT_NE(found->damage.find(c.why), std::string::npos) << found->damage;
    }
    QueuedReply read;
    // Load must refuse the reply whether or not Recover had already marked it, and still hand over
    // the fields it could read.
    EXPECT_FALSE(queue.Load(1, &read, &error));
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    EXPECT_EQ(read.summary, c.summary) << "what can be read goes to the record";

    std::string aside;
    ASSERT_TRUE(queue.SetAside(1, &aside, &error)) << error;
    EXPECT_EQ(aside, scratch.Path("00000000000000000001.damaged"));
    EXPECT_EQ(queue.Numbers(), std::vector<uint64_t>{2});
    // The intact reply has the same recipient, so the key stays held after its damaged neighbour
    // has left the queue.
    EXPECT_TRUE(queue.Holds(OutboundQueue::RecipientKey("to@x.example")));
    if (!c.directory) {
      EXPECT_EQ(ReadFile(aside), c.contents) << "kept as it was";
    }
    QueuedReply whole;
    EXPECT_TRUE(queue.Load(2, &whole, &error)) << error;
    EXPECT_EQ(whole.message, "body\r\n");

    // A new Recover must pass over the .damaged name, or the reply would come back at each
    // restart.
    OutboundQueue after(scratch.path());
    ASSERT_TRUE(after.Recover(&error)) << error;
    EXPECT_EQ(after.Numbers(), std::vector<uint64_t>{2}) << "set aside for good";
  }
}

}  // namespace
}  // namespace envoy
