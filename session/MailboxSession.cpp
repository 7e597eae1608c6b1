#include "session/MailboxSession.h"

#include <algorithm>
#include <utility>

#include "net/ImapText.h"

namespace envoy {
namespace {

SessionOptions ForImap(SessionOptions options, const ImapSessionOptions& imap) {
  options.report_window = std::chrono::milliseconds(imap.report_window_ms);
  return options;
}

}  // namespace

MailboxSession::MailboxSession(const ServiceMapEntry& entry, std::string spool_directory,
                               PipelineServices services, SessionOptions options,
                               ImapSessionOptions imap)
    : stages_(entry, std::move(spool_directory), std::move(services),
              ParseImapServerField(entry.PopServerHost, nullptr) ? ForImap(options, imap)
                                                                 : options) {
  if (ParseImapServerField(entry.PopServerHost, nullptr)) {
    // PollingInterval: the longest reconnect wait, and the longest time between IDLE renewals.
    const uint32_t max_backoff_ms = std::max<uint32_t>(options.retry.first_backoff, 1) * 1000u;
    retrieval_ = std::make_unique<ImapRetrieval>(entry, this, &stages_, &phase_, imap,
                                                 max_backoff_ms, options.mailbox_sign_in);
  } else {
    retrieval_ = std::make_unique<Pop3Retrieval>(entry, this, &stages_, &phase_,
                                                 options.mailbox_sign_in);
  }
}

MailboxSession::~MailboxSession() {
  Abandon();
  retrieval_.reset();  // before the stages it uses
}

void MailboxSession::RequestStop() {
  stages_.RequestStop();
  // A conversation in hand is abandoned at once (a POP3 one without QUIT); a request being
  // processed is finished. The step sets the phase before it looks at the stop request, so one
  // of the two sides always sees the other.
  if (phase_.load() == StepPhase::kRetrieving) stages_.stop_signal().Raise();
}

void MailboxSession::Abandon() {
  stages_.RequestStop();
  stages_.stop_signal().Raise();
}

SessionWait MailboxSession::RunTask(SessionHost* host) {
  busy_.store(true, std::memory_order_release);
  const SessionWait next = retrieval_->Run(host, work_at_start_.exchange(false));
  for (;;) {
    stages_.stop_signal().Close();  // nothing waits on it until the next step: no descriptor held
    // Orders that came while the session was busy are applied now, not at its next step.
    if (stages_.control().FinishRun(&busy_)) break;
    retrieval_->RunOrders(host);
  }
  return stages_.StopRequested() ? SessionWait::Nothing() : next;
}

}  // namespace envoy
