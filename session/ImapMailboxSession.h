// ImapMailboxSession: the mailbox session of an entry whose PopServerHost names an IMAP server
// (imap://, imap+starttls://, imaps://; see net/ImapText.h).
//
// It is a MailboxSession with another road to the spool: each request is spooled as the IMAP
// client fetches it, the cycle's requests are committed durably before their deletion is
// expunged on the server (the IMAP counterpart of QUIT), and they are processed and answered
// once, in UID order, with the same spool, ledger (keys "UIDVALIDITY:UID"), outbound queue,
// transaction log and pipeline texts as for POP3.
//
// Push: the session's thread starts with the session (at the service's start), takes what
// waits, processes it, and stays connected in IDLE: an EXISTS ends the IDLE, the new mail is
// taken and processed, and the IDLE resumes; it is renewed every 29 minutes. A connection that
// drops (or cannot be made) is made again after 1 s, then 2, 4, ... at most PollingInterval
// seconds, however far each conversation got (a login that works and a drop in IDLE, or a BYE
// right after the login, still wait longer each time). Only a conversation that held for
// stable_after_ms (or PollingInterval, when shorter) starts the waits from 1 s again. The loss is
// reported once (kSessionImapLost or kSessionImapFailed) until such a conversation. A server
// without IDLE gets one conversation per tick, like a POP3 mailbox; so does a mailbox whose
// login or folder the server refuses. A tick finds an idling session at work and says nothing.
//
// Reports (the client's and the session's) are made at most once a report window (a minute)
// for each text: one that comes again within the window is counted, and the count is reported
// (kSessionImapRepeated, right after the text) when the text is next made after the window, when
// the window of a counted text has passed at a later report or at the end of a run, or when the
// session ends.
//
// Stopping: RequestStop ends an IDLE (or a backoff wait) at once; processing stops after the
// request in hand, as for POP3.
//
// Threads: as MailboxSession; the IMAP client is used by the session's thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "net/ImapClient.h"
#include "session/MailboxSession.h"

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
  // The constructor starts the session's own thread; false: the first Poll does (or, with a
  // host, its first run, which SetHost asks for at once).
  bool start_at_once = true;
};

class ImapMailboxSession : public MailboxSession {
 public:
  ImapMailboxSession(const ServiceMapEntry& entry, std::string spool_directory,
                     PipelineServices services = {}, SessionOptions options = {},
                     ImapSessionOptions imap = {});
  ~ImapMailboxSession() override;

  // Starts a conversation unless one runs already. A session in IDLE is not busy in the sense
  // of the busy report: the tick changes nothing.
  bool Poll() override;
  // With a host: the session asks to be run at once (unless its own thread runs already: that
  // one hands its next wait to the host and ends), and its IDLE waits are the host's
  // (WatchIdle), its reconnect waits too (WakeAt).
  void SetHost(SessionHost* host) override;
  // One step: connect (or go on with the conversation left in IDLE), take and process what
  // waits, and return when the session would wait, having told the host what for.
  void RunTask() override;
  std::string ServerKey() const override;
  bool SelfScheduled() const override { return true; }
  // Also the IMAP client's size limit.
  void SetMaxRequestSize(uint64_t bytes);

 protected:
  void RunPoll() override;

 private:
  // What a step leaves the session waiting for.
  struct NextWait {
    enum class Kind { kNothing, kIdle, kTime } kind = Kind::kNothing;
    int fd = -1;
    std::chrono::steady_clock::time_point when{};
  };
  // The work of RunTask, on the caller's thread.
  NextWait Step();
  // Without a host: the session's own thread steps and makes each wait itself.
  void WaitFor(const NextWait& next);
  // Tells the host what the session waits for.
  void Forward(const NextWait& next);
  void PrepareCycle();
  bool AfterCycle();
  // Takes up what the cycle committed to the spool, then processes what waits: new requests
  // and queued replies.
  void CommitAndProcess();
  // Waits `ms` unless the stop comes first.
  void WaitUnlessStopped(uint32_t ms);
  // Reports `text` unless it was reported within the window; then it is counted.
  void Report(const std::string& text);
  // Reports the counts of the texts whose window has passed (all: every count).
  void ReportRepeats(bool all);

  const ImapSessionOptions imap_options_;
  const uint32_t max_backoff_ms_;
  ImapClient imap_;
  std::atomic<bool> idling_{false};                // the thread holds an IDLE conversation
  std::mutex step_mutex_;  // guards own_thread_running_ and the hand-over to a host
  bool own_thread_running_ = false;  // a thread of the session's own steps (no host yet)
  bool loss_reported_ = false;                     // the session's thread
  int cycles_ = 0;                                 // cycles of the current conversation
  std::chrono::steady_clock::time_point began_{};  // when the current conversation began
  uint32_t backoff_ms_;                            // the next reconnect wait
  std::map<uint32_t, uint64_t> oversized_sizes_;   // this cycle's messages over the size limit
};

}  // namespace envoy
