// DeliveryStage: the one way a session's replies leave: sent now, or kept in the outbound queue
// and sent again later, with backoff and give-up. Both retrievals (POP3 and IMAP) share it.
//
// Its contract with the rest of the session is the spool's journal and the outbound queue
// (MailSpool.h, OutboundQueue.h): Deliver takes one composed reply, with the spooled request it
// answers (or none: a request set aside, an oversized one), and leaves the request marked as
// the outcome says: answered the moment the SMTP server has taken the reply (before its QUIT),
// queued when it waits in the queue, done once its transaction record is written.
//
// - A reply the SMTP server did not take for a reason that may pass is queued (as first
//   composed) and sent again at later runs: the first retry after ReplyRetry::first_backoff,
//   each later one after twice the wait before, at most max_backoff, until give_up seconds
//   after its own first attempt (then reported, kSessionReplyGivenUp, and recorded). give_up 0:
//   no retries, the first outcome is final.
// - Replies to one recipient (OutboundQueue::RecipientKey) go out in retrieval order: a new reply
//   waits behind the queued ones to its recipient. A refusal for now of one reply (a 4xx to its
//   recipient or its data) holds back only the replies to that recipient for the rest of the
//   run; a failure of the conversation itself (no connection, a 4xx greeting, HELO or MAIL, a
//   time-out, a close) ends the sending for the run, and every reply due then, and every new one
//   of the run, counts it as an attempt. A run is BeginRun ... EndRun (DrainQueue starts one).
// - The first reply that the SMTP server does not take for now (no connection, a 4xx, a
//   conversation that breaks off) is reported once (kSessionDeliveryFailing, with the reply
//   codes or the reason), and the first delivery after that once more (kSessionDeliveryWorks);
//   the attempts in between say nothing. A permanent refusal is neither.
// - A reply that cannot be queued (a full disk) is reported (kSessionReplyNotQueued) and Deliver
//   returns false with *not_queued set: the caller keeps its request spooled, unanswered, for a
//   later run; nothing is recorded. A queued reply that does not read back as written is moved
//   aside (RRRR.damaged), reported and recorded as a failure.
// - The replies of a run share SMTP conversations (SmtpClient.h, up to
//   GatewayConfig::SmtpRepliesPerConversation each), one reply after another, each marked as its
//   server answers it and before the next is sent; EndRun ends the last conversation (one left
//   idle for a second while the next reply is composed is closed by the SMTP client).
// - The stop (the flag given): DrainQueue ends before the next reply; a reply cut short by the
//   stop signal stays queued, or (Deliver false, *not_queued untouched) its request unanswered.
//
// Time is the injected Clock's (seconds); the file system is the spool's and the queue's.
// Reports go through the session's ReportLimiter.
//
// Threads: one thread at a time (the session's task).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "mime/Clock.h"
#include "net/ReportText.h"
#include "session/MailSpool.h"
#include "session/OutboundQueue.h"
#include "session/ReportLimiter.h"
#include "session/RequestPipeline.h"
#include "session/SessionReports.h"

namespace envoy {

// How a session retries replies that an SMTP server did not take (GatewayConfig.h).
struct ReplyRetry {
  uint32_t first_backoff = 600;      // seconds: the PollingInterval
  uint32_t max_backoff = 3600;       // seconds
  uint32_t give_up = 5 * 24 * 3600;  // seconds after the first attempt; 0: never retry
};

// What the stage works with; owned by the session, which outlives the stage.
struct DeliveryParts {
  std::string mailbox;
  RequestPipeline* pipeline = nullptr;  // sends, and writes the transaction records
  OutboundQueue* queue = nullptr;
  MailSpool* spool = nullptr;  // the requests' marks
  ReportLimiter* reports = nullptr;
  const Clock* clock = nullptr;
  ReplyRetry retry;
  const std::atomic<bool>* stop = nullptr;  // the session's stop request
};

class DeliveryStage {
 public:
  explicit DeliveryStage(DeliveryParts parts);

  // A run begins (DrainQueue begins one too) or ends: what its sending met is forgotten. At
  // the end, the SMTP conversation that carried the run's replies is ended too (QUIT).
  void BeginRun();
  void EndRun();
  // Sends what the queue holds that is due, oldest first, keeping the order per recipient.
  void DrainQueue();
  // Sends `reply` of `mail` (nullptr: a request already set aside, or an oversized one), or
  // queues it; records it when its outcome is final. false: not finished, and nothing is
  // recorded: abandoned by a stop (*not_queued left alone), or the reply could not be queued
  // (reported; *not_queued, when given, gets the outcome of the attempt, kTemporary when none
  // was made). With not_queued but no mail, the report says the request stays set aside.
  bool Deliver(const ComposedReply& reply, SpooledMail* mail, MailOutcome* not_queued = nullptr);
  // Marks `mail` with `state`, reporting a failure to do so.
  void Mark(SpooledMail* mail, char state);
  // What the last attempt that failed for now met (MailSender::LastFailureText, or the
  // outcome's kind); empty once one has been delivered since.
  const std::string& LastFailure() const { return last_failure_; }

 private:
  uint32_t Backoff(uint64_t attempts) const;
  // Queues `reply`; `outcome` is that of its attempt at `now` (kDelivered: not tried yet).
  bool Queue(const ComposedReply& reply, MailOutcome outcome, int64_t now, std::string* err);
  // A queued reply has failed (or met the failure of an earlier one) at `now`: its next attempt
  // is set, or, past give_up since its first attempt, it is given up and recorded.
  void RetryLater(uint64_t number, const QueuedReply& queued, MailOutcome outcome, int64_t now,
                  const ComposedReply* loaded);
  // Queued reply `number` does not read back as written: moved aside, reported, recorded.
  void SetAsideDamaged(uint64_t number, const QueuedReply& read, const std::string& why);
  // What one Send ended with, for the failing and working reports (see above).
  void NoteDelivery(MailOutcome outcome);
  DeliveryParts parts_;
  // What the sending of the run has met, for the replies after: the conversation failed so...
  MailOutcome failure_ = MailOutcome::kDelivered;
  // ...and the recipients (RecipientKey) whose replies wait for the rest of the run, and why:
  // the outcome of the failed attempt, or kDelivered for a queued reply that is not due yet.
  std::map<std::string, MailOutcome> held_;
  // A reply met a failure that may pass and no delivery has worked since (kept across runs).
  bool delivery_failing_ = false;
  std::string last_failure_;  // LastFailure()
};

}  // namespace envoy
