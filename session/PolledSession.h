// PolledSession: what the poll scheduler needs from a mailbox session.
//
// The scheduler creates one session per enabled entry through a SessionFactory, calls Poll once
// per timer tick on the run thread, reads the busy flag, and at the service's stop asks every
// session to stop (RequestStop), waits a short grace for the busy ones, makes the rest abandon
// what they hold (Abandon), and deletes them through the virtual destructor. It touches a session
// in no other way.
//
// A poll runs on the session's own thread: Poll only starts it and returns at once, so the run
// thread never waits on a peer. The busy flag is set from the start of a poll until its thread
// has finished: the POP3 conversation and the processing of what it retrieved.
//
// Threads: Poll, IsBusy, RequestStop, Abandon and the destructor are called on the run thread
// (RequestStop and Abandon may also be called from any other thread). The session's own thread
// clears the busy flag as its last use of the session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace envoy {

class StopSignal;
struct ServiceMapEntry;
class GatewayConfig;
class PolledSession;

// What a scheduler that runs sessions as tasks gives them. Every member may be called from
// any thread.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // Run the session's RunTask again on a worker, in fair order, at `when` or as soon after as
  // a worker is free (a time in the past: now). Replaces an earlier WakeAt or WatchIdle.
  virtual void WakeAt(PolledSession* session, std::chrono::steady_clock::time_point when) = 0;
  // The session waits in IMAP IDLE on descriptor `fd` and holds no worker: run its RunTask
  // again when `fd` becomes readable (or hangs up / errs) or at `renew_at`, whichever comes
  // first. Replaces an earlier WakeAt or WatchIdle. The host never reads from `fd`.
  virtual void WatchIdle(PolledSession* session, int fd,
                         std::chrono::steady_clock::time_point renew_at) = 0;
  // The mailbox server's slot (ServerKey) covers the session's conversation with that server
  // only: the host takes it before RunTask, and the session gives it back (GiveBackServerSlot)
  // as soon as its connection is closed, or before it processes what it took while the
  // connection waits, so that its SOAP calls and SMTP sends (which take their own servers'
  // slots) do not count against the mailbox server. A later conversation in the same RunTask
  // takes the slot again first (TakeServerSlot). Called on the session's RunTask thread only.
  // Takes the slot unless the session holds it already, waiting for one while `stop` (may be
  // null) is not raised and `deadline` has not passed. false: no slot; make no connection.
  virtual bool TakeServerSlot(PolledSession* session, const StopSignal* stop,
                              std::chrono::steady_clock::time_point deadline) {
    (void)session, (void)stop, (void)deadline;
    return true;
  }
  // Gives the slot back now, not when RunTask returns. Nothing when none is held.
  virtual void GiveBackServerSlot(PolledSession* session) { (void)session; }
};
class SessionControl;

class PolledSession {
 public:
  virtual ~PolledSession() = default;

  // Starts one poll of the mailbox on the session's own thread and returns at once. A session
  // that is still busy reports so and starts nothing. true: refused because busy, or the poll
  // was started; false: its thread could not be started (reported).
  virtual bool Poll() = 0;

  // Set from the start of a poll until its thread has finished.
  virtual bool IsBusy() const = 0;

  // Asks the session to stop: a POP3 conversation in hand is abandoned at once (without QUIT, so
  // the server keeps its mail); processing ends after the request in hand, and what is not
  // processed waits for the next start. The busy flag clears when it has stopped.
  virtual void RequestStop() {}

  // Makes the session drop at once whatever it is waiting on (a peer, a filter): the request in
  // hand is abandoned and waits for the next start too. Implies RequestStop.
  virtual void Abandon() { RequestStop(); }

  // Given by a scheduler that runs the session as a task, before its first RunTask; nullptr
  // (the default): Poll runs RunTask on a thread of the session's own, as before.
  virtual void SetHost(SessionHost* host) { (void)host; }
  // One step of the session's work, on the calling worker thread, returning when it is over:
  // for POP3 one poll (the conversation and the processing of what it retrieved); for IMAP the
  // work until the session would wait (entering or renewing IDLE, a reconnect backoff), at
  // which point it calls host->WatchIdle or host->WakeAt and returns. Never called again for a
  // session before the previous call returned (the scheduler guarantees this).
  virtual void RunTask() {}
  // "host:port" of the mailbox server (POP3 or IMAP), for the per-server connection share.
  virtual std::string ServerKey() const { return {}; }
  // Whether the session has its own timing (IMAP push): a tick does not queue it unless it has
  // asked for nothing (neither WakeAt nor WatchIdle pending).
  virtual bool SelfScheduled() const { return false; }
  // After RunTask: its last connection to the mailbox server failed because of the server's own
  // limits (a -ERR [IN-USE] or [SYS/TEMP] greeting or login answer, or a reset or close at the
  // greeting, or a sign-in the server would not let end), so that the scheduler can hold the
  // server back.
  virtual bool LastFailureWasServerLimit() const { return false; }
  // The spool held requests to answer, or replies due, when the session was made: the scheduler
  // polls it at once instead of at the first tick, and that run answers them even when the
  // mail server cannot be reached.
  virtual bool WorkWaitingAtStart() const { return false; }

  // What an administrator sees of the session and asks of it (SessionControl.h), applied by the
  // session on its own thread; nullptr: the session takes no such requests. Any thread.
  virtual SessionControl* Control() { return nullptr; }
};

// Makes the session for one parsed, enabled entry stored under `name`, with the gateway-wide
// settings of `config`; nullptr when it cannot be created.
using SessionFactory = std::function<std::unique_ptr<PolledSession>(
    const std::string& name, const ServiceMapEntry& entry, const GatewayConfig& config)>;

}  // namespace envoy
