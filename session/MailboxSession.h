// MailboxSession: the working unit of the gateway, one per enabled service map entry.
//
// Poll, on the run thread, only starts a poll on the session's own thread and returns at once;
// a session that is still busy reports so and starts nothing. The poll (RunPoll) fetches every
// waiting mail of the entry's POP3 mailbox, then opens the transaction log, runs every pending
// mail through the request pipeline in retrieval order, closes the log and clears the busy flag
// as its last use of the session. A slow or silent peer therefore holds up only its own mailbox.
//
// No request that the server deleted is lost (MailSpool.h): each retrieved mail is written to
// the session's spool before the POP3 client may send DELE for it, and the poll's mails are
// committed to the spool (renamed and the directory synced) just before QUIT. A mail that cannot
// be written gets no DELE and is not processed: the next poll retrieves it again. When the
// commit fails, QUIT is withheld, so the server keeps every mail, and none of this poll's mails
// is processed. When the conversation ends before QUIT (the connection failed, or the session
// was stopped), this poll's spool files are dropped: the server kept the mails. A mail's spool
// file is removed once its transaction record has been written. The first poll also takes up
// what the spool held from an earlier run, and the mails are handled first, in the order they
// were retrieved. A spool directory that has gone missing since is made again at the next poll,
// with a report.
//
// Size: a mail larger than the request size limit (by the server's LIST size) is not retrieved;
// its header lines (TOP n 0) are answered at once with the too-large error reply and a record,
// and it is deleted. A mail that turns out larger while it is read ends the conversation
// (Pop3Client.h).
//
// Stopping: every network wait of the session (its POP3, SMTP and HTTP clients) and the wait for
// a filter watch the session's StopSignal. RequestStop abandons a POP3 conversation in hand at
// once (no QUIT) and ends the processing after the request in hand. Abandon also raises the
// signal during processing: the request in hand is cut short without reply or record and stays
// spooled, like every request not yet processed, for the next start.
//
// Reports (system log, through LogEvent): the kSession* texts below; the POP3 and SMTP clients
// report their own rejections. A stop is no failure and is not reported. The mailbox password is
// kept in memory for the POP3 login and appears in no text.
//
// Threads: construction, Poll, IsBusy and destruction run on the run thread; RunPoll on the
// session's own thread, which alone uses the clients, the spool, the pipeline and the pending
// list; RequestStop and Abandon on any thread. Shared: the busy flag, the stop request and the
// phase (atomics), and the StopSignal. The destructor abandons a running poll and joins its
// thread, so a session is never deleted under its thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/GatewayConfig.h"
#include "config/ServiceMapEntry.h"
#include "net/Pop3Client.h"
#include "net/StopSignal.h"
#include "session/MailSpool.h"
#include "session/PolledSession.h"
#include "session/RequestPipeline.h"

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
inline constexpr char kSessionSpoolRemoveFailed[] =
    "Error: the spool file of a processed request of mailbox <%s> could not be removed (%s); the "
    "request may be answered again after a restart.";

class MailboxSession : public PolledSession {
 public:
  // `spool_directory`: the entry's spool (DefaultSpoolDirectory of its name, for envoyd).
  MailboxSession(const ServiceMapEntry& entry, std::string spool_directory,
                 PipelineServices services = {});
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
  // RequestPipeline::ProcessOversized during the conversation, then deleted.
  void SetMaxRequestSize(uint64_t bytes);

 private:
  // A mail waiting for processing: its spool file, and the POP3 client's copy when this run
  // retrieved it (nullptr: read the spool file).
  struct PendingMail {
    uint64_t id;
    MessageLines* retrieved;
  };
  enum class Phase { kIdle, kRetrieving, kProcessing };

  // The session's thread: Retrieve, then ProcessMailbox when it says so.
  void RunPoll();
  // The POP3 conversation with its spool steps. true: the pending mails are to be processed.
  bool Retrieve();

  // How the POP3 client is to fetch an announced message of `size` bytes.
  Pop3Disposition Announced(uint64_t size);
  // The header lines of an oversized request have arrived: answer it. true: it may be deleted.
  bool AnswerOversized();

  // The spool steps of a poll, in the order they run.
  void PrepareSpool();
  bool SpoolRetrieved(const MessageLines& message);
  bool CommitSpool();
  void FinishSpool(bool connected);
  void TakeUpSpool();
  void RecreateMissingSpool();

  // false: the request was abandoned (stop); it stays spooled.
  bool ProcessPending(const PendingMail& mail);
  void ProcessMailbox();

  bool StopRequested() const { return stop_.load(); }

  const std::string PopServerHost;
  const std::string PopServerPort;
  const std::string MailboxName;
  const std::string Password;  // in the clear, in memory only
  const bool LoggingEnabled;
  uint64_t max_request_size_ = kDefaultMaxRequestSize;

  StopSignal stop_signal_;  // watched by every wait of the clients and the filters
  Pop3Client pop3_;
  RequestPipeline pipeline_;
  MailSpool spool_;
  bool spool_taken_up_ = false;       // the session's thread, like everything below
  std::vector<PendingMail> pending_;  // ...
  std::vector<uint64_t> polled_;      // this poll's spool files, in the order of retrieved_
  RetrievedMessages retrieved_;       // this poll's spooled mails
  MessageLines incoming_;             // the lines of the mail being retrieved
  uint64_t incoming_size_ = 0;        // its size as the server announced it (0: unknown)
  int spool_failures_ = 0;            // this poll's mails that could not be spooled
  std::string spool_error_;           // why the first of them could not
  bool quit_sent_ = false;            // this poll's conversation reached QUIT
  bool commit_failed_ = false;        // ... or withheld it because the commit failed
  std::atomic<bool> busy_{false};
  std::atomic<bool> stop_{false};
  std::atomic<Phase> phase_{Phase::kIdle};
  std::thread thread_;  // joined before the next start and by the destructor
};

}  // namespace envoy
