// PollScheduler: turns the configuration into mailbox sessions and drives them.
//
// Start reads the configuration once (GatewayConfig::ReadSettings), creates one session per
// enabled entry through the SessionFactory, in ascending byte order of the entries' names,
// starts the worker pool (WorkerPool.h: WorkerThreads workers, MaxConnectionsPerServer
// connections at once to one mailbox server) and arms one periodic timer of PollingInterval
// seconds. Nothing is re-read: the set of sessions is fixed for the scheduler's life.
//
// The interval: PollingInterval x 1000 ms, computed in 64 bits, so every stored value gives the
// interval it says. PollingInterval 0 would mean "never" or "all the time" to a timer; it is
// taken as the default of 600 seconds instead, and the start logs kZeroIntervalText saying so.
//
// The start reports (kSameMailboxText) every enabled entry that names the same mailbox on the
// same server as an earlier one: the server's host name without scheme, port or folder, in
// any ASCII case, and the mailbox name exactly. It runs them all: the report is for the
// administrator of a store that was split into shards, or merged, by mistake.
//
// Every tick queues each idle session, in list order, and returns at once: the sessions' work
// (RunTask) runs on the pool's workers, in the order the sessions became due, the work someone
// waits for (pushed IMAP mail, an administrator's order) before the polls (WorkerPool.h), so the
// run thread never waits on a peer and the number of threads does not grow with the entries. A
// session still running at a tick is skipped, with one busy report per run (WorkerPool.h).
//
// Destruction stops the sessions without waiting on a peer: the pool starts nothing more and
// stops watching the idle IMAP connections; every session is asked to stop (RequestStop: a
// POP3 conversation in hand is abandoned at once, processing ends after the request in hand);
// the busy ones get kStopGraceMs together to finish the request in hand; a session still busy
// then is logged (kStillBusyText) and made to abandon it (Abandon), so it stays spooled for the
// next start. Once they have ended (kAbandonWaitMs at most) the workers are joined and the
// sessions deleted. Every network wait, host name lookups included, sees the stop; one that
// still has not ended is held where none reaches (a file operation on a disk that hangs, say)
// and is left to the end of the process, with kLeftRunningText, rather than be deleted under
// its worker. The whole stop so takes kStopGraceMs + kAbandonWaitMs at most.
//
// Threads: Start, OnTick, StatusText and destruction run on the run thread; the sessions' tasks
// on the pool's workers. The scheduler owns its GatewayConfig, its sessions and the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/GatewayConfig.h"
#include "net/ServerShare.h"
#include "service/WorkerPool.h"
#include "session/PolledSession.h"

namespace envoy {

inline constexpr unsigned kPollTimerId = 888;
inline constexpr const char* kReadSettingsFailedText = "Attempt to read Registry settings failed!";
inline constexpr const char* kInitializeFailedText = "Attempt to intialize failed!";
inline constexpr const char* kCreateTimerFailedText = "Attempt to create Polling Timer failed!";
inline constexpr const char* kZeroIntervalText =
    "PollingInterval 0 is not usable; polling every %u seconds instead";
inline constexpr const char* kStillBusyText =
    "Session %s still busy %u ms after the stop; the request in hand is abandoned and answered "
    "after the next start";
inline constexpr const char* kLeftRunningText =
    "Session %s did not end when told to; it is left to the end of the process";
inline constexpr const char* kWorkersFailedText = "Attempt to start the worker threads failed: %s";
// Two enabled entries that poll one mailbox fetch its mail twice over (a POP3 server does not
// stop a second session by default). Reported at the start, once per later entry; both run.
inline constexpr const char* kSameMailboxText =
    "Entries %s and %s both poll mailbox %s on %s: each request would be fetched by both";

// How long the tear-down lets busy sessions finish the request in hand, all together. A stop
// must end within 2 s whatever the peers do; this leaves room for the rest of it.
inline constexpr unsigned kStopGraceMs = 1500;
// How long the tear-down then waits for the abandoning sessions to end.
inline constexpr unsigned kAbandonWaitMs = 200;
// How often the tear-down looks at the busy flags meanwhile.
inline constexpr unsigned kStopPollMs = 10;

class PollScheduler {
 public:
  // Arms the periodic timer: `tick` every `interval_ms`; returns the timer's identifier, 0 when
  // it cannot be armed.
  using SetTimerFunction =
      std::function<unsigned(unsigned timer_id, uint64_t interval_ms, std::function<void()> tick)>;

  // `now` (tests: a fake clock) is the pool's clock and the one the stop's grace and wait are
  // measured on; null: the steady clock.
  PollScheduler(SetTimerFunction set_timer, SessionFactory factory,
                std::function<std::chrono::steady_clock::time_point()> now = nullptr);
  virtual ~PollScheduler();
  PollScheduler(const PollScheduler&) = delete;
  PollScheduler& operator=(const PollScheduler&) = delete;

  // Reads the settings, creates the sessions, arms the timer. false after reporting why.
  bool Start();
  // The first part of Start on its own, for a caller that needs the settings before the
  // sessions exist (envoyd reads the spools' counts before it reports itself running): reads
  // the settings (Start then does not read them again). false after reporting why.
  bool ReadSettings();
  // The sessions and the timer (part of Start).
  bool CreateSessions();
  // One tick: queues every idle session, in list order; returns at once.
  void OnTick();

  // The timer interval for PollingInterval `seconds` (0 taken as the default).
  static uint64_t PollingIntervalMs(uint32_t seconds);

  size_t session_count() const { return sessions_.size(); }
  unsigned timer_id() const { return timer_id_; }
  const GatewayConfig& config() const { return config_; }
  // The sessions with their entries' names, in list order, for the control socket.
  std::vector<std::pair<std::string, PolledSession*>> Sessions() const;
  // A one-line summary for the service manager's status: what the start did, the sessions
  // working, waiting and idle, and the totals of the process's metrics ("Polling 3 mailboxes
  // every 600 s; 1 working, 0 waiting, 2 idle; 2 replies queued, oldest 2h; 0 requests set
  // aside").
  std::string StatusText() const;
  // The pool, once Start has made it (tests, the status).
  WorkerPool* pool() const { return pool_.get(); }

 private:
  const SetTimerFunction set_timer_;
  const SessionFactory factory_;
  const std::function<std::chrono::steady_clock::time_point()> now_;
  GatewayConfig config_;
  struct Session {
    std::string name;  // the entry's service description name
    std::unique_ptr<PolledSession> session;
    std::string mailbox;      // MailboxName and the server's host, for the busy texts
    std::string server_host;
  };
  std::vector<Session> sessions_;
  std::unique_ptr<WorkerPool> pool_;
  unsigned timer_id_ = 0;
  bool settings_read_ = false;
};

}  // namespace envoy
