// MailboxSession: the working unit of the gateway, one per enabled service map entry: the
// entry's stages (SessionStages.h: the spool intake, the processing, the delivery, meeting at
// its spool) and one Retrieval (Retrieval.h), the road from its mail server to the spool:
// Pop3Retrieval, or ImapRetrieval when its PopServerHost names an IMAP server (imap://,
// imap+starttls://, imaps://).
//
// The session is a task (PolledSession.h): each step (RunTask, on a worker of the scheduler that
// hosts the session) is one Run of its retrieval, then the administrator's orders that came
// meanwhile, and returns what the retrieval waits for. For POP3 a step is one poll: it fetches
// every waiting mail of the mailbox, then opens the transaction log, runs every pending mail
// through the request pipeline in retrieval order, sending each reply as it is composed, closes
// the log, and asks for nothing more (the next tick polls again). For IMAP a step runs until the
// session would wait in IDLE or for a reconnect (ImapRetrieval.h). A slow or silent peer holds
// up only its own mailbox and the one worker.
//
// No request that the server deleted is lost, and none is answered twice where the protocol
// allows it (MailSpool.h, UidLedger.h, OutboundQueue.h):
// - Each retrieved mail is written to the session's spool before the POP3 client may send DELE
//   for it, and the poll's mails are committed to the spool (one sync) just before QUIT. A mail
//   that cannot be written gets no DELE and is not processed: the next poll retrieves it again.
//   When the commit fails, QUIT is withheld, so the server keeps every mail, and none of this
//   poll's mails is processed. When the conversation ends before QUIT (the connection failed, or
//   the session was stopped), this poll's journal is dropped: the server kept the mails.
// - When the server offers unique ids (UIDL), each spooled mail carries its id, and the
//   session's ledger keeps the ids of the mails it has taken for as long as the server lists
//   them. A mail the server offers again (a refused DELE, a crash before QUIT, a restored
//   mailbox) is deleted without being retrieved or answered again.
// - Before the pipeline runs, the request is marked in hand; when the SMTP server has taken the
//   reply, answered; then the transaction record is written and the request is done. A restart
//   never sends an answered reply again. A request found in hand at a start a second time (it
//   was being processed at two crashes) is set aside unprocessed, reported, and its sender
//   gets the error reply.
// - A reply the SMTP server did not take for a reason that may pass waits in the session's
//   outbound queue and is sent again, as first composed, at later processing runs: the first
//   retry after PollingInterval, each later one after twice the wait before, at most
//   ReplyMaxBackoffSeconds, until ReplyGiveUpSeconds after its own first attempt (reported).
//   Replies to one recipient (OutboundQueue::RecipientKey) go out in retrieval order: a new
//   reply waits behind the queued ones to its recipient. A refusal for now of one reply (a 4xx
//   to its recipient or its data) holds back only the replies to that recipient; a failure of
//   the conversation itself (no connection, a 4xx greeting, HELO or MAIL, a time-out, a close)
//   ends the sending of queued replies for the run, and every reply that was due then, and
//   every new one of the run, counts it as an attempt (so each give-up time is kept). The
//   transaction record is written once, with the final outcome. A reply that cannot be queued
//   (a full disk) leaves its request unanswered and spooled, as it was before the run, to be
//   processed again at the next poll (reported; no record). A queued reply that does not read
//   back as written is moved aside (RRRR.damaged), reported, and recorded as a failure.
// Size: a mail larger than the request size limit (by the server's LIST size) is not retrieved;
// its header lines (TOP n 0) are answered at once with the too-large error reply (or queued, as
// any reply) and a record, and it is deleted; its id goes to the ledger like any other. A mail
// that turns out larger while it is read ends the conversation (Pop3Client.h).
// The first poll also takes up what the spool held from an earlier run, and the mails are
// handled first, in the order they were retrieved. A spool directory that has gone missing
// since is made again at the next poll, with a report.
//
// Stopping: every network wait of the session (its POP3, SMTP and HTTP clients) and the wait for
// a filter watch the session's StopSignal. RequestStop abandons a POP3 conversation in hand at
// once (no QUIT) and ends the processing after the request in hand. Abandon also raises the
// signal during processing: the request in hand is cut short without reply or record and stays
// spooled (its in-hand mark taken back), like every request not yet processed, for the next
// start; a queued reply cut short stays queued.
//
// Reports (system log): the kSession* texts (SessionReports.h), each at most once a minute for
// one mailbox, with the count of those held back (ReportLimiter.h); the POP3 and SMTP clients
// report their own rejections, through the same limiter. A stop is no failure and is not reported.
// The mailbox password is kept in memory for the POP3 login and appears in no text.
//
// Threads: construction and destruction run on the run thread; RunTask on a worker of the host
// (never two at once), which alone uses the clients and every stage. IsBusy, RequestStop and
// Abandon run on any thread. Shared: the busy flag, the stop request, the phase and the work at
// the start (atomics), and the StopSignal. The host deletes a session only when no step of it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "config/GatewayConfig.h"
#include "config/ServiceMapEntry.h"
#include "session/ImapRetrieval.h"
#include "session/PolledSession.h"
#include "session/Pop3Retrieval.h"
#include "session/Retrieval.h"
#include "session/SessionReports.h"
#include "session/SessionStages.h"

namespace envoy {

class MailboxSession : public PolledSession {
 public:
  // `spool_directory`: the entry's spool (DefaultSpoolDirectory of its name, for envoyd).
  // `imap`: the timing of an IMAP session (its report window replaces options.report_window);
  // unused for POP3.
  MailboxSession(const ServiceMapEntry& entry, std::string spool_directory,
                 PipelineServices services = {}, SessionOptions options = {},
                 ImapSessionOptions imap = {});
  ~MailboxSession() override;
  MailboxSession(const MailboxSession&) = delete;
  MailboxSession& operator=(const MailboxSession&) = delete;

  // Busy while a step runs; an IMAP session waiting in IDLE or for a reconnect is not.
  bool IsBusy() const override { return busy_.load(std::memory_order_acquire); }
  void RequestStop() override;
  void Abandon() override;
  SessionWait RunTask(SessionHost* host) override;
  std::string ServerKey() const override { return retrieval_->ServerKey(); }
  bool SelfScheduled() const override { return retrieval_->SelfScheduled(); }
  bool LastFailureWasServerLimit() const override {
    return retrieval_->LastFailureWasServerLimit();
  }
  SessionControl* Control() override { return &stages_.control(); }
  bool WorkWaitingAtStart() const override { return work_at_start_.load(); }
  // Before the first step: the spool holds work from the last run (ReadSpoolAtStart).
  void SetWorkWaitingAtStart(bool waiting) { work_at_start_.store(waiting); }

  // The largest request retrieved whole, in bytes (GatewayConfig::MaxRequestSize); before the
  // first step. A larger one is answered from its header lines with the error reply of
  // RequestPipeline::ComposeOversized during the conversation, then deleted.
  void SetMaxRequestSize(uint64_t bytes) { retrieval_->SetSizeLimit(bytes); }

 private:
  SessionStages stages_;
  std::atomic<bool> busy_{false};
  std::atomic<StepPhase> phase_{StepPhase::kIdle};  // set by the retrieval as its step goes on
  std::unique_ptr<Retrieval> retrieval_;
  // Until the first step has begun; read by the scheduler on the run thread while an IMAP
  // session's first step may already run.
  std::atomic<bool> work_at_start_{false};
};

}  // namespace envoy
