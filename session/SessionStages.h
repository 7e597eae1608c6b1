// SessionStages: the stages a mailbox session is made of, meeting at its spool, as Postfix's
// pickup, cleanup, qmgr and smtp meet at its queue:
//
//   retrieval (Pop3Retrieval, ImapRetrieval) --SpoolIntake--> spool journal + ledger
//   spool journal --RequestProcessing--> pipeline (SOAP call, filters, the reply composed)
//   composed reply --DeliveryStage--> SMTP now, or the outbound queue for later
//
// The spool's journal is the contract between them (MailSpool.h): a request is spooled before
// the server may delete it, marked in hand before the pipeline runs, answered when the SMTP
// server has taken its reply, queued while its reply waits, done once recorded. Each stage holds
// only its own state and can be tested alone on the file-system fake and a fake clock.
//
// SessionStages owns the shared parts (the stop request and signal, the report limiter, which
// every report of the session and of its POP3, IMAP and SMTP clients goes through, the
// pipeline, the spool, the ledger, the outbound queue, the pending requests) and the stages that
// work on them, all private; the session (MailboxSession) adds its retrieval (Retrieval.h),
// which brings the timing and reaches the spool only through the intake, the processing and
// the few operations below.
//
// Threads: one thread at a time (the session's step), except RequestStop, StopRequested and the
// stop signal, which any thread may use.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "config/ServiceMapEntry.h"
#include "net/Sasl.h"
#include "net/StopSignal.h"
#include "platform/FileSystem.h"
#include "session/DeliveryStage.h"
#include "session/MailSpool.h"
#include "session/OutboundQueue.h"
#include "session/ReportLimiter.h"
#include "session/RequestPipeline.h"
#include "session/RequestProcessing.h"
#include "session/SessionControl.h"
#include "session/SpoolIntake.h"
#include "session/UidLedger.h"

namespace envoy {

// What a session uses besides its entry; tests replace them.
struct SessionOptions {
  FileSystem* file_system = nullptr;  // not owned; nullptr: PosixFileSystem()
  ReplyRetry retry;
  // One report of a text in this time; more are counted (ReportLimiter.h).
  std::chrono::milliseconds report_window{60 * 1000};
  ReportLimiter::Now report_clock = nullptr;  // the limiter's clock; nullptr: the steady clock
  MailboxSignIn mailbox_sign_in;  // the POP3 or IMAP login: password (default) or OAuth
};

class SessionStages {
 public:
  SessionStages(const ServiceMapEntry& entry, std::string spool_directory,
                PipelineServices services, SessionOptions options);
  ~SessionStages();
  SessionStages(const SessionStages&) = delete;
  SessionStages& operator=(const SessionStages&) = delete;

  // What a session and its retrieval use of the stages. The spool, the ledger, the outbound
  // queue and the delivery stage are reached only through the intake and the processing.

  // Processes what waits: the administrator's orders, the pending requests and the due queued
  // replies.
  void Process() { processing_.Run(&pending_); }
  // Whether Process has anything to do: pending requests, queued replies or orders.
  bool WorkWaiting() const { return !pending_.empty() || !queue_.empty() || control_.Waiting(); }
  // The spooled requests to process, in retrieval order; the intake adds to them.
  std::vector<SpooledMail>* pending() { return &pending_; }
  SpoolIntake& intake() { return intake_; }
  // The too-large answers during a conversation (RequestProcessing::AnswerOversized).
  RequestProcessing& processing() { return processing_; }
  // Every report of the session and of its clients.
  ReportLimiter& reports() { return reports_; }
  // The administrator's requests, applied as a run begins to process, and what envoyctl
  // status shows.
  SessionControl& control() { return control_; }
  MailboxMetrics* metrics() const { return pipeline_.metrics(); }
  // The pipeline itself, for the tests of its clients' reports.
  RequestPipeline& pipeline() { return pipeline_; }
  int64_t Now() const { return clock_->Now(); }

  // The stop (any thread): the request, and the signal every wait of the clients and the
  // filters watches.
  void RequestStop() { stop_.store(true); }
  bool StopRequested() const { return stop_.load(); }
  const std::atomic<bool>* stop_flag() const { return &stop_; }
  StopSignal& stop_signal() { return stop_signal_; }

 private:
  const Clock* clock_;             // the injected one, or the system's
  std::atomic<bool> stop_{false};  // the session is to stop
  StopSignal stop_signal_;
  ReportLimiter reports_;
  SessionControl control_;
  RequestPipeline pipeline_;
  MailSpool spool_;
  UidLedger ledger_;
  OutboundQueue queue_;
  DeliveryStage delivery_;
  RequestProcessing processing_;
  SpoolIntake intake_;
  std::vector<SpooledMail> pending_;
};

}  // namespace envoy
