// PolledSession: what the poll scheduler needs from a mailbox session.
//
// The scheduler creates one session per enabled entry through a SessionFactory, calls Poll once
// per timer tick on the run thread, reads the busy flag, and deletes the session through the
// virtual destructor when the service stops. It touches a session in no other way.
//
// Threads: Poll, IsBusy and the destructor are called on the run thread. A session that is busy
// runs a processing thread of its own, which clears the busy flag when it has finished.
#pragma once

#include <functional>
#include <memory>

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
};

// Makes the session for one parsed, enabled entry; nullptr when it cannot be created.
using SessionFactory = std::function<std::unique_ptr<PolledSession>(const ServiceMapEntry& entry)>;

}  // namespace envoy
