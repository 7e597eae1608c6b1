// MailboxSession: the working unit of the gateway, one per enabled service map entry.
//
// Poll, on the run thread, only starts a poll on the session's own thread and returns at once;
// a session that is still busy reports so and starts nothing. The poll (RunPoll) fetches every
// waiting mail of the entry's POP3 mailbox, then opens the transaction log, runs every pending
// mail through the request pipeline in retrieval order, closes the log and clears the busy flag
// as its last use of the session. A slow or silent peer therefore holds up only its own mailbox.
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
// Reports (system log, through LogEvent): the kSession* texts below; the POP3 and SMTP clients
// report their own rejections. A stop is no failure and is not reported. The mailbox password is
// kept in memory for the POP3 login and appears in no text.
//
// Threads: construction, Poll, IsBusy and destruction run on the run thread; RunPoll on the
// session's own thread, which alone uses the clients, the spool, the ledger, the outbound queue,
// the pipeline and the pending list, except that during a processing run a second thread of the
// session sends the replies (the SMTP client, the outbound queue, the marks after the one in
// hand, the records) while the session's thread composes the next request (the HTTP client,
// the filters); one composed reply is handed over at a time, under outgoing_mutex_, and the
// spool guards itself. RequestStop and Abandon run on any thread. Shared: the busy
// flag, the stop request and the phase (atomics), and the StopSignal. The destructor abandons a
// running poll and joins its thread, so a session is never deleted under its thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/GatewayConfig.h"
#include "config/ServiceMapEntry.h"
#include "net/Pop3Client.h"
#include "net/Sasl.h"
#include "net/StopSignal.h"
#include "platform/FileSystem.h"
#include "session/MailSpool.h"
#include "session/OutboundQueue.h"
#include "session/PolledSession.h"
#include "session/RequestPipeline.h"
#include "session/UidLedger.h"

namespace envoy {

inline constexpr char kSessionBusy[] =
    "Busy; no connection attempted for mailbox <%s> on POP server <%s>.";
inline constexpr char kSessionPopFailed[] =
    "Failed to make POP connection for mailbox <%s> on server <%s>.";
inline constexpr char kSessionThreadFailed[] =
    "Attempt to create message processing thread failed for mailbox <%s> on server <%s>.";

// Reports about the spool.
inline constexpr char kSessionSpoolUnusable[] =
    "Error: the spool of mailbox <%s> cannot be used (%s); messages stay on the server.";
inline constexpr char kSessionSpoolWriteFailed[] =
    "Error: %d of %d retrieved messages of mailbox <%s> could not be spooled (%s); they stay on "
    "the server.";
inline constexpr char kSessionSpoolCommitFailed[] =
    "Error: the spool of mailbox <%s> could not be synced (%s); no QUIT was sent, every message "
    "stays on the server.";
inline constexpr char kSessionSpoolDiscarded[] =
    "Discarded the unfinished spool file <%s> of mailbox <%s>; its message is still on the "
    "server.";
inline constexpr char kSessionSpoolUnreadable[] =
    "Error: a spool file of mailbox <%s> cannot be read (%s); moved aside to <%s>.";
inline constexpr char kSessionSpoolUnreadableKept[] =
    "Error: a spool file of mailbox <%s> cannot be read (%s) nor moved aside (%s).";
inline constexpr char kSessionSpoolRecreated[] =
    "The spool directory <%s> of mailbox <%s> had gone missing; it was made again.";
inline constexpr char kSessionSpoolMarkFailed[] =
    "Error: the state of a request of mailbox <%s> could not be written (%s); the request may be "
    "answered again after a restart.";
inline constexpr char kSessionSetAside[] =
    "Error: a request of mailbox <%s> was being processed at two crashes of envoyd; it is set "
    "aside as <%s>.";
inline constexpr char kSessionSetAsideFailed[] =
    "Error: a request of mailbox <%s> was being processed at two crashes of envoyd and cannot be "
    "set aside (%s); it stays spooled, for the next poll.";
inline constexpr char kSessionSpoolReadFailed[] =
    "Error: a request of mailbox <%s> cannot be read from the spool (%s); it stays spooled, for "
    "the next poll.";
inline constexpr char kSessionLedgerFailed[] =
    "Error: the message ledger of mailbox <%s> cannot be used (%s); a message the server offers "
    "again may be answered again.";
inline constexpr char kSessionLedgerRepaired[] =
    "Error: the message ledger of mailbox <%s> is damaged (%s); the ids that read back are kept, "
    "and it is written anew.";
inline constexpr char kSessionSpoolUsableAgain[] =
    "The spool of mailbox <%s> takes mail again; retrieval goes on.";
inline constexpr char kSessionDeletedUnprocessed[] =
    "Message <%s> of mailbox <%s> was answered before, and the server offers it again (its "
    "deletion was refused or never committed); it is deleted without another answer.";
inline constexpr char kSessionIdsNotUsable[] =
    "Note: %d messages of mailbox <%s> have unique ids that %s; they are retrieved without their "
    "ids (should one of them not be deleted, it may be answered again).";
inline constexpr char kSessionReplyNotQueued[] =
    "Error: the reply of mailbox <%s> to <%s> could not be queued for another attempt (%s); the "
    "request is kept and processed again at a later poll.";
inline constexpr char kSessionReplyNotQueuedSetAside[] =
    "Error: the reply of mailbox <%s> to <%s> could not be queued for another attempt (%s); it "
    "is not sent, and its request stays set aside.";
inline constexpr char kSessionQueueUnreadable[] =
    "Error: a queued reply of mailbox <%s> cannot be read (%s); it is kept aside as <%s>.";
inline constexpr char kSessionQueueUnreadableKept[] =
    "Error: a queued reply of mailbox <%s> cannot be read (%s) nor moved aside (%s); it is left "
    "in place until the next start.";
// The transaction record's summary of a request whose queued reply was damaged: what could be
// read of its summary, then this.
inline constexpr char kSessionReplyDamagedSummary[] = " ERROR: QUEUED REPLY DAMAGED, NOT SENT";
inline constexpr char kSessionReplyGivenUp[] =
    "Error: the reply of mailbox <%s> to <%s> was not delivered within %s of its first attempt; "
    "it is given up.";

// How a session retries replies that an SMTP server did not take (GatewayConfig.h).
struct ReplyRetry {
  uint32_t first_backoff = 600;      // seconds: the PollingInterval
  uint32_t max_backoff = 3600;       // seconds
  uint32_t give_up = 5 * 24 * 3600;  // seconds after the first attempt; 0: never retry
};

// What a session uses besides its entry; tests replace them.
struct SessionOptions {
  FileSystem* file_system = nullptr;  // not owned; nullptr: PosixFileSystem()
  ReplyRetry retry;
  MailboxSignIn mailbox_sign_in;  // the POP3 or IMAP login: password (default) or OAuth
};

class MailboxSession : public PolledSession {
 public:
  // `spool_directory`: the entry's spool (DefaultSpoolDirectory of its name, for envoyd).
  MailboxSession(const ServiceMapEntry& entry, std::string spool_directory,
                 PipelineServices services = {}, SessionOptions options = {});
  ~MailboxSession() override;
  MailboxSession(const MailboxSession&) = delete;
  MailboxSession& operator=(const MailboxSession&) = delete;

  // true: refused because busy, or the poll's thread was started. false: no thread.
  bool Poll() override;
  bool IsBusy() const override { return busy_.load(std::memory_order_acquire); }
  void RequestStop() override;
  void Abandon() override;

  // The largest request retrieved whole, in bytes (GatewayConfig::MaxRequestSize); before the
  // first Poll. A larger one is answered from its header lines with the error reply of
  // RequestPipeline::ComposeOversized during the conversation, then deleted.
  void SetMaxRequestSize(uint64_t bytes);

 protected:
  // What a session for another retrieval protocol (ImapMailboxSession.h) builds on: the spool
  // steps, the processing, the thread and its flags. Its own RunPoll replaces the POP3 one.
  enum class Phase { kIdle, kRetrieving, kProcessing };

  // The session's thread: Retrieve, then ProcessMailbox when it says so.
  virtual void RunPoll();
  // The POP3 conversation with its spool steps. true: the pending mails are to be processed.
  bool Retrieve();

  // The spool steps of a poll, in the order they run.
  void PrepareSpool();
  Pop3Disposition Announce(const std::string& uid, uint64_t size);
  // The header lines of an oversized request have arrived: answer it. true: it may be deleted.
  bool AnswerOversized();
  bool SpoolLine(std::string_view line);
  // Whether the refused DELE of the message in hand is to be reported: once for each message
  // while the server goes on refusing it, not at every poll.
  bool ReportRefusedDele();
  void AddToDigest(std::string_view line);
  bool SpoolEnd();
  void SpoolFailed(const std::string& error);
  bool CommitSpool();
  // POP3: the server committed this poll's deletions; their ids leave the ledger.
  void SettleLedger();
  // Loads the ledger, and repairs or reports it. Before the spool is taken up.
  void LoadLedger();
  void SaveLedger();
  // After a conversation (or an IMAP cycle): reports spool write failures, takes what was
  // committed on to processing, and drops the rest, which the server keeps.
  void FinishSpool();
  void TakeUpSpool();
  void RecreateMissingSpool();

  // A composed reply on its way to the thread that sends replies.
  struct Outgoing {
    ComposedReply reply;
    SpooledMail mail;       // its request, when it has one in the spool
    bool has_mail = false;
    char before = 0;        // the request's state before this run took it in hand
  };

  // false: the request was abandoned (stop); it stays spooled.
  bool ProcessPending(SpooledMail* mail);
  // Gives `out` to the sending thread; waits while it still holds one.
  void Hand(Outgoing out);
  // The sending thread: Deliver for each reply handed over, until the run ends.
  void SendReplies();
  // Sends `reply` of `mail` (nullptr: a request already set aside, or an oversized one), or
  // queues it; records it when its outcome is final. false: not finished, and nothing is
  // recorded: abandoned by a stop (*not_queued left alone), or the reply could not be queued
  // (reported here; *not_queued, when given, gets the outcome of the attempt, kTemporary when
  // none was made). The caller keeps the request then, unless it is a set-aside one, which it
  // marks by giving not_queued without a mail (its report says so, and the caller records it).
  bool Deliver(const ComposedReply& reply, SpooledMail* mail, MailOutcome* not_queued = nullptr);
  // Sends what the queue holds that is due, oldest first, keeping the order per recipient.
  void DrainQueue();
  // A queued reply has failed (or met the failure of an earlier one) at `now`: its next attempt
  // is set, or, past ReplyGiveUpSeconds since its first attempt, it is given up and recorded.
  void RetryLater(uint64_t number, const QueuedReply& queued, MailOutcome outcome, int64_t now,
                  const ComposedReply* loaded);
  // Queued reply `number` does not read back as written: moved aside, reported, recorded.
  void SetAsideDamaged(uint64_t number, const QueuedReply& read, const std::string& why);
  // Queues `reply`; `outcome` is that of its attempt at `now` (kDelivered: not tried yet).
  bool Queue(const ComposedReply& reply, MailOutcome outcome, int64_t now, std::string* err);
  void MarkOrReport(SpooledMail* mail, char state);
  int64_t Now() const;
  uint32_t Backoff(uint64_t attempts) const;
  void ProcessMailbox();

  bool StopRequested() const { return stop_.load(); }

  const std::string PopServerHost;
  const std::string PopServerPort;
  const std::string MailboxName;
  const std::string Password;  // in the clear, in memory only
  const bool LoggingEnabled;
  uint64_t max_request_size_ = kDefaultMaxRequestSize;
  const ReplyRetry retry_;
  const Clock* clock_;

  StopSignal stop_signal_;  // watched by every wait of the clients and the filters
  Pop3Client pop3_;
  RequestPipeline pipeline_;
  MailSpool spool_;
  UidLedger ledger_;
  OutboundQueue queue_;
  bool spool_taken_up_ = false;  // the session's thread, like everything below
  bool ledger_usable_ = false;
  std::vector<SpooledMail> pending_;      // ...
  std::vector<SpooledMail> polled_;       // this poll's spooled mails, in retrieval order
  std::vector<std::string> polled_keys_;  // their ledger keys
  std::set<std::string> listed_;          // what the server listed in this poll (UIDL)
  bool has_listing_ = false;
  std::map<int32_t, std::string> listed_numbers_;  // POP3: the listing's ids by message number
  std::set<std::string> shared_ids_;      // ids the listing gives more than one message
  std::vector<std::string> deleted_keys_;  // ledger keys whose DELE the server took this poll
  int shared_id_messages_ = 0;            // this poll's messages whose id is not usable ...
  int long_id_messages_ = 0;              // ... since others share it, or it is too long
  bool spool_short_ = false;  // the spool could not take mail, and has not taken any since
  bool ledger_failing_ = false;  // the last save of the ledger failed (reported)
  int announced_ = 0;            // messages the server offered in this poll
  std::string current_key_;      // of the mail being spooled
  // Without UIDL, a mail is told from the others by a digest of its lines (FNV-1a, 64 bits);
  // only the report of a refused DELE uses it.
  uint64_t current_digest_ = 0;
  std::set<std::string> dele_refused_before_;  // mails whose DELE the last poll saw refused
  std::set<std::string> dele_refused_now_;     // ... and this poll
  bool oversized_ = false;       // the mail being fetched is over the size limit ...
  uint64_t oversized_size_ = 0;  // ... with this size; its header lines:
  MessageLines oversized_head_;
  int spool_failures_ = 0;            // this poll's mails that could not be spooled
  std::string spool_error_;           // why the first of them could not
  bool quit_sent_ = false;            // this poll's conversation reached QUIT
  bool commit_failed_ = false;        // ... or withheld it because the commit failed
  std::atomic<bool> busy_{false};
  std::atomic<bool> stop_{false};
  std::atomic<Phase> phase_{Phase::kIdle};
  std::thread thread_;  // joined before the next start and by the destructor

  // Between the session's thread and its reply-sending thread during a processing run.
  std::mutex outgoing_mutex_;
  std::condition_variable outgoing_ready_;
  std::optional<Outgoing> outgoing_;  // guarded by outgoing_mutex_
  bool outgoing_done_ = false;        // guarded by outgoing_mutex_: no more replies this run
  // What the sending of one processing run has met, for the replies after: set by DrainQueue,
  // then by Deliver on the sending thread (which starts after DrainQueue has returned), and
  // cleared when the run ends; an oversized reply's Deliver during retrieval sees them clear.
  MailOutcome outgoing_failure_ = MailOutcome::kDelivered;  // the conversation failed so
  // Recipients (RecipientKey) whose replies wait for the rest of the run, and why: the outcome
  // of the failed attempt, or kDelivered for a queued reply that is not due yet.
  std::map<std::string, MailOutcome> outgoing_held_;
  // Requests whose reply could not be queued: spooled again, for the next poll. The sending
  // thread alone until it has been joined.
  std::vector<SpooledMail> outgoing_kept_;
  // Requests that could not be read or set aside this run (the disk failed): for the next poll.
  // The session's thread.
  std::vector<SpooledMail> kept_for_later_;
};

}  // namespace envoy
