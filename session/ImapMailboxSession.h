// ImapMailboxSession: the mailbox session of an entry whose PopServerHost names an IMAP server
// (imap://, imap+starttls://, imaps://; see net/ImapText.h).
//
// It is made of the same stages as a POP3 session (SessionStages.h) with another road to the
// spool (ImapRetrieval.h): each request is spooled as the IMAP client fetches it, the cycle's
// requests are committed durably before their deletion is expunged on the server (the IMAP
// counterpart of QUIT), and they are processed and answered once, in UID order, with the same
// spool, ledger (keys "UIDVALIDITY:UID"), outbound queue, transaction log and pipeline texts as
// for POP3.
//
// Push: the session starts at once (with the service), takes what waits, processes it, and
// stays connected in IDLE: an EXISTS ends the IDLE, the new mail is taken and processed, and the
// IDLE resumes; it is renewed every 29 minutes (at most every PollingInterval).
//
// The work is done in steps (RunTask), each returning when the session would wait, with what it
// waits for; the host makes the wait: the IDLE descriptor with its renewal time while the
// connection idles, so that an idle mailbox holds no thread, or a wake-up time for a reconnect
// wait. The host runs the first step at once (SelfScheduled). A connection that drops (or
// cannot be made) is made again after 1 s, then 2, 4, ... at most PollingInterval seconds, on
// the host's clock, however far each conversation got (a login that works and a drop in IDLE, or a BYE
// right after the login, still wait longer each time). Only a conversation that held for
// stable_after_ms (or PollingInterval, when shorter) starts the waits from 1 s again. The loss is
// reported once (kSessionImapLost or kSessionImapFailed) until such a conversation. A server
// without IDLE gets one conversation per tick, like a POP3 mailbox; so does a mailbox whose
// login or folder the server refuses. A tick finds an idling session at work and says nothing.
//
// Reports (the client's and the session's) are made at most once a report window (a minute)
// for each text: one that comes again within the window is counted, and the count is reported
// (kSessionImapRepeated, right after the text) when the text is next made after the window, when
// the window of a counted text has passed at a later report or at the end of a run (a step that
// leaves nothing to wait for), or when the session ends (ReportLimiter.h).
//
// The mailbox server's slot (SessionHost) is held while the conversation works: it is given back
// while the connection waits for the processing of a cycle (taken again for the next cycle, or
// LOGOUT when none comes within the time-out), when the connection rests in IDLE and when it
// is closed.
//
// Descriptors: the session holds none while it waits for a tick or a reconnect; a connection
// resting in IDLE holds its socket, one of the process's budget (platform/DescriptorBudget.h).
// With none left the conversation logs out after its cycle, as with a server without IDLE, and
// the mailbox is polled at each tick until one is free.
//
// Stopping: RequestStop ends a conversation in hand at once; a step after it drops the IDLE
// connection (the server keeps what was not expunged) and asks for nothing more, and the host
// stops watching its waits; processing stops after the request in hand, as for POP3.
//
// Threads: as MailboxSession; the IMAP client is used by the thread of the step in hand only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "net/ImapClient.h"
#include "session/ImapRetrieval.h"
#include "session/MailboxSession.h"
#include "session/SessionStages.h"

namespace envoy {

inline constexpr char kSessionImapFailed[] =
    "Failed to make IMAP connection for mailbox <%s> on server <%s>.";
inline constexpr char kSessionImapLost[] =
    "The IMAP connection of mailbox <%s> to server <%s> was lost; reconnecting.";
// The count of held-back reports, as for every session (ReportLimiter.h).
inline constexpr const char* kSessionImapRepeated = kSessionRepeated;
inline constexpr char kSessionImapCommitFailed[] =
    "Error: the spool of mailbox <%s> could not be synced (%s); nothing was expunged, every "
    "message stays on the server.";

struct ImapSessionOptions {
  uint32_t first_backoff_ms = 1000;
  uint32_t idle_refresh_ms = kImapIdleRefreshMs;
  uint32_t timeout_ms = kImapTimeoutMs;
  uint32_t stable_after_ms = 60 * 1000;   // a conversation this long resets the reconnect waits
  uint32_t report_window_ms = 60 * 1000;  // one report of a text in this time; more are counted
};

class ImapMailboxSession : public PolledSession {
 public:
  ImapMailboxSession(const ServiceMapEntry& entry, std::string spool_directory,
                     PipelineServices services = {}, SessionOptions options = {},
                     ImapSessionOptions imap = {});
  ~ImapMailboxSession() override;
  ImapMailboxSession(const ImapMailboxSession&) = delete;
  ImapMailboxSession& operator=(const ImapMailboxSession&) = delete;

  // Busy while a step runs; a session waiting in IDLE or for a reconnect is not.
  bool IsBusy() const override { return busy_.load(std::memory_order_acquire); }
  // RequestStop ends a conversation in hand at once; processing stops after the request in
  // hand. Abandon also cuts that short.
  void RequestStop() override;
  void Abandon() override;
  // One step: connect (or go on with the conversation left in IDLE), take and process what
  // waits, and return when the session would wait, with what it waits for.
  SessionWait RunTask(SessionHost* host) override;
  std::string ServerKey() const override;
  bool SelfScheduled() const override { return true; }
  SessionControl* Control() override { return &stages_.control; }
  // The largest request retrieved whole (as MailboxSession); before the first step.
  void SetMaxRequestSize(uint64_t bytes) { retrieval_.SetSizeLimit(bytes); }

 private:
  enum class Phase { kIdle, kRetrieving, kProcessing };
  // The work of RunTask, on the caller's thread.
  SessionWait Step();
  // Clears the busy flag (SessionControl::FinishRun), applying the orders that came first, and
  // closes the stop signal's eventfd: nothing waits on it until the next step.
  void EndRun();
  bool AfterCycle();
  // Takes up what the cycle committed to the spool, then processes what waits: new requests
  // and queued replies.
  void CommitAndProcess();
  // The connection has ended: its descriptor is no longer the budget's.
  void GiveBackRestingDescriptor();
  // Processes what waits (the administrator's orders, requests, due queued replies), if any.
  void ProcessWaiting();
  bool StopRequested() const { return stages_.StopRequested(); }
  ImapClient& imap() { return *retrieval_.client(); }

  const std::string PopServerHost;
  const std::string PopServerPort;
  const std::string MailboxName;
  const std::string Password;  // in the clear, in memory only
  const ImapSessionOptions imap_options_;
  const uint32_t max_backoff_ms_;
  SessionStages stages_;
  ImapRetrieval retrieval_;
  std::atomic<bool> busy_{false};
  std::atomic<Phase> phase_{Phase::kIdle};
  // The thread of the step in hand:
  SessionHost* host_ = nullptr;  // the step's host, from RunTask until it returns
  bool loss_reported_ = false;
  bool resting_descriptor_ = false;  // one of DescriptorBudget's, from the first IDLE to the end
  int cycles_ = 0;                                 // cycles of the current conversation
  std::chrono::steady_clock::time_point began_{};  // when the current conversation began
  uint32_t backoff_ms_;                            // the next reconnect wait
};

}  // namespace envoy
