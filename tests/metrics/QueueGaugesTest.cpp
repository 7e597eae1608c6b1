// The gauges and the temporary failures that the spool and the outbound queue keep in a
// mailbox's metrics, as each changes: what a scrape reads without looking at a file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Metrics.h"
#include "platform/testing/ScratchDirectory.h"
#include "session/MailSpool.h"
#include "session/OutboundQueue.h"

namespace envoy {
namespace {

using testing::ScratchDirectory;

// Drives a MailSpool and an OutboundQueue through their state changes and reads the mailbox
// metrics after each, so a gauge that drifts is caught at the step that moved it. Both classes are
// used in the same order: SetMetrics, then Recover, then changes. Each test ends by opening the
// same directory with a second object and a fresh registry, which must arrive at the same gauges
// from the files alone.
class QueueGaugesTest : public ::testing::Test {
 protected:
  std::string Directory() const { return scratch_.path() + "/spool/entry"; }

  // Spools `count` one-line mails in one poll and commits them.
  std::vector<SpooledMail> SpoolPoll(MailSpool* spool, int count) {
    std::vector<SpooledMail> mails;
    std::string error;
    for (int i = 0; i < count; ++i) {
      SpooledMail mail;
      EXPECT_TRUE(spool->BeginMail("", &error) && spool->AppendLine("Subject: x", &error) &&
                  spool->EndMail(&mail, &error))
          << error;
      mails.push_back(mail);
    }
    EXPECT_TRUE(spool->Commit(&error)) << error;
    return mails;
  }

  // Returns void because ASSERT_TRUE needs a void function. The recovered lists are dropped, since
  // the tests look only at what recovery does to the metrics.
  static void Recover(MailSpool* spool) {
    std::vector<SpooledMail> pending;
    std::vector<std::string> keys, discarded;
    std::vector<SpoolDamage> damage;
    std::string error;
    ASSERT_TRUE(spool->Recover(&pending, &keys, &discarded, &damage, &error)) << error;
  }

  ScratchDirectory scratch_;
  // Must stay above metrics_, whose initializer calls it: members are initialized in the order
  // they are declared.
  MetricsRegistry registry_;
  MailboxMetrics* metrics_ = registry_.AddMailbox("entry");
};

TEST_F(QueueGaugesTest, SpooledRequestsFollowTheirStatesAndSetAsideOnesAreCounted) {
  {
    // The inner block destroys this spool before the second one below opens the same directory, as
    // a stop and a new start would.
    MailSpool spool(Directory());
    spool.SetMetrics(metrics_);
    Recover(&spool);
    EXPECT_EQ(metrics_->spooled_requests(), 0u);
    std::vector<SpooledMail> mails = SpoolPoll(&spool, 4);
    EXPECT_EQ(metrics_->spooled_requests(), 4u) << "committed";
    SpoolPoll(&spool, 0);
    EXPECT_EQ(metrics_->spooled_requests(), 4u) << "an empty poll adds nothing";
    std::string error;
    struct Step {
      size_t mail;
      char state;
      uint64_t spooled;
      const char* why;
    };
    // The steps build on each other, so their order matters. Starting from 4, mail 0 leaves the
    // gauge once, when it is answered (3), and kDone does not subtract it again; mail 1 leaves it
    // when its reply is queued (2).
    const Step steps[] = {
        {.mail = 0, .state = MailSpool::kInHand, .spooled = 4, .why = "in hand is still spooled"},
        {.mail = 0, .state = MailSpool::kSpooled, .spooled = 4, .why = "taken back after a stop"},
        {.mail = 0, .state = MailSpool::kInHand, .spooled = 4, .why = "in hand again"},
        {.mail = 0, .state = MailSpool::kAnswered, .spooled = 3, .why = "answered"},
        {.mail = 0, .state = MailSpool::kDone, .spooled = 3, .why = "done after answered"},
        {.mail = 1, .state = MailSpool::kQueued, .spooled = 2, .why = "its reply is queued"},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.why);
      EXPECT_TRUE(spool.Mark(&mails[step.mail], step.state, &error)) << error;
      EXPECT_EQ(metrics_->spooled_requests(), step.spooled);
    }
    std::string aside;
    ASSERT_TRUE(spool.SetAside(&mails[2], &aside, &error)) << error;
    // Setting mail 2 aside moves it from one gauge to the other, 2 to 1 and 0 to 1. Mail 3 was
    // never marked and is the one still spooled.
    EXPECT_EQ(metrics_->spooled_requests(), 1u);
    EXPECT_EQ(metrics_->set_aside_requests(), 1u);
  }
  // The next start counts what the spool holds: one request left, one set aside.
  MetricsRegistry next_start;
  MailboxMetrics* metrics = next_start.AddMailbox("entry");
  MailSpool spool(Directory());
  spool.SetMetrics(metrics);
  Recover(&spool);
  EXPECT_EQ(metrics->spooled_requests(), 1u);
  EXPECT_EQ(metrics->set_aside_requests(), 1u);
}

TEST_F(QueueGaugesTest, QueuedRepliesAndTheOldestFirstAttemptFollowTheQueue) {
  std::string error;
  ScratchDirectory directory;
  OutboundQueue queue(directory.path());
  queue.SetMetrics(metrics_);
  ASSERT_TRUE(queue.Recover(&error)) << error;

  // Queues a reply and returns its number, read after Push, by which the later calls address it.
  // The outcome letter follows the attempts: a dash for an untried reply, c for one that has been
  // tried.
  auto push = [&](int64_t first_attempt, uint64_t attempts) {
    QueuedReply reply;
    reply.first_attempt = first_attempt;
    reply.next_attempt = first_attempt + 60;
    reply.attempts = attempts;
    reply.outcome = attempts ? 'c' : '-';
    reply.recipient = "someone@client.example";
    reply.message = "Subject: reply\r\n\r\nbody\r\n";
    EXPECT_TRUE(queue.Push(&reply, &error)) << error;
    return reply.number;
  };
  const uint64_t first = push(1000, 1);
  const uint64_t behind = push(0, 0);  // waits behind it, not tried yet
  const uint64_t third = push(1200, 1);
  EXPECT_EQ(metrics_->queued_replies(), 3u);
  // The untried reply has a first attempt of 0, which must not win as the smallest: the oldest is
  // taken from 1000 and 1200 only.
  EXPECT_EQ(metrics_->oldest_first_attempt(), 1000);
  // Two of the three replies came with an attempt already made, so the count is 2 and not 3.
  EXPECT_EQ(metrics_->replies(ReplyOutcome::kTemporaryFailure), 2u)
      << "each reply queued after an attempt";

  // The untried one meets a failure: one more attempt, and its first.
  QueuedReply update = *queue.Find(behind);
  update.first_attempt = 1100;
  update.attempts = 1;
  ASSERT_TRUE(queue.Update(behind, update, &error)) << error;
  EXPECT_EQ(metrics_->replies(ReplyOutcome::kTemporaryFailure), 3u);
  // A flush moves the next attempt only: no attempt is counted.
  update.next_attempt = 0;
  ASSERT_TRUE(queue.Update(behind, update, &error)) << error;
  EXPECT_EQ(metrics_->replies(ReplyOutcome::kTemporaryFailure), 3u);

  ASSERT_TRUE(queue.Remove(first, &error)) << error;
  EXPECT_EQ(metrics_->queued_replies(), 2u);
  // With 1000 removed, 1100 and 1200 remain; setting the 1100 reply aside below leaves 1200.
  EXPECT_EQ(metrics_->oldest_first_attempt(), 1100) << "the oldest left";
  std::string aside;
  ASSERT_TRUE(queue.SetAside(behind, &aside, &error)) << error;
  EXPECT_EQ(metrics_->oldest_first_attempt(), 1200);

  // A new start reads the same from the files.
  MetricsRegistry next_start;
  MailboxMetrics* metrics = next_start.AddMailbox("entry");
  // The first queue object still exists here, so the changes must already be in the files when its
  // calls return, not only after its destructor.
  OutboundQueue again(directory.path());
  again.SetMetrics(metrics);
  ASSERT_TRUE(again.Recover(&error)) << error;
  EXPECT_EQ(metrics->queued_replies(), 1u);
  EXPECT_EQ(metrics->oldest_first_attempt(), 1200);
  ASSERT_TRUE(again.Remove(third, &error)) << error;
  EXPECT_EQ(metrics->queued_replies(), 0u);
  // An empty queue reads as 0, the same value an untried reply carries.
  EXPECT_EQ(metrics->oldest_first_attempt(), 0);
}

}  // namespace
}  // namespace envoy
