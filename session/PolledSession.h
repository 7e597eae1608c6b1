// PolledSession: what the poll scheduler needs from a mailbox session.
//
// A session is a task and nothing else: the scheduler's worker pool (service/WorkerPool.h) runs
// one step of it at a time (RunTask) on one of its workers, and the step returns what the
// session waits for next: nothing (the next tick), a descriptor with its renewal time (an IMAP
// IDLE), or a wake-up time (a reconnect wait). The host makes every wait; a session never waits,
// sleeps or polls a descriptor itself, and has no thread of its own. Every time the session reads
// for its waits is the host's (SessionHost::Now), so that a test host can step it.
//
// The scheduler creates one session per enabled entry through a SessionFactory, reads the busy
// flag, and at the service's stop asks every session to stop (RequestStop), waits a short grace
// for the busy ones, makes the rest abandon what they hold (Abandon), and deletes them through
// the virtual destructor.
//
// Threads: RunTask on a worker of the host, never two at once for one session; IsBusy,
// RequestStop and Abandon on any thread; construction and destruction on the run thread, never
// while a step runs.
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

// What a session waits for when its step returns; the host makes the wait and runs the next step
// when it is over (or earlier, when asked to from elsewhere: an administrator's order).
struct SessionWait {
  using Clock = std::chrono::steady_clock;
  enum class Kind {
    kNothing,     // nothing of its own: the next tick (or an order) runs it again
    kDescriptor,  // `fd` readable (or hung up, or in error), or `when` (its renewal), if sooner
    kTime,        // `when`
  };
  Kind kind = Kind::kNothing;
  int fd = -1;  // kDescriptor: the session's, never read by the host
  Clock::time_point when{};

  static SessionWait Nothing() { return {}; }
  static SessionWait Descriptor(int fd, Clock::time_point renew_at) {
    return {Kind::kDescriptor, fd, renew_at};
  }
  static SessionWait At(Clock::time_point when) { return {Kind::kTime, -1, when}; }
};

// What the host gives a session during a step (RunTask's argument). Called on the step's thread.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // The host's clock: the times of a SessionWait are on it, and so is every time a session reads
  // for its own timing (reconnect waits, how long a conversation held, slot deadlines).
  virtual std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::now();
  }
  // The mailbox server's slot (ServerKey) covers the session's conversation with that server
  // only: the host takes it before RunTask, and the session gives it back (GiveBackServerSlot)
  // as soon as its connection is closed, or before it processes what it took while the
  // connection waits, so that its SOAP calls and SMTP sends (which take their own servers'
  // slots) do not count against the mailbox server. A later conversation in the same RunTask
  // takes the slot again first (TakeServerSlot).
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

  // Set from the start of a step until it has returned (and applied the orders that came
  // meanwhile).
  virtual bool IsBusy() const = 0;

  // Asks the session to stop: a POP3 conversation in hand is abandoned at once (without QUIT, so
  // the server keeps its mail); processing ends after the request in hand, and what is not
  // processed waits for the next start. A step that begins after it does nothing.
  virtual void RequestStop() {}

  // Makes the session drop at once whatever it is waiting on (a peer, a filter): the request in
  // hand is abandoned and waits for the next start too. Implies RequestStop.
  virtual void Abandon() { RequestStop(); }

  // One step of the session's work, on the calling worker thread, returning when it is over:
  // for POP3 one poll (the conversation and the processing of what it retrieved); for IMAP the
  // work until the session would wait (entering or renewing IDLE, a reconnect backoff). Returns
  // what the session waits for next. Never called again for a session before the previous call
  // returned (the scheduler guarantees this).
  virtual SessionWait RunTask(SessionHost* host) = 0;
  // The mailbox server (POP3 or IMAP) by its ServerShareKey, for the per-server connection share.
  virtual std::string ServerKey() const { return {}; }
  // Whether the session has its own timing (IMAP push): the host runs its first step at once,
  // and a tick does not queue it unless its last step asked for nothing.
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
  // session in its steps; nullptr: the session takes no such requests. Any thread.
  virtual SessionControl* Control() { return nullptr; }
};

// Makes the session for one parsed, enabled entry stored under `name`, with the gateway-wide
// settings of `config`; nullptr when it cannot be created.
using SessionFactory = std::function<std::unique_ptr<PolledSession>(
    const std::string& name, const ServiceMapEntry& entry, const GatewayConfig& config)>;

}  // namespace envoy
