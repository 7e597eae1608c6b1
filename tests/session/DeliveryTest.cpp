// How a mailbox session hands its replies to an SMTP server that refuses some of them: one
// recipient refused for now holds up no other, a failed conversation holds up the whole queue
// and counts for every reply that was due, each reply is given up on its own clock, a reply
// that cannot be queued leaves its request spooled, and a damaged queued reply is set aside
// with a record. Scripted POP3, SMTP and SOAP peers on loopback; a clock of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/testing/ScriptedServer.h"
#include "platform/testing/CapturingLogSink.h"
#include "platform/testing/FaultyFileSystem.h"
#include "platform/testing/ScratchDirectory.h"
#include "session/MailboxSession.h"
#include "tests/peers/PeerProcess.h"
#include "tests/session/SessionTesting.h"

namespace envoy {
namespace {

using testing::CapturingLogSink;
using testing::FaultyFileSystem;
using testing::ReadWholeFile;
using testing::ScratchDirectory;
using testing::ScriptedConnection;
using testing::ScriptedServer;

std::string Request(const std::string& sender, const std::string& subject) {
  return testing::RequestMail(sender, subject);
}

using testing::SteppingClock;

// A POP3 mailbox without UIDL that deletes at QUIT what it was told to.
struct Mailbox {
  std::mutex mutex;
  std::vector<std::string> mails;

  void Add(const std::string& sender, const std::string& subject) {
    std::lock_guard<std::mutex> guard(mutex);
    mails.push_back(Request(sender, subject));
  }

  void Serve(ScriptedConnection& c) {
    c.Send("+OK ready\r\n");
    std::vector<std::string> live;
    {
      std::lock_guard<std::mutex> guard(mutex);
      live = mails;
    }
    std::set<size_t> marked;
    for (;;) {
      std::string line = c.ReadUntil("\r\n");
      if (line.size() < 2) return;
      line.resize(line.size() - 2);
      const std::string verb = line.substr(0, 4);
      const size_t number = line.size() > 5 ? std::strtoul(line.c_str() + 5, nullptr, 10) : 0;
      if (verb == "USER" || verb == "PASS") {
        c.Send("+OK\r\n");
      } else if (verb == "STAT") {
        c.Send("+OK " + std::to_string(live.size()) + " 100\r\n");
      } else if (verb == "RETR" && number >= 1 && number <= live.size()) {
        c.Send("+OK\r\n" + live[number - 1] + ".\r\n");
      } else if (verb == "DELE" && number >= 1 && number <= live.size()) {
        marked.insert(number - 1);
        c.Send("+OK\r\n");
      } else if (verb == "QUIT") {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> kept;
        for (const std::string& mail : mails) {
          bool taken = false;
          for (size_t index : marked) taken = taken || live[index] == mail;
          if (!taken) kept.push_back(mail);
        }
        mails = kept;
        c.Send("+OK bye\r\n");
        return;
      } else {
        c.Send("-ERR\r\n");
      }
    }
  }
};

// An SMTP server that answers RCPT TO with 450 for the recipients in `refused`, and greets with
// `greeting`.
struct SmtpPeer {
  std::mutex mutex;
  std::set<std::string> refused;
  std::string greeting = "220 peer";
  int conversations = 0;
  std::vector<std::string> refusals;  // the recipient of every 450, in order
  std::vector<std::string> accepted;  // "recipient subject" of every message taken, in order

  std::vector<std::string> Accepted() {
    std::lock_guard<std::mutex> guard(mutex);
    return accepted;
  }
  std::vector<std::string> Refusals() {
    std::lock_guard<std::mutex> guard(mutex);
    return refusals;
  }
  int Conversations() {
    std::lock_guard<std::mutex> guard(mutex);
    return conversations;
  }

  void Serve(ScriptedConnection& c) {
    std::string hello;
    {
      std::lock_guard<std::mutex> guard(mutex);
      ++conversations;
      hello = greeting;
    }
    c.Send(hello + "\r\n");
    if (hello[0] != '2') {
      c.ReadUntil("\r\n");  // QUIT
      c.Send("221 bye\r\n");
      return;
    }
    c.ReadUntil("\r\n");
    c.Send("250 hello\r\n");
    c.ReadUntil("\r\n");
    c.Send("250 sender\r\n");
    const std::string rcpt = c.ReadUntil("\r\n");
    const size_t open = rcpt.find('<');
    const std::string recipient = rcpt.substr(open + 1, rcpt.find('>') - open - 1);
    bool refuse = false;
    {
      std::lock_guard<std::mutex> guard(mutex);
      refuse = refused.count(recipient) != 0;
      if (refuse) refusals.push_back(recipient);
    }
    if (refuse) {
      c.Send("450 mailbox busy\r\n");
      c.ReadUntil("\r\n");  // QUIT
      c.Send("221 bye\r\n");
      return;
    }
    c.Send("250 recipient\r\n");
    c.ReadUntil("\r\n");  // DATA
    c.Send("354 go on\r\n");
    const std::string data = c.ReadUntil("\r\n.\r\n");
    const size_t subject = data.find("Subject: ");
    {
      std::lock_guard<std::mutex> guard(mutex);
      accepted.push_back(recipient + " " +
                         data.substr(subject + 9, data.find("\r\n", subject) - subject - 9));
    }
    c.Send("250 ok\r\n");
    c.ReadUntil("\r\n");  // QUIT
    c.Send("221 bye\r\n");
  }
};

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    entry_ = testing::LoopbackEntry(pop3_.port(), soap_.port(), smtp_.port(),
                                    scratch_.Path("entry.log"));
  }

  void SmtpDown() { entry_.SmtpServerPort = std::to_string(testing::UnusedPort()); }
  void SmtpUp() { entry_.SmtpServerPort = std::to_string(smtp_.port()); }

  // A new session, as after a restart: it takes up what the spool holds.
  std::unique_ptr<MailboxSession> MakeSession(FileSystem* fs = nullptr) {
    SessionOptions options;
    options.file_system = fs;
    options.retry = retry_;
    return std::make_unique<MailboxSession>(
        entry_, spool_, PipelineServices{nullptr, &clock_, scratch_.Path("registry.db")}, options);
  }

  void PollOnce(MailboxSession* session) { ASSERT_TRUE(testing::RunPoll(session)); }

  std::vector<std::string> Summaries() { return testing::RecordSummaries(entry_.LogFilePath); }

  size_t Files(const std::string& suffix) {
    size_t count = 0;
    if (!std::filesystem::exists(spool_)) return 0;
    for (const auto& file : std::filesystem::directory_iterator(spool_)) {
      count += file.path().extension() == suffix;
    }
    return count;
  }

  // The log texts from the `from`th on that begin with `start`.
  std::vector<std::string> Reports(const std::string& start, size_t from = 0) {
    std::vector<std::string> found;
    const std::vector<std::string> texts = log_sink_.Texts();
    for (size_t i = from; i < texts.size(); ++i) {
      if (texts[i].starts_with(start)) found.push_back(texts[i]);
    }
    return found;
  }

  // The queue as the disk holds it (the session must be idle).
  std::vector<QueuedReply> Queued() {
    OutboundQueue queue(spool_);
    std::string error;
    EXPECT_TRUE(queue.Recover(&error)) << error;
    std::vector<QueuedReply> replies;
    for (uint64_t number : queue.Numbers()) replies.push_back(*queue.Find(number));
    return replies;
  }

  CapturingLogSink log_sink_;
  ScratchDirectory scratch_;
  std::string spool_ = scratch_.Path("spool");
  SteppingClock clock_;
  ReplyRetry retry_{60, 240, 3600};
  Mailbox mailbox_;
  SmtpPeer peer_;
  std::atomic<int> soap_calls_{0};
  ScriptedServer pop3_{[this](ScriptedConnection& c) { mailbox_.Serve(c); }, 200};
  ScriptedServer smtp_{[this](ScriptedConnection& c) { peer_.Serve(c); }, 200};
  ScriptedServer soap_{
      [this](ScriptedConnection& c) {
        const std::string head = c.ReadUntil("\r\n\r\n");
        const size_t at = head.find("Content-Length: ");
        if (at != std::string::npos) c.ReadExactly(std::stoul(head.substr(at + 16)));
        ++soap_calls_;
        c.Send("HTTP/1.0 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n<ok/>");
      },
      200};
  ServiceMapEntry entry_;
};

// A 450 to one recipient: the replies to the others go out in the same run, whether they are
// new or were queued behind it; a new reply to the refused recipient waits behind the queued
// one, and both go out in order once the server takes them.
TEST_F(DeliveryTest, ARecipientRefusedForNowHoldsUpNoOtherRecipient) {
  const std::string busy = "busy@client.example";
  peer_.refused = {busy};
  mailbox_.Add("busy", "b1");
  for (int i = 1; i <= 5; ++i) mailbox_.Add("other" + std::to_string(i), "o" + std::to_string(i));
  auto session = MakeSession();
  PollOnce(session.get());
  EXPECT_EQ(peer_.Accepted(),
            (std::vector<std::string>{"other1@client.example o1", "other2@client.example o2",
                                      "other3@client.example o3", "other4@client.example o4",
                                      "other5@client.example o5"}));
  EXPECT_EQ(peer_.Refusals(), std::vector<std::string>{busy});
  EXPECT_EQ(Files(".reply"), 1u);
  EXPECT_EQ(Summaries().size(), 5u);

  // A second reply to the refused recipient waits behind the first without being tried; one to
  // another recipient goes out.
  mailbox_.Add("busy", "b2");
  mailbox_.Add("other6", "o6");
  PollOnce(session.get());
  EXPECT_EQ(peer_.Refusals().size(), 1u) << "b2 waits its turn";
  EXPECT_EQ(peer_.Accepted().size(), 6u);
  EXPECT_EQ(Files(".reply"), 2u);

  // Due again and refused again: the one behind it met the same refusal; new mail still flows.
  clock_.Advance(60);
  mailbox_.Add("other7", "o7");
  PollOnce(session.get());
  EXPECT_EQ(peer_.Refusals().size(), 2u) << "only the oldest reply to it is tried";
  ASSERT_EQ(peer_.Accepted().size(), 7u);
  EXPECT_EQ(peer_.Accepted()[6], "other7@client.example o7");

  // Taken at last, in order.
  {
    std::lock_guard<std::mutex> guard(peer_.mutex);
    peer_.refused.clear();
  }
  clock_.Advance(120);
  PollOnce(session.get());
  const std::vector<std::string> accepted = peer_.Accepted();
  ASSERT_EQ(accepted.size(), 9u);
  EXPECT_EQ(accepted[7], busy + " b1");
  EXPECT_EQ(accepted[8], busy + " b2");
  EXPECT_EQ(Files(".reply"), 0u);
  EXPECT_EQ(Summaries().size(), 9u) << "one record each";
}

// A failed conversation (no server, then a 421 greeting) ends the run's sending: one attempt per
// run, which counts for every due reply. Queued replies to other recipients behind a refused one
// go out at the next run.
TEST_F(DeliveryTest, AFailedConversationHoldsTheQueueAndCountsForEveryDueReply) {
  SmtpDown();
  mailbox_.Add("busy", "b1");
  mailbox_.Add("other1", "o1");
  mailbox_.Add("other2", "o2");
  auto session = MakeSession();
  PollOnce(session.get());
  const int64_t start = clock_.Now();
  std::vector<QueuedReply> queued = Queued();
  ASSERT_EQ(queued.size(), 3u);
  for (const QueuedReply& reply : queued) {
    EXPECT_EQ(reply.first_attempt, start) << reply.recipient;
    EXPECT_EQ(reply.attempts, 1u) << reply.recipient;
    EXPECT_EQ(reply.outcome, 'c') << reply.recipient;
  }

  SmtpUp();
  peer_.greeting = "421 not now";
  session = MakeSession();
  clock_.Advance(60);
  PollOnce(session.get());
  EXPECT_EQ(peer_.Conversations(), 1) << "the queue waits after the first failed conversation";
  queued = Queued();
  ASSERT_EQ(queued.size(), 3u);
  for (const QueuedReply& reply : queued) {
    EXPECT_EQ(reply.first_attempt, start) << reply.recipient;
    EXPECT_EQ(reply.attempts, 2u) << reply.recipient;
    EXPECT_EQ(reply.next_attempt, start + 60 + 120) << reply.recipient;
    EXPECT_EQ(reply.outcome, 't') << reply.recipient;
  }

  {
    std::lock_guard<std::mutex> guard(peer_.mutex);
    peer_.greeting = "220 peer";
    peer_.refused = {"busy@client.example"};
  }
  clock_.Advance(120);
  PollOnce(session.get());
  EXPECT_EQ(peer_.Refusals(), std::vector<std::string>{"busy@client.example"});
  EXPECT_EQ(peer_.Accepted(),
            (std::vector<std::string>{"other1@client.example o1", "other2@client.example o2"}));
  EXPECT_EQ(Files(".reply"), 1u);
}

// The first reply the SMTP server does not take is reported once, with why, however many
// attempts fail after it; the first delivery after that is reported once too.
TEST_F(DeliveryTest, AFailingServerIsReportedOnceAndAgainWhenItTakesReplies) {
  size_t from = 0;  // the reports before it are another session's
  auto delivery_reports = [this, &from] {
    std::vector<std::string> found;
    const std::vector<std::string> texts = log_sink_.Texts();
    for (size_t i = from; i < texts.size(); ++i) {
      if (texts[i].find("SMTP server <127.0.0.1>") != std::string::npos) found.push_back(texts[i]);
    }
    return found;
  };
  auto failing = [](const char* why) {
    return std::string("Error: replies of mailbox <soap> cannot be delivered to SMTP server "
                       "<127.0.0.1> for now (") +
           why + "); they are queued and tried again.";
  };
  {
    SmtpDown();
    mailbox_.Add("r0", "zero");
    auto down = MakeSession();
    PollOnce(down.get());
    EXPECT_EQ(delivery_reports(), std::vector<std::string>{failing("no connection: refused")});
    SmtpUp();
  }
  from = log_sink_.Texts().size();
  {
    std::lock_guard<std::mutex> guard(peer_.mutex);
    peer_.greeting = "421 4.3.2 not now";
  }
  mailbox_.Add("r1", "one");
  auto session = MakeSession();
  PollOnce(session.get());
  EXPECT_EQ(delivery_reports(), std::vector<std::string>{failing("reply 421 4.3.2")});
  clock_.Advance(240);
  PollOnce(session.get());
  EXPECT_EQ(delivery_reports().size(), 1u) << "not again while it lasts";

  {
    std::lock_guard<std::mutex> guard(peer_.mutex);
    peer_.greeting = "220 peer";
  }
  clock_.Advance(240);
  PollOnce(session.get());
  EXPECT_EQ(peer_.Accepted().size(), 2u);
  std::vector<std::string> reports = delivery_reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], "Replies of mailbox <soap> are delivered to SMTP server <127.0.0.1> again.");

  // A new failure after that is news again, with the server's reply codes.
  {
    std::lock_guard<std::mutex> guard(peer_.mutex);
    peer_.refused = {"r2@client.example"};
  }
  mailbox_.Add("r2", "two");
  PollOnce(session.get());
  reports = delivery_reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2], failing("reply 450"));
}

// Five replies queued together, each with a give-up time of 4 s from its first attempt: all
// five are given up together, 4 s after the run that first tried them, and each report is true.
TEST_F(DeliveryTest, RepliesQueuedTogetherAreGivenUpTogether) {
  const struct {
    const char* name;
    bool server;  // false: nothing listens
    const char* summary_end;
  } cases[] = {
      {"no connection", false, "/soap> ERROR: FAILED TO CONNECT TO SMTP SERVER"},
      {"421 greeting", true, "/soap> ERROR: REPLY REFUSED BY SMTP SERVER"},
  };
  retry_ = ReplyRetry{1, 1, 4};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(entry_.LogFilePath);
    const size_t from = log_sink_.Texts().size();
    peer_.greeting = "421 not now";
    if (c.server) {
      SmtpUp();
    } else {
      SmtpDown();
    }
    ++round;
    for (int i = 1; i <= 5; ++i) {
      mailbox_.Add("r" + std::to_string(round) + "x" + std::to_string(i), "s" + std::to_string(i));
    }
    auto session = MakeSession();
    const int64_t start = clock_.Now();
    PollOnce(session.get());
    ASSERT_EQ(Files(".reply"), 5u);
    std::vector<int64_t> given_up_at;
    for (int second = 1; second <= 8 && Files(".reply") > 0; ++second) {
      clock_.Advance(1);
      const size_t before = Reports("Error: the reply of mailbox <soap> to <", from).size();
      PollOnce(session.get());
      const size_t after = Reports("Error: the reply of mailbox <soap> to <", from).size();
      for (size_t i = before; i < after; ++i) given_up_at.push_back(clock_.Now() - start);
    }
    EXPECT_EQ(given_up_at, std::vector<int64_t>(5, 4));
    const std::vector<std::string> reports =
        Reports("Error: the reply of mailbox <soap> to <", from);
    ASSERT_EQ(reports.size(), 5u);
    for (int i = 1; i <= 5; ++i) {
      EXPECT_EQ(reports[i - 1], "Error: the reply of mailbox <soap> to <r" + std::to_string(round) +
                                    "x" + std::to_string(i) +
                                    "@client.example> was not delivered within 4 seconds of its "
                                    "first attempt; it is given up.");
    }
    const std::vector<std::string> summaries = Summaries();
    ASSERT_EQ(summaries.size(), 5u);
    for (const std::string& summary : summaries) {
      EXPECT_TRUE(summary.ends_with(c.summary_end)) << summary;
    }
    clock_.Advance(100);
  }
}

// Push fails at one step (ENOSPC or EIO) while the SMTP server is down: the request stays
// spooled and unanswered, with no record, is processed again at the next poll, and a restart
// after two such failures does not take them for crashes. Once there is room, it is queued and
// answered once.
TEST_F(DeliveryTest, AReplyThatCannotBeQueuedLeavesItsRequestSpooled) {
  using Op = FaultyFileSystem::Op;
  const struct {
    const char* name;
    Op op;
    const char* trace_name;
  } steps[] = {
      {"open", Op::kOpen, "Open "},
      {"append", Op::kAppend, "Append "},
      {"sync", Op::kSync, "Sync "},
      {"rename", Op::kRename, "Rename "},
      {"directory sync", Op::kSyncDirectory, "SyncDirectory "},
  };
  // Where the queue's write begins in each poll: found by a run whose open of it fails.
  std::vector<std::vector<std::string>> traces;
  SmtpDown();
  {
    spool_ = scratch_.Path("spool-dry");
    FaultyFileSystem fs;
    auto session = MakeSession(&fs);
    mailbox_.Add("dry", "dry");
    for (int poll = 0; poll < 2; ++poll) {
      fs.Reset();
      fs.FailAt(Op::kOpen, 1, ENOSPC, ".rtmp");
      PollOnce(session.get());
      traces.push_back(fs.Trace());
    }
    ASSERT_EQ(soap_calls_.load(), 2) << "processed again at the next poll";
  }
  auto nth_in_push = [&](int poll, const std::string& name) {
    int nth = 1;
    for (const std::string& line : traces[poll]) {
      if (line.find(".rtmp") != std::string::npos) break;
      nth += line.starts_with(name);
    }
    return nth;
  };
  int request = 0;
  for (const auto& step : steps) {
    for (int error_number : {ENOSPC, EIO}) {
      SCOPED_TRACE(std::string(step.name) + " " + std::strerror(error_number));
      spool_ = scratch_.Path("spool-" + std::to_string(++request));
      std::filesystem::remove(entry_.LogFilePath);
      const size_t from = log_sink_.Texts().size();
      soap_calls_ = 0;
      SmtpDown();
      const std::string sender = "q" + std::to_string(request);
      mailbox_.Add(sender, "request");
      FaultyFileSystem fs;
      {
        auto session = MakeSession(&fs);
        for (int poll = 0; poll < 2; ++poll) {
          fs.Reset();
          fs.FailAt(step.op, nth_in_push(poll, step.trace_name), error_number);
          PollOnce(session.get());
          EXPECT_EQ(soap_calls_.load(), poll + 1);
          EXPECT_EQ(Files(".reply") + Files(".rtmp"), 0u) << "nothing half-written";
          EXPECT_EQ(Files(".poll"), 1u) << "the request is still spooled";
        }
      }
      const std::vector<std::string> reports =
          Reports("Error: the reply of mailbox <soap> to <" + sender + "@client.example>", from);
      ASSERT_EQ(reports.size(), 2u);
      EXPECT_TRUE(
          reports[0].ends_with("; the request is kept and processed again at a later poll."))
          << reports[0];
      EXPECT_NE(reports[0].find(std::strerror(error_number)), std::string::npos) << reports[0];
      EXPECT_TRUE(Summaries().empty()) << "nothing final";

      SmtpUp();
      auto session = MakeSession();
      PollOnce(session.get());
      EXPECT_TRUE(Reports("Error: a request of mailbox <soap> was being processed", from).empty())
          << "a reply that could not be queued is no crash";
      const std::vector<std::string> accepted = peer_.Accepted();
      EXPECT_EQ(std::count(accepted.begin(), accepted.end(), sender + "@client.example request"),
                1);
      EXPECT_EQ(Summaries().size(), 1u);
      EXPECT_EQ(Files(".poll"), 0u);
    }
  }
}

// A queued reply that does not read back as written, found at the start or when it is loaded,
// is moved aside, reported with its new name, and recorded as a failure; the intact reply
// behind it is sent.
TEST_F(DeliveryTest, ADamagedQueuedReplyIsSetAsideReportedAndRecorded) {
  std::filesystem::create_directories(spool_);
  {
    OutboundQueue queue(spool_);
    std::string error;
    ASSERT_TRUE(queue.Recover(&error)) << error;
    for (const char* to :
         {"garbled@client.example", "cut@client.example", "whole@client.example"}) {
      QueuedReply reply;
      reply.recipient = to;
      reply.sender = "soap@gateway.example";
      reply.summary = std::string("FROM <") + to + "> TO <soap@gateway.example>";
      reply.message = "Subject: kept\r\n\r\nbody\r\n";
      ASSERT_TRUE(queue.Push(&reply, &error)) << error;
    }
  }
  const std::string garbled = spool_ + "/00000000000000000001.reply";
  const std::string cut = spool_ + "/00000000000000000002.reply";
  std::ofstream(garbled, std::ios::binary | std::ios::trunc) << "envoy-rep\x01ly";
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 4);
  auto session = MakeSession();
  PollOnce(session.get());

  EXPECT_EQ(peer_.Accepted(), std::vector<std::string>{"whole@client.example kept"});
  EXPECT_EQ(Files(".reply"), 0u);
  EXPECT_EQ(Files(".damaged"), 2u);
  EXPECT_EQ(
      Reports("Error: a queued reply"),
      (std::vector<std::string>{
          "Error: a queued reply of mailbox <soap> cannot be read (a bad first line); it is "
          "kept aside as <" +
              spool_ + "/00000000000000000001.damaged>.",
          "Error: a queued reply of mailbox <soap> cannot be read (a bad message field in " + cut +
              "); it is kept aside as <" + spool_ + "/00000000000000000002.damaged>."}));
  const std::vector<std::string> summaries = Summaries();
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_EQ(summaries[0], " ERROR: QUEUED REPLY DAMAGED, NOT SENT");
  EXPECT_EQ(summaries[1],
            "FROM <cut@client.example> TO <soap@gateway.example> ERROR: QUEUED REPLY DAMAGED, "
            "NOT SENT");
  EXPECT_EQ(summaries[2], "FROM <whole@client.example> TO <soap@gateway.example>");
}

}  // namespace
}  // namespace envoy
