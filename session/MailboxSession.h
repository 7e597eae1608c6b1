// MailboxSession: the working unit of the gateway, one per enabled service map entry.
//
// Poll, on the run thread, fetches every waiting mail of the entry's POP3 mailbox, sets the busy
// flag and starts the session's processing thread. That thread (ProcessMailbox) opens the
// transaction log, runs every pending mail through the request pipeline in retrieval order,
// closes the log and clears the busy flag as its last use of the session. A Poll while the
// session is busy reports so and fetches nothing.
//
// No request that the server deleted is lost (MailSpool.h): each retrieved mail is written to
// the session's spool before the POP3 client may send DELE for it, and the poll's mails are
// committed to the spool (renamed and the directory synced) just before QUIT. A mail that cannot
// be written gets no DELE and is not processed: the next poll retrieves it again. When the
// commit fails, QUIT is withheld, so the server keeps every mail, and none of this poll's mails
// is processed. When the conversation ends before QUIT (the connection failed), this poll's
// spool files are dropped: the server kept the mails. A mail's spool file is removed once its
// transaction record has been written. The first Poll also takes up what the spool held from an
// earlier run, and the processing thread handles those mails first, in the order they were
// retrieved. RequestStop makes the thread stop after the mail in hand; the rest stays spooled.
//
// Reports (system log, through LogEvent): the kSession* texts below; the POP3 and SMTP clients
// report their own rejections. The mailbox password is kept in memory for the POP3 login and
// appears in no text.
//
// Threads: construction, Poll, IsBusy and destruction run on the run thread; ProcessMailbox on
// the processing thread; RequestStop on any thread. Shared: the busy flag and the stop request
// (atomics), and the pending list with the POP3 client's retrieved messages, which Poll writes
// only while the flag is clear and the processing thread uses only while it is set. The
// destructor waits for a running processing thread to end (all its mails, unless RequestStop was
// called), so a session is never deleted under its thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/ServiceMapEntry.h"
#include "net/Pop3Client.h"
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

  // true: refused because busy, or the processing thread was started. false: no POP3
  // connection, or no thread.
  bool Poll() override;
  bool IsBusy() const override { return busy_.load(std::memory_order_acquire); }
  // The processing thread stops after the mail it is processing.
  void RequestStop() override { stop_.store(true, std::memory_order_release); }

 private:
  // A mail waiting for processing: its spool file, and the POP3 client's copy when this run
  // retrieved it (nullptr: read the spool file).
  struct PendingMail {
    uint64_t id;
    const MessageLines* retrieved;
  };

  bool SpoolRetrieved(const MessageLines& message);
  bool CommitSpool();
  void TakeUpSpool();
  void ProcessPending(const PendingMail& mail);
  void ProcessMailbox();

  const std::string PopServerHost;
  const std::string PopServerPort;
  const std::string MailboxName;
  const std::string Password;  // in the clear, in memory only
  const bool LoggingEnabled;

  Pop3Client pop3_;
  RequestPipeline pipeline_;
  MailSpool spool_;
  bool spool_taken_up_ = false;       // run thread
  std::vector<PendingMail> pending_;  // see Threads above
  std::vector<uint64_t> polled_;      // this poll's spool files, in the order of retrieved_
  RetrievedMessages retrieved_;       // this poll's spooled mails (written only inside Poll)
  MessageLines incoming_;             // the lines of the mail being retrieved (run thread)
  int spool_failures_ = 0;            // this poll's mails that could not be spooled
  std::string spool_error_;           // why the first of them could not
  bool quit_sent_ = false;            // this poll's conversation reached QUIT
  bool commit_failed_ = false;        // ... or withheld it because the commit failed
  std::atomic<bool> busy_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;  // joined before the next start and by the destructor
};

}  // namespace envoy
