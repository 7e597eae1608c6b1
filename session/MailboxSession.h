// MailboxSession: the working unit of the gateway, one per enabled service map entry.
//
// Poll, on the run thread, fetches every waiting mail of the entry's POP3 mailbox (each is
// deleted on the server as soon as it is retrieved), sets the busy flag and starts the session's
// processing thread. That thread (ProcessMailbox) opens the transaction log, runs every
// retrieved mail through the request pipeline in retrieval order, closes the log and clears the
// busy flag as its last use of the session. A Poll while the session is busy reports so and
// fetches nothing.
//
// Reports (system log, through LogEvent): the kSession* texts below; the POP3 and SMTP clients
// report their own rejections. The mailbox password is kept in memory for the POP3 login and
// appears in no text.
//
// Threads: construction, Poll, IsBusy and destruction run on the run thread; ProcessMailbox on
// the processing thread. Only two things are shared: the busy flag (an atomic) and the POP3
// client's retrieved messages, which Poll writes only while the flag is clear and the
// processing thread reads only while it is set. The destructor waits for a running processing
// thread to finish its mails (they are already deleted on the server, so dropping them would
// lose them), so a session is never deleted under its thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "config/ServiceMapEntry.h"
#include "net/Pop3Client.h"
#include "session/PolledSession.h"
#include "session/RequestPipeline.h"

namespace envoy {

inline constexpr char kSessionBusy[] =
    "Busy; no connection attempted for mailbox <%s> on POP server <%s>.";
inline constexpr char kSessionPopFailed[] =
    "Failed to make POP connection for mailbox <%s> on server <%s>.";
inline constexpr char kSessionThreadFailed[] =
    "Attempt to create message processing thread failed for mailbox <%s> on server <%s>.";

class MailboxSession : public PolledSession {
 public:
  explicit MailboxSession(const ServiceMapEntry& entry, PipelineServices services = {});
  ~MailboxSession() override;
  MailboxSession(const MailboxSession&) = delete;
  MailboxSession& operator=(const MailboxSession&) = delete;

  // true: refused because busy, or the processing thread was started. false: no POP3
  // connection, or no thread.
  bool Poll() override;
  bool IsBusy() const override { return busy_.load(std::memory_order_acquire); }

 private:
  void ProcessMailbox();

  const std::string PopServerHost;
  const std::string PopServerPort;
  const std::string MailboxName;
  const std::string Password;  // in the clear, in memory only
  const bool LoggingEnabled;

  Pop3Client pop3_;
  RequestPipeline pipeline_;
  std::atomic<bool> busy_{false};
  std::thread thread_;  // joined before the next start and by the destructor
};

}  // namespace envoy
