// PolledSession: what the poll scheduler needs from a mailbox session.
//
// The scheduler creates one session per enabled entry through a SessionFactory, calls Poll once
// per timer tick on the run thread, reads the busy flag, asks a session that is still busy at
// the service's stop to stop, and deletes the session through the virtual destructor. It
// touches a session in no other way.
//
// Threads: Poll, IsBusy and the destructor are called on the run thread. A session that is busy
// runs a processing thread of its own, which clears the busy flag when it has finished.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace envoy {

struct ServiceMapEntry;

class PolledSession {
 public:
  virtual ~PolledSession() = default;

  // One poll of the mailbox. Returns after the session has refused (busy), failed to connect,
  // or carried out its whole POP3 exchange and started (or failed to start) its processing.
  virtual bool Poll() = 0;

  // The busy flag: set by Poll before the processing thread starts, cleared by that thread at
  // its end.
  virtual bool IsBusy() const = 0;

  // Asks a busy session to end its processing after the request in hand; what it has not
  // processed waits for the next start. The busy flag clears when it has stopped.
  virtual void RequestStop() {}
};

// Makes the session for one parsed, enabled entry stored under `name`; nullptr when it cannot be
// created.
using SessionFactory = std::function<std::unique_ptr<PolledSession>(const std::string& name,
                                                                    const ServiceMapEntry& entry)>;

}  // namespace envoy
