// Retrieval: how a mailbox session (MailboxSession.h) reaches its mail server: the road from the
// server to the session's spool, and the timing of that road. Pop3Retrieval takes what waits in
// one conversation a poll; ImapRetrieval holds a conversation in IDLE and takes what the server
// announces. Each step of the session is one Run of its retrieval: the conversation, the
// processing of what it committed to the spool (through the session's stages, SessionStages.h),
// and what the session waits for next, which the session's host then waits for.
//
// Threads: Run and RunOrders on the thread of the session's step, one at a time. The phase the
// retrieval sets (StepPhase) is read by the session's RequestStop on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "session/PolledSession.h"

namespace envoy {

// What a step is doing, for a stop from another thread: a conversation in hand (kRetrieving)
// is abandoned at once, a request being processed (kProcessing) is finished first.
enum class StepPhase { kIdle, kRetrieving, kProcessing };

class Retrieval {
 public:
  virtual ~Retrieval() = default;

  // One step on the calling thread: `host` gives the mailbox server's slot and the clock.
  // `answer_spooled`: the first step after the start, while the spool holds what the last run
  // left; it is answered even when the server cannot be reached. Returns what the session waits
  // for next.
  virtual SessionWait Run(SessionHost* host, bool answer_spooled) = 0;
  // After a step, for the administrator's orders that came while it ran (SessionControl.h):
  // applies them (or refuses them, the session stopping), as the next step would.
  virtual void RunOrders(SessionHost* host) = 0;

  // The mailbox server by its ServerShareKey.
  virtual std::string ServerKey() const = 0;
  // Whether the retrieval keeps its own timing (IMAP push): it is run at once, not at a tick.
  virtual bool SelfScheduled() const = 0;
  // After a step: its last connection failed because of the server's own limits.
  virtual bool LastFailureWasServerLimit() const = 0;
  // The largest request retrieved whole, in bytes; before the first step.
  virtual void SetSizeLimit(uint64_t bytes) = 0;
};

}  // namespace envoy
