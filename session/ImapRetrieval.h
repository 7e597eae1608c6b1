// ImapRetrieval: the IMAP road to the spool (Retrieval.h), for an entry whose PopServerHost
// names an IMAP server (imap://, imap+starttls://, imaps://; see net/ImapText.h).
//
// The IMAP client's hooks take each message of a cycle into the spool through the SpoolIntake
// as it is fetched (ledger keys "UIDVALIDITY:UID"); a message the ledger knows is expunged
// without being fetched again; one over the size limit is answered from its header lines at
// once by the processing step; nothing is expunged before the cycle's mail is committed durably
// (the IMAP counterpart of QUIT; a stop withholds it); the keys the server expunged leave the
// ledger (it gives no UID twice under one UIDVALIDITY). Only a cycle that searched lists the
// folder, and the ledger is pruned after that one alone. Between cycles the requests are
// processed and answered once, in UID order, with the same spool, outbound queue, transaction
// log and pipeline texts as for POP3.
//
// Push: the session starts at once (with the service), takes what waits, processes it, and
// stays connected in IDLE: an EXISTS ends the IDLE, the new mail is taken and processed, and the
// IDLE resumes; it is renewed every 29 minutes (at most every PollingInterval).
//
// The work is done in steps (Run), each returning when the session would wait, with what it
// waits for; the session's host makes the wait: the IDLE descriptor with its renewal time while
// the connection idles, so that an idle mailbox holds no thread, or a wake-up time for a
// reconnect wait. The host runs the first step at once (SelfScheduled). A connection that drops (or
// cannot be made) is made again after 1 s, then 2, 4, ... at most PollingInterval seconds, on
// the host's clock, however far each conversation got (a login that works and a drop in IDLE,
// or a BYE right after the login, still wait longer each time). Only a conversation that held
// for stable_after_ms (or PollingInterval, when shorter) starts the waits from 1 s again. The
// loss is reported once (kSessionImapLost or kSessionImapFailed) until such a conversation. A
// server without IDLE gets one conversation per tick, like a POP3 mailbox; so does a mailbox
// whose login or folder the server refuses. A tick leaves an idling session alone and says
// nothing.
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
// is closed. An OAuth mailbox's token is had before a connection is made: when none is kept,
// the slot is given back while it is fetched and taken again for the connection
// (PrefetchedTokenSource.h); a slot not had within the time-out makes no connection, and the
// session waits as after a failed one, without a report.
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
// Threads: one thread at a time (the session's step); the IMAP client is used by that thread
// only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/GatewayConfig.h"
#include "config/ServiceMapEntry.h"
#include "net/ImapClient.h"
#include "net/Sasl.h"
#include "session/PrefetchedTokenSource.h"
#include "session/RequestProcessing.h"
#include "session/Retrieval.h"
#include "session/SessionStages.h"
#include "session/SpoolIntake.h"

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

// The timing of an IMAP session; tests shorten it.
struct ImapSessionOptions {
  uint32_t first_backoff_ms = 1000;
  uint32_t idle_refresh_ms = kImapIdleRefreshMs;
  uint32_t timeout_ms = kImapTimeoutMs;
  uint32_t stable_after_ms = 60 * 1000;   // a conversation this long resets the reconnect waits
  uint32_t report_window_ms = 60 * 1000;  // one report of a text in this time; more are counted
};

class ImapRetrieval : public Retrieval {
 public:
  // Not owned; they outlive the retrieval. `session`: the one it serves, as the host knows it;
  // `phase`: the session's, set as the step goes on. `max_backoff_ms`: PollingInterval, the
  // longest reconnect wait and the longest time between two IDLE renewals.
  ImapRetrieval(const ServiceMapEntry& entry, PolledSession* session, SessionStages* stages,
                std::atomic<StepPhase>* phase, ImapSessionOptions imap, uint32_t max_backoff_ms,
                MailboxSignIn sign_in = {});
  ~ImapRetrieval() override;
  ImapRetrieval(const ImapRetrieval&) = delete;
  ImapRetrieval& operator=(const ImapRetrieval&) = delete;

  // One step: connect (or go on with the conversation left in IDLE), take and process what
  // waits, and return when the session would wait, with what it waits for.
  SessionWait Run(SessionHost* host, bool answer_spooled) override;
  // Processes what waits (the orders among it), or refuses the orders when stopping.
  void RunOrders(SessionHost* host) override;
  std::string ServerKey() const override;
  bool SelfScheduled() const override { return true; }
  bool LastFailureWasServerLimit() const override { return false; }
  void SetSizeLimit(uint64_t bytes) override;

 private:
  // Between two cycles of a conversation (the client's after_cycle hook). false: LOGOUT.
  bool AfterCycle();
  // A cycle begins: the intake's conversation (what an earlier run left goes to *pending).
  void PrepareCycle(std::vector<SpooledMail>* pending);
  // Takes up what the cycle committed to the spool, then processes what waits: new requests
  // and queued replies.
  void CommitAndProcess();
  // The connection has ended: its descriptor is no longer the budget's.
  void GiveBackRestingDescriptor();
  // Processes what waits (the administrator's orders, requests, due queued replies), if any.
  void ProcessWaiting();
  bool StopRequested() const { return stages_->StopRequested(); }

  const std::string server_field_;  // PopServerHost
  const std::string port_;
  const std::string mailbox_;
  const std::string password_;  // in the clear, in memory only
  const ImapSessionOptions imap_options_;
  const uint32_t max_backoff_ms_;
  PolledSession* const session_;
  SessionStages* const stages_;
  std::atomic<StepPhase>* const phase_;
  SpoolIntake* const intake_;
  RequestProcessing* const processing_;
  uint64_t size_limit_ = kDefaultMaxRequestSize;
  ImapClient imap_;
  // An OAuth mailbox's token, had before the slot (null: a password login).
  std::shared_ptr<PrefetchedTokenSource> tokens_;
  // The thread of the step in hand:
  SessionHost* host_ = nullptr;  // the step's host, from Run (or RunOrders) until it returns
  bool loss_reported_ = false;
  bool resting_descriptor_ = false;  // one of DescriptorBudget's, from the first IDLE to the end
  int cycles_ = 0;                                 // cycles of the current conversation
  std::chrono::steady_clock::time_point began_{};  // when the current conversation began
  uint32_t backoff_ms_;                            // the next reconnect wait
  std::string current_key_;                        // of the message being fetched
  std::map<uint32_t, uint64_t> oversized_sizes_;   // this cycle's messages over the size limit
  bool oversized_ = false;                         // the message being fetched is one of them
  uint64_t oversized_size_ = 0;
  MessageLines oversized_head_;
};

}  // namespace envoy
