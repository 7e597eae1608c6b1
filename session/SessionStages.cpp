#include "session/SessionStages.h"

#include <utility>

namespace envoy {
namespace {

FileSystem* FileSystemOf(const SessionOptions& options) {
  return options.file_system ? options.file_system : PosixFileSystem();
}

// The session's file system serves its transaction log too, unless the caller named another.
PipelineServices WithFileSystem(PipelineServices services, const SessionOptions& options) {
  if (services.file_system == nullptr) services.file_system = FileSystemOf(options);
  return services;
}

}  // namespace

SessionStages::SessionStages(const ServiceMapEntry& entry, std::string spool_directory,
                             PipelineServices services, SessionOptions options)
    : clock(services.clock ? services.clock : &SystemClock()),
      reports(entry.MailboxName, options.report_window, options.report_clock),
      pipeline(entry, WithFileSystem(services, options)),
      spool(spool_directory, FileSystemOf(options)),
      ledger(spool_directory, FileSystemOf(options)),
      queue(spool_directory, FileSystemOf(options)),
      delivery({.mailbox = entry.MailboxName,
                .pipeline = &pipeline,
                .queue = &queue,
                .spool = &spool,
                .reports = &reports,
                .clock = clock,
                .retry = options.retry,
                .stop = &stop}),
      processing({.mailbox = entry.MailboxName,
                  .logging = entry.LoggingEnabled,
                  .pipeline = &pipeline,
                  .spool = &spool,
                  .delivery = &delivery,
                  .reports = &reports,
                  .control = &control,
                  .queue = &queue,
                  .clock = clock,
                  .stop = &stop}),
      intake(entry.MailboxName, &spool, &ledger, &reports,
             [this](std::string* error) { return queue.Recover(error); }) {
  pipeline.SetStopSignal(&stop_signal);
  // The SMTP client's reports (sign-in, refusals) are the session's, as the others are.
  pipeline.SetReportSink([this](const std::string& text) { reports.Report(text); });
  spool.SetMetrics(pipeline.metrics());
  queue.SetMetrics(pipeline.metrics());
}

SessionStages::~SessionStages() { pipeline.log().Close(); }

}  // namespace envoy
