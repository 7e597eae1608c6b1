/*
 * Builds the stages of one mailbox session and connects them. The shared parts come first, and the
 * delivery, processing and intake stages then receive pointers to them, so all work on one spool,
 * one queue, one report limiter and one stop flag. The constructor body adds the links that need
 * finished members.
 */
#include "session/SessionStages.h"

#include <utility>

namespace envoy {
namespace {

FileSystem* FileSystemOf(const SessionOptions& options) {
  return options.file_system ? options.file_system : PosixFileSystem();
}

// The session's file system serves its transaction log too, unless the caller named another.
PipelineServices WithFileSystem(PipelineServices services, const SessionOptions& options) {
  // Works on its own copy of the services, so the caller's are unchanged.
  if (services.file_system == nullptr) services.file_system = FileSystemOf(options);
  return services;
}

}  // namespace

// Members are initialised in the order the header declares them, whatever the order here. The
// stages keep addresses of the parts, so a part has to stay declared before the stages that use
// it.
SessionStages::SessionStages(const ServiceMapEntry& entry, std::string spool_directory,
                             PipelineServices services, SessionOptions options)
    : clock_(services.clock ? services.clock : &SystemClock()),
      reports_(entry.MailboxName, options.report_window, options.report_clock),
      pipeline_(entry, WithFileSystem(services, options)),
      spool_(spool_directory, FileSystemOf(options)),
      ledger_(spool_directory, FileSystemOf(options)),
      queue_(spool_directory, FileSystemOf(options)),
      delivery_({.mailbox = entry.MailboxName,
                 .pipeline = &pipeline_,
                 .queue = &queue_,
                 .spool = &spool_,
                 .reports = &reports_,
                 .clock = clock_,
                 .retry = options.retry,
                 .stop = &stop_}),
      processing_({.mailbox = entry.MailboxName,
                   .logging = entry.LoggingEnabled,
                   .pipeline = &pipeline_,
                   .spool = &spool_,
                   .delivery = &delivery_,
                   .reports = &reports_,
                   .control = &control_,
                   .queue = &queue_,
                   .clock = clock_,
                   .stop = &stop_,
                   .defer_give_up = options.retry.give_up}),
      intake_(entry.MailboxName, &spool_, &ledger_, &reports_,
              [this](std::string* error) { return queue_.Recover(error); }) {
  // The signal and the limiter are declared before the pipeline and so outlive it.
  pipeline_.SetStopSignal(&stop_signal_);
  // The SMTP client's reports (sign-in, refusals) are the session's, as the others are.
  pipeline_.SetReportSink([this](const std::string& text) { reports_.Report(text); });
  control_.SetSenderProof(pipeline_.sender_proof_text());
  spool_.SetMetrics(pipeline_.metrics());
  queue_.SetMetrics(pipeline_.metrics());
}

// The body runs before any member is destroyed, so the pipeline's log still exists when it is
// closed.
SessionStages::~SessionStages() { pipeline_.log().Close(); }

}  // namespace envoy
