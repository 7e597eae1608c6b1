#include "session/ImapMailboxSession.h"

#include <algorithm>
#include <chrono>

#include "net/ConnectionFailure.h"
#include "net/HostLookup.h"
#include "platform/Metrics.h"
#include "net/ImapText.h"
#include "net/ReportText.h"
#include "net/ServerShare.h"
#include "platform/DescriptorBudget.h"

namespace envoy {
namespace {

SessionOptions WithReportWindow(SessionOptions options, uint32_t ms) {
  options.report_window = std::chrono::milliseconds(ms);
  return options;
}

}  // namespace

ImapMailboxSession::ImapMailboxSession(const ServiceMapEntry& entry, std::string spool_directory,
                                       PipelineServices services, SessionOptions options,
                                       ImapSessionOptions imap)
    : PopServerHost(entry.PopServerHost),
      PopServerPort(entry.PopServerPort),
      MailboxName(entry.MailboxName),
      Password(entry.ClearPassword),
      imap_options_(imap),
      max_backoff_ms_(std::max<uint32_t>(options.retry.first_backoff, 1) * 1000u),
      stages_(entry, std::move(spool_directory), std::move(services),
              WithReportWindow(options, imap.report_window_ms)),
      retrieval_(imap.timeout_ms, &stages_.intake, &stages_.processing, &stages_.stop_signal,
                 &stages_.stop, [this] { return AfterCycle(); },
                 [this](const std::string& text) { stages_.reports.Report(text); },
                 options.mailbox_sign_in),
      backoff_ms_(imap.first_backoff_ms) {
  // The IDLE is renewed at least every PollingInterval too, so that queued replies are retried
  // at the pace of a polled mailbox.
  retrieval_.client()->SetIdleRefresh(std::min(imap.idle_refresh_ms, max_backoff_ms_));
}

ImapMailboxSession::~ImapMailboxSession() {
  Abandon();
  imap().DropIdle();  // the server keeps what was not expunged
  stages_.reports.Flush(true);
  GiveBackRestingDescriptor();
}

void ImapMailboxSession::RequestStop() {
  stages_.stop.store(true);
  // A conversation in hand ends at once; a request being processed is finished. The step sets
  // the phase before it looks at the stop request.
  if (phase_.load() == Phase::kRetrieving) stages_.stop_signal.Raise();
}

void ImapMailboxSession::Abandon() {
  stages_.stop.store(true);
  stages_.stop_signal.Raise();
}

std::string ImapMailboxSession::ServerKey() const {
  ImapServerField server;
  if (!ParseImapServerField(PopServerHost, &server)) return {};
  const std::string& port_text = PortFromText(PopServerPort, 0) > 0 ? PopServerPort : server.port;
  const int port = PortFromText(
      port_text, server.tls == TlsMode::kImplicit ? kImapImplicitTlsPort : kImapDefaultPort);
  return ServerShareKey(server.host, static_cast<uint16_t>(port));
}

SessionWait ImapMailboxSession::RunTask(SessionHost* host) {
  host_ = host;
  busy_.store(true, std::memory_order_release);
  const SessionWait next = Step();
  EndRun();
  host_ = nullptr;
  return StopRequested() ? SessionWait::Nothing() : next;
}

void ImapMailboxSession::EndRun() {
  // Orders that came while the session looked busy are applied now, not at its next step.
  for (;;) {
    // Nothing waits on the stop signal until the next step: an idle session holds no eventfd.
    stages_.stop_signal.Close();
    if (stages_.control.FinishRun(&busy_)) return;
    if (StopRequested()) {
      stages_.control.Refuse("the session is not running");
    } else {
      ProcessWaiting();
    }
  }
}

SessionWait ImapMailboxSession::Step() {
  SessionControl& control = stages_.control;
  phase_.store(Phase::kRetrieving);
  SessionWait next;
  if (StopRequested()) {
    imap().DropIdle();  // the server keeps what was not expunged
    GiveBackRestingDescriptor();
    control.Refuse("the session is not running");
    phase_.store(Phase::kIdle);
    return next;
  }
  bool connected;
  if (imap().InIdle()) {
    // The server has said something, or the IDLE is due for renewal.
    connected = imap().ResumeIdle(host_->Now() >= imap().IdleRenewAt());
  } else {
    control.SetState(SessionState::kPolling);
    retrieval_.PrepareCycle(&stages_.pending);
    cycles_ = 0;
    began_ = host_->Now();
    const int64_t polled_at = stages_.Now();
    connected = imap().Connect(PopServerHost, PopServerPort, MailboxName, Password);
    // One poll counted per conversation, when it is made (or left in IDLE).
    if (!StopRequested()) {
      const char* refusal = imap().SignInRefusal();
      stages_.pipeline.metrics()->CountPoll((connected || cycles_ > 0) && refusal == nullptr,
                                            MetricsNow());
      if (refusal != nullptr) {
        CountSignInFailure(ServerKey());
        control.NoteSignInRefused(polled_at, refusal);
      } else {
        control.NotePoll(polled_at, connected, connected ? "ok" : "no connection");
      }
    }
  }
  if (imap().InIdle() && !StopRequested()) {
    // Each cycle was processed as it ended (AfterCycle); what waits now is the server, unless
    // the administrator's orders came meanwhile: they are applied while the connection idles.
    if (control.Waiting()) ProcessWaiting();
    control.SetState(SessionState::kInIdle);
    next = SessionWait::Descriptor(imap().IdleFd(), imap().IdleRenewAt());
    phase_.store(Phase::kIdle);
    return next;
  }
  imap().DropIdle();
  GiveBackRestingDescriptor();
  host_->GiveBackServerSlot(this);  // the connection is gone
  // What the last cycle committed is processed even when the conversation broke off after.
  CommitAndProcess();
  const auto stable_after =
      std::chrono::milliseconds(std::min(imap_options_.stable_after_ms, max_backoff_ms_));
  if (!StopRequested()) {
    // Only a connection that held tells that the server is well again: a login that works
    // followed at once by a drop (or a BYE) must not bring the next attempt closer.
    if (cycles_ > 0 && host_->Now() - began_ >= stable_after) {
      backoff_ms_ = imap_options_.first_backoff_ms;
      loss_reported_ = false;
    }
    const bool dropped = !connected || !imap().LoggedOut();
    if (!dropped) {
      // LOGOUT: a server without IDLE, or a refusal; the next tick again, from the first wait.
      backoff_ms_ = imap_options_.first_backoff_ms;
    } else {
      if (!loss_reported_) {
        stages_.reports.Report(FormatText(cycles_ > 0 ? kSessionImapLost : kSessionImapFailed,
                          MailboxName.c_str(), ServerHostName(PopServerHost).c_str()));
        loss_reported_ = true;
      }
      control.SetState(SessionState::kBackingOff);
      next = SessionWait::At(host_->Now() + std::chrono::milliseconds(backoff_ms_));
      backoff_ms_ =
          static_cast<uint32_t>(std::min<uint64_t>(uint64_t{backoff_ms_} * 2, max_backoff_ms_));
    }
  }
  // The end of a run: what was counted and whose window has passed is told.
  if (next.kind == SessionWait::Kind::kNothing) {
    stages_.reports.Flush(false);
    control.Refuse("the session is not running");
    control.SetState(control.Activity().sign_in_refused ? SessionState::kSigningInFailed
                                                        : SessionState::kIdle);
  }
  phase_.store(Phase::kIdle);
  return next;
}

void ImapMailboxSession::GiveBackRestingDescriptor() {
  if (!resting_descriptor_) return;
  resting_descriptor_ = false;
  DescriptorBudget::Global().GiveBackResting();
}

void ImapMailboxSession::CommitAndProcess() {
  stages_.intake.Finish(&stages_.pending);
  // Reported when the spool starts failing, not at every cycle while it does.
  if (stages_.intake.CommitFailureStarts()) {
    stages_.reports.Reportf(kSessionImapCommitFailed, MailboxName.c_str(), stages_.intake.Error().c_str());
  }
  ProcessWaiting();
}

void ImapMailboxSession::ProcessWaiting() {
  if (!StopRequested() && (!stages_.pending.empty() || !stages_.queue.empty() ||
                           stages_.control.Waiting())) {
    // The connection waits meanwhile; the SOAP calls and SMTP sends take their own servers'
    // slots, not the mailbox server's (AfterCycle takes it again for the next cycle).
    host_->GiveBackServerSlot(this);
    phase_.store(Phase::kProcessing);
    stages_.Process();
    phase_.store(Phase::kRetrieving);
  }
}

// Between two cycles of a conversation: the cycle's requests are processed while the
// connection waits, then the next cycle (or the IDLE) begins.
bool ImapMailboxSession::AfterCycle() {
  ++cycles_;
  CommitAndProcess();
  if (StopRequested()) return false;
  if (!host_->TakeServerSlot(this, &stages_.stop_signal,
                             host_->Now() + std::chrono::milliseconds(imap_options_.timeout_ms))) {
    return false;  // no slot within the time-out: LOGOUT, and the next tick tries again
  }
  retrieval_.PrepareCycle(&stages_.pending);
  if (imap().ServerHasIdle()) {
    // A connection that rests in IDLE keeps its descriptor, one of the budget's; with none left
    // it logs out instead, and the mailbox is polled at each tick.
    if (!resting_descriptor_) {
      if (!DescriptorBudget::Global().TakeResting()) return false;
      resting_descriptor_ = true;
    }
    stages_.control.SetState(SessionState::kInIdle);
  }
  return true;
}

}  // namespace envoy
