// WorkerPool: runs the sessions as tasks on a fixed number of worker threads, and is the host
// (SessionHost) of their steps: it makes every wait they return.
//
// Each session added (Add) is in one of four states:
//   idle    - nothing asked for; the next tick queues it;
//   queued  - due, waiting in the SessionQueue for a worker and a slot of its server;
//   running - a worker runs its RunTask (IsBusy() is true meanwhile);
//   parked  - it asked to be run again at a time (WakeAt) or when its IMAP IDLE connection has
//             something to say (WatchIdle); the pool's one event thread watches every parked
//             descriptor (epoll) and every wake-up time, and queues the session when its time
//             or its descriptor comes.
// Tick (the polling timer) queues every idle session; one that is queued or parked is not
// queued again. A session that is still running at a tick is skipped: the first such tick of a
// run writes kSessionBusy, the end of the run writes kSessionBusyEndedText with the number of
// ticks skipped. Sessions with their own timing (SelfScheduled) get no busy report: a tick is
// not due for them.
//
// The line has two classes (SessionQueue.h): prompt work, which someone waits for, goes before
// routine work, the polls, though never more than kPromptStartsInARow starts in a row while a
// poll could start. Prompt: a watched IDLE connection that has something to say (pushed mail),
// a WakeAt for now made from outside the session's own RunTask (an administrator's order, the
// requests the last run left), and a WakeAt for now that a prompt run makes of itself (its work
// goes on). Routine: the ticks, wake-up times and IDLE renewals that come due, the first run a
// session asks for while it is added, and what a routine run asks of itself. A prompt request
// for a session already queued as routine moves it among the prompt ones; so does mail pushed
// to an IMAP session queued for the renewal of its IDLE (its descriptor is watched until it
// runs), which would otherwise wait behind every poll due. And PromptReserve of the workers take
// prompt work only: however long the polls in hand take (a mail server slow to greet), a
// wake-up waits for no poll to end.
//
// What a session's RunTask returns (SessionWait: a wake-up time, or a descriptor with its
// renewal time) parks it when RunTask has returned; so does a WakeAt or WatchIdle made from
// elsewhere (an administrator's order: run it now), which replaces the parked state at once, is
// kept until the end of a step that runs (unless the step returns a wait of its own), and is
// ignored while the session is queued (it will run anyway). A session with its own timing
// (SelfScheduled) is run at once when it is added.
//
// A mailbox server's slot (ServerKey, in the ServerShare) is taken when a session leaves the
// queue for a worker, so that a session whose server is at its cap waits in line without a
// worker, and given back when the session's conversation with that server ends
// (GiveBackServerSlot), or at the latest when its RunTask returns: the processing that follows
// (SOAP calls, SMTP sends, on their own servers' slots) does not count against the mailbox
// server. A second conversation in the same run takes the slot again (TakeServerSlot: waiting
// for one on the worker, past the line, as the SMTP and HTTP clients wait for theirs). When
// LastFailureWasServerLimit says the server refused because of its own limits, the server is
// held back: no session of it starts for kServerBackoffFirst, doubling at each such refusal up
// to kServerBackoffLast, and forgotten after a run without one.
//
// Stop (the service's tear-down): StopStarting empties the queue, stops watching every parked
// session and ends the event thread; workers finish the task in hand and end. RunningSessions
// tells which tasks still run; Join joins the workers that have ended and leaves those that
// have not (a task held where no stop reaches) to the end of the process: what they use is
// shared with them, so the pool may be deleted under them.
//
// Threads: every member may be called from any thread; the sessions (not owned) must outlive
// the pool, or, for one whose task never ended, the process. The clock is injected (tests run
// on a fake one and call Kick after moving it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/PolledSession.h"

namespace envoy {

class ServerShare;

inline constexpr const char* kSessionBusyEndedText =
    "No longer busy: mailbox <%s> on POP server <%s> skipped %u polls while busy.";

inline constexpr std::chrono::seconds kServerBackoffFirst{2};
inline constexpr std::chrono::seconds kServerBackoffLast{60};

// The default number of workers: twice the cores, at least 4.
unsigned DefaultWorkerThreads();

// A pool of at least this many workers keeps one for prompt work: routine work never holds them
// all. One is enough: prompt work goes first on every worker that comes free, and each worker
// kept from the polls costs them their share of the workers when the workers are the limit.
inline constexpr unsigned kWorkersForPromptReserve = 8;
// The workers kept for prompt work in a pool of `workers`: 1, or 0 below kWorkersForPromptReserve.
unsigned PromptReserve(unsigned workers);

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    unsigned workers = 4;                  // at least 1
    std::shared_ptr<ServerShare> share;    // the mailbox servers' slots; null: no caps
    std::function<Clock::time_point()> now;  // null: the steady clock
  };

  // The counts for the service's status line.
  struct Counts {
    size_t working = 0;  // running
    size_t waiting = 0;  // queued
    size_t waiting_prompt = 0;  // of them, as prompt work
    size_t idle = 0;     // idle or parked
  };

  // Starts the workers and the event thread. `started` false (and reported in *err) when a
  // thread or the event loop could not be made; the pool then runs nothing.
  WorkerPool(Options options, bool* started, std::string* err);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Registers `session`; its steps get the pool's shared state as their host, which lives as
  // long as any worker. `mailbox` and `server_host` fill the busy texts.
  // All sessions are added before the first Tick.
  void Add(PolledSession* session, const std::string& mailbox, const std::string& server_host);

  // One polling tick: queues every idle session, in the order they were added.
  void Tick();

  // Run `session` at `when` (in the past: now), or when `fd` is readable or at `renew_at`;
  // from any thread, as described above.
  void WakeAt(PolledSession* session, Clock::time_point when);
  void WatchIdle(PolledSession* session, int fd, Clock::time_point renew_at);
  // The mailbox server's slot, as a session's step takes and gives it back (SessionHost).
  bool TakeServerSlot(PolledSession* session, const StopSignal* stop, Clock::time_point deadline);
  void GiveBackServerSlot(PolledSession* session);

  // The fake clock moved: look at the wake-up times again.
  void Kick();

  // The tear-down's first step; see above. Idempotent.
  void StopStarting();
  // The sessions whose RunTask is running now.
  std::vector<PolledSession*> RunningSessions() const;
  // After StopStarting: waits for the workers that run no task to end and joins them; those
  // still in a task are left to it. true when every worker was joined.
  bool Join();

  Counts counts() const;
  unsigned worker_count() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace envoy
