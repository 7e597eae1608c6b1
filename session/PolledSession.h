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

#include <functional>
#include <memory>
#include <string>

namespace envoy {

struct ServiceMapEntry;
class GatewayConfig;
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

  // What an administrator sees of the session and asks of it (SessionControl.h), applied by the
  // session on its own thread; nullptr: the session takes no such requests. Any thread.
  virtual SessionControl* Control() { return nullptr; }
};

// Makes the session for one parsed, enabled entry stored under `name`, with the gateway-wide
// settings of `config`; nullptr when it cannot be created.
using SessionFactory = std::function<std::unique_ptr<PolledSession>(
    const std::string& name, const ServiceMapEntry& entry, const GatewayConfig& config)>;

}  // namespace envoy
