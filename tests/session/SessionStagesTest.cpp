// Each stage of a session alone, on the file-system fake and a clock the test moves by hand:
// the report limiter, the spool intake, the processing step and the delivery stage. (The
// sessions that put them together are tested against real and scripted servers beside this.)
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/testing/CapturingLogSink.h"
#include "platform/testing/FaultyFileSystem.h"
#include "platform/testing/ScratchDirectory.h"
#include "net/ServerShare.h"
#include "session/DeliveryStage.h"
#include "session/MailboxSession.h"
#include "session/ReportLimiter.h"
#include "session/RequestProcessing.h"
#include "session/SpoolIntake.h"
#include "tests/session/SessionTesting.h"

namespace envoy {
namespace {

using testing::CapturingLogSink;
using testing::FaultyFileSystem;
using testing::RecordSummaries;
using testing::ScratchDirectory;
using testing::SteppingClock;
using Op = FaultyFileSystem::Op;

TEST(ReportLimiterTest, ATextComesOnceAWindowAndWhatWasHeldBackIsCounted) {
  CapturingLogSink log;
  auto now = std::chrono::steady_clock::time_point{};
  ReportLimiter limiter("soap", std::chrono::seconds(60), [&] { return now; });
  const std::string down = "server down";
  const std::string other = "another text";
  limiter.Report(down);
  now += std::chrono::seconds(10);
  limiter.Report(down);
  limiter.Report(other);  // a text of its own
  now += std::chrono::seconds(10);
  limiter.Report(down);
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{down, other}));
  now += std::chrono::seconds(45);  // the window of the first is over
  limiter.Report(down);
  EXPECT_EQ(log.Texts(),
            (std::vector<std::string>{
                down, other, down,
                "The report before this one, for mailbox <soap>, came 2 more times in the last "
                "65 seconds."}));
  limiter.Report(down);
  limiter.Flush(true);  // the session ends
  const std::vector<std::string> texts = log.Texts();
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[4], down);
  EXPECT_EQ(texts[5],
            "The report before this one, for mailbox <soap>, came 1 more times in the last 0 "
            "seconds.");
}

// Outcomes scripted per recipient, taken in order; delivered when none is left.
class ScriptedSender : public MailSender {
 public:
  struct Outcome {
    MailOutcome outcome;
    bool for_message = false;  // a 4xx to this message alone
  };
  void Script(const std::string& recipient, std::vector<Outcome> outcomes) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_[recipient] = std::move(outcomes);
  }
  bool SendMail(const std::string&, const std::string&, const std::string&,
                const std::string& recipient, const std::string&,
                const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    attempts_.push_back(recipient);
    Outcome outcome{MailOutcome::kDelivered};
    auto& script = script_[recipient];
    if (!script.empty()) {
      outcome = script.front();
      script.erase(script.begin());
    }
    last_ = outcome;
    if (outcome.outcome == MailOutcome::kDelivered) sent_.push_back(recipient + " " + message);
    return outcome.outcome == MailOutcome::kDelivered;
  }
  MailOutcome LastOutcome() const override { return last_.outcome; }
  bool LastRefusalWasForMessage() const override { return last_.for_message; }
  std::vector<std::string> Attempts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempts_;
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<Outcome>> script_;
  std::vector<std::string> attempts_;
  std::vector<std::string> sent_;
  Outcome last_{MailOutcome::kConnectFailed};
};

class SessionStagesTest : public ::testing::Test {
 protected:
  SessionStagesTest() {
    entry_ = testing::LoopbackEntry(1, 1, 1, scratch_.path() + "/entry.log");
    pipeline_ = std::make_unique<RequestPipeline>(
        entry_, PipelineServices{&sender_, &clock_, scratch_.path() + "/registry.db", &fs_});
    delivery_ = std::make_unique<DeliveryStage>(DeliveryParts{.mailbox = "soap",
                                                              .pipeline = pipeline_.get(),
                                                              .queue = &queue_,
                                                              .spool = &spool_,
                                                              .reports = &reports_,
                                                              .clock = &clock_,
                                                              .retry = {60, 240, 1000},
                                                              .stop = &stop_});
    processing_ = std::make_unique<RequestProcessing>(ProcessingParts{.mailbox = "soap",
                                                                      .logging = true,
                                                                      .pipeline = pipeline_.get(),
                                                                      .spool = &spool_,
                                                                      .delivery = delivery_.get(),
                                                                      .reports = &reports_,
                                                                      .stop = &stop_});
  }

  ComposedReply Reply(const std::string& recipient, int n) {
    ComposedReply reply;
    reply.has_reply = true;
    reply.recipient = recipient;
    reply.sender = "soap@gateway.example";
    reply.message = "Subject: reply " + std::to_string(n) + "\r\n\r\nbody\r\n";
    reply.summaryLine = "reply " + std::to_string(n);
    return reply;
  }

  // One conversation's worth of the intake: each of `keys` spooled, then committed.
  bool Spool(SpoolIntake* intake, const std::vector<std::string>& keys,
             std::vector<SpooledMail>* pending) {
    intake->Begin(pending);
    intake->ListingBegins();
    bool all = true;
    for (const std::string& key : keys) {
      intake->Listed(key);
      intake->Offered();
      all = intake->BeginMail(key) && intake->Line("From: <alice@client.example>") &&
            intake->Line("Subject: " + key) && intake->Line("") && intake->Line("<q/>") &&
            intake->EndMail(key) && all;
    }
    all = intake->Commit() && all;
    intake->Finish(pending);
    return all;
  }

  CapturingLogSink log_;
  ScratchDirectory scratch_;
  FaultyFileSystem fs_;
  SteppingClock clock_;
  ScriptedSender sender_;
  ServiceMapEntry entry_;
  const std::string spool_directory_ = scratch_.path() + "/spool";
  MailSpool spool_{spool_directory_, &fs_};
  UidLedger ledger_{spool_directory_, &fs_};
  OutboundQueue queue_{spool_directory_, &fs_};
  ReportLimiter reports_{"soap", std::chrono::seconds(60)};
  std::atomic<bool> stop_{false};
  std::unique_ptr<RequestPipeline> pipeline_;
  std::unique_ptr<DeliveryStage> delivery_;
  std::unique_ptr<RequestProcessing> processing_;
};

// A reply whose SMTP server cannot be reached is queued and tried again after 60 s, then after
// twice the wait before (at most 240 s), until 1,000 s after its first attempt: then it is given
// up, reported once and recorded.
TEST_F(SessionStagesTest, DeliveryRetriesWithGrowingWaitsThenGivesUp) {
  SpoolIntake intake("soap", &spool_, &ledger_, &reports_,
                     [this](std::string* error) { return queue_.Recover(error); });
  std::vector<SpooledMail> pending;
  intake.Begin(&pending);  // makes the spool and takes up the queue
  sender_.Script("a@client.example",
                 std::vector<ScriptedSender::Outcome>(20, {MailOutcome::kConnectFailed}));
  const int64_t start = clock_.Now();
  pipeline_->log().Open();
  delivery_->BeginRun();
  ASSERT_TRUE(delivery_->Deliver(Reply("a@client.example", 1), nullptr));
  EXPECT_EQ(queue_.Numbers().size(), 1u);
  std::vector<int64_t> attempts = {0};
  size_t seen = 1;
  for (int64_t t = 10; t <= 1300; t += 10) {
    clock_.Advance(10);
    delivery_->DrainQueue();
    if (sender_.Attempts().size() > seen) {
      seen = sender_.Attempts().size();
      attempts.push_back(clock_.Now() - start);
    }
  }
  pipeline_->log().Close();
  EXPECT_EQ(attempts, (std::vector<int64_t>{0, 60, 180, 420, 660, 900, 1140}));
  EXPECT_TRUE(queue_.Numbers().empty());
  size_t given_up = 0;
  for (const std::string& text : log_.Texts()) {
    given_up += text ==
                "Error: the reply of mailbox <soap> to <a@client.example> was not "
                "delivered within 1000 seconds of its first attempt; it is given up.";
  }
  EXPECT_EQ(given_up, 1u);
  EXPECT_EQ(RecordSummaries(entry_.LogFilePath).size(), 1u) << "recorded once, at the end";
}

// A refusal for now of one reply holds back the later replies to its recipient only; at the
// next run they go out in their order.
TEST_F(SessionStagesTest, DeliveryHoldsBackOnlyTheRecipientThatWasRefused) {
  SpoolIntake intake("soap", &spool_, &ledger_, &reports_,
                     [this](std::string* error) { return queue_.Recover(error); });
  std::vector<SpooledMail> pending;
  intake.Begin(&pending);
  sender_.Script("slow@client.example", {{MailOutcome::kTemporary, true}});
  delivery_->BeginRun();
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(delivery_->Deliver(Reply("slow@client.example", n), nullptr));
    ASSERT_TRUE(delivery_->Deliver(Reply("fast@client.example", n), nullptr));
  }
  delivery_->EndRun();
  EXPECT_EQ(sender_.Attempts(),
            (std::vector<std::string>{"slow@client.example", "fast@client.example",
                                      "fast@client.example"}));
  EXPECT_EQ(queue_.Numbers().size(), 2u);
  clock_.Advance(60);
  delivery_->DrainQueue();
  const std::vector<std::string> sent = sender_.Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[2].starts_with("slow@client.example Subject: reply 1")) << sent[2];
  EXPECT_TRUE(sent[3].starts_with("slow@client.example Subject: reply 2")) << sent[3];
  EXPECT_TRUE(queue_.Numbers().empty());
}

// A reply that cannot be queued (the disk is full) is not lost: Deliver says so, and nothing is
// recorded; its request stays for a later run.
TEST_F(SessionStagesTest, DeliveryOfAReplyThatCannotBeQueuedKeepsItsRequest) {
  SpoolIntake intake("soap", &spool_, &ledger_, &reports_,
                     [this](std::string* error) { return queue_.Recover(error); });
  std::vector<SpooledMail> pending;
  ASSERT_TRUE(Spool(&intake, {"k1"}, &pending));
  ASSERT_EQ(pending.size(), 1u);
  sender_.Script("a@client.example", {{MailOutcome::kConnectFailed}});
  fs_.FailAt(Op::kOpen, 1, ENOSPC);
  MailOutcome not_queued = MailOutcome::kDelivered;
  delivery_->BeginRun();
  EXPECT_FALSE(delivery_->Deliver(Reply("a@client.example", 1), &pending[0], &not_queued));
  EXPECT_EQ(not_queued, MailOutcome::kConnectFailed);
  EXPECT_TRUE(queue_.Numbers().empty());
  EXPECT_TRUE(RecordSummaries(entry_.LogFilePath).empty());
  const std::vector<std::string> texts = log_.Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(texts.back().starts_with(
      "Error: the reply of mailbox <soap> to <a@client.example> could not be queued"))
      << texts.back();
}

// A spool that cannot take mail is reported when it starts and when it ends, not at every
// conversation; meanwhile nothing is handed on, and a commit that fails drops the journal.
TEST_F(SessionStagesTest, IntakeReportsAFullDiskWhenItStartsAndWhenItEnds) {
  SpoolIntake intake("soap", &spool_, &ledger_, &reports_);
  std::vector<SpooledMail> pending;
  for (int conversation = 0; conversation < 2; ++conversation) {
    fs_.FailAt(Op::kAppend, 1, ENOSPC, "/spool/");
    EXPECT_FALSE(Spool(&intake, {"k" + std::to_string(conversation)}, &pending));
    EXPECT_TRUE(pending.empty());
  }
  size_t full = 0;
  for (const std::string& text : log_.Texts()) {
    full += text.starts_with(
        "Error: 1 of 1 retrieved messages of mailbox <soap> could not be "
        "spooled");
  }
  EXPECT_EQ(full, 1u) << "once when it starts";

  fs_.FailAt(Op::kSync, 1, EIO, "/spool/");
  EXPECT_FALSE(Spool(&intake, {"k2"}, &pending));
  EXPECT_TRUE(intake.CommitFailed());
  EXPECT_TRUE(pending.empty()) << "never committed: the server keeps the mail";

  fs_.Reset();
  EXPECT_TRUE(Spool(&intake, {"k3"}, &pending));
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_EQ(log_.Texts().back(),
            "The spool of mailbox <soap> takes mail again; retrieval goes on.");
}

// The ledger keeps the ids of what was committed while the server lists them; once the server
// has committed a deletion, the id names new mail.
TEST_F(SessionStagesTest, IntakeKnowsCommittedIdsUntilTheirDeletionIsSettled) {
  SpoolIntake intake("soap", &spool_, &ledger_, &reports_);
  std::vector<SpooledMail> pending;
  ASSERT_TRUE(Spool(&intake, {"a", "b"}, &pending));
  EXPECT_TRUE(intake.Known("a"));
  EXPECT_TRUE(intake.Known("b"));
  EXPECT_FALSE(intake.Known("c"));
  intake.Settle({"a"});
  EXPECT_FALSE(intake.Known("a")) << "deleted for good: a reused id is new mail";
  EXPECT_TRUE(intake.Known("b")) << "its deletion was not committed";
}

// The processing step takes the spooled requests through the pipeline in order and delivers each
// reply at once (the SOAP service is unreachable here: each sender gets the error reply); a stop
// leaves every request spooled for the next start.
TEST_F(SessionStagesTest, ProcessingAnswersEachSpooledRequestInOrderAndStopsOnRequest) {
  SpoolIntake intake("soap", &spool_, &ledger_, &reports_,
                     [this](std::string* error) { return queue_.Recover(error); });
  std::vector<SpooledMail> pending;
  ASSERT_TRUE(Spool(&intake, {"first", "second"}, &pending));
  stop_ = true;
  processing_->Run(&pending);
  EXPECT_EQ(pending.size(), 2u);
  EXPECT_TRUE(sender_.Attempts().empty());
  stop_ = false;
  processing_->Run(&pending);
  EXPECT_TRUE(pending.empty());
  const std::vector<std::string> sent = sender_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].starts_with("alice@client.example ")) << sent[0];
  EXPECT_EQ(RecordSummaries(entry_.LogFilePath).size(), 2u);
  // Nothing is left open in the journal for a restart to take up again.
  std::vector<SpooledMail> recovered;
  SpoolIntake restart("soap", &spool_, &ledger_, &reports_);
  restart.Begin(&recovered);
  EXPECT_TRUE(recovered.empty());
}

// A mailbox server is named once (ServerShareKey): entries that spell one server two ways get
// one share of MaxConnectionsPerServer between them, not one each.
TEST(SessionServerKeyTest, TwoSpellingsOfOneServerShareOneCap) {
  struct Case {
    const char* host_a;
    const char* host_b;
    const char* port;
    const char* why;
  };
  const Case cases[] = {
      {.host_a = "Mail.Example", .host_b = "mail.example", .port = "110",
       .why = "POP3: a host name in another case"},
      {.host_a = "::1", .host_b = "[::1]", .port = "110",
       .why = "POP3: an IPv6 literal with and without brackets"},
      {.host_a = "pop3s://Mail.Example", .host_b = "pop3s://mail.example", .port = "",
       .why = "POP3 over TLS, on its default port"},
      {.host_a = "imap://Mail.Example", .host_b = "imap://mail.example", .port = "143",
       .why = "IMAP: a host name in another case"},
      {.host_a = "imap://[::1]", .host_b = "imap://[::1]:143", .port = "",
       .why = "IMAP: an IPv6 literal, the port in the field or by default"},
  };
  ScratchDirectory scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string keys[2];
    const char* hosts[2] = {c.host_a, c.host_b};
    for (int i = 0; i < 2; ++i) {
      ServiceMapEntry entry;
      entry.PopServerHost = hosts[i];
      entry.PopServerPort = c.port;
      entry.MailboxName = "soap";
      const std::string spool = scratch.path() + "/spool" + std::to_string(i);
      keys[i] = MailboxSession(entry, spool).ServerKey();
    }
    EXPECT_EQ(keys[0], keys[1]);
    ServerShare share(1);
    EXPECT_TRUE(share.TryAcquire(keys[0]));
    EXPECT_FALSE(share.TryAcquire(keys[1])) << "the second spelling has no slot of its own";
    share.Release(keys[0]);
  }
}

}  // namespace
}  // namespace envoy
