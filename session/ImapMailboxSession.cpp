#include "session/ImapMailboxSession.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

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
  if (imap.start_at_once) Poll();
}

ImapMailboxSession::~ImapMailboxSession() {
  // The thread runs this class's code: it ends before the members go.
  Abandon();
  if (thread_.joinable()) thread_.join();
  stages_.reports.Flush(true);
  GiveBackRestingDescriptor();
}

void ImapMailboxSession::RequestStop() {
  stages_.stop.store(true);
  // An IDLE or a reconnect wait ends at once; a request being processed is finished. The
  // stepping thread sets the phase before it looks at the stop request.
  if (phase_.load() == Phase::kRetrieving) stages_.stop_signal.Raise();
}

void ImapMailboxSession::Abandon() {
  stages_.stop.store(true);
  stages_.stop_signal.Raise();
}

bool ImapMailboxSession::Poll() {
  if (IsBusy() && idling_.load()) return true;  // pushed mail needs no tick
  // A hosted session's steps are its host's: a run asked for now (the administrator's orders)
  // is the host's to start; an IDLE that has nothing new goes on after it.
  if (SessionHost* host = host_.load()) {
    host->WakeAt(this, std::chrono::steady_clock::now());
    return true;
  }
  if (IsBusy()) {
    stages_.reports.Reportf(kSessionBusy, MailboxName.c_str(), ServerHostName(PopServerHost).c_str());
    return true;
  }
  // The previous run has cleared the flag, so its thread has ended or is about to.
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(step_mutex_);
    own_thread_running_ = true;
  }
  busy_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread([this] {
      RunPoll();
      EndRun(host_.load() != nullptr);  // the thread's last use of the session
    });
  } catch (const std::system_error&) {
    {
      std::lock_guard<std::mutex> lock(step_mutex_);
      own_thread_running_ = false;
    }
    busy_.store(false, std::memory_order_release);
    stages_.reports.Reportf(kSessionThreadFailed, MailboxName.c_str(), ServerHostName(PopServerHost).c_str());
    return false;
  }
  return true;
}

void ImapMailboxSession::WaitUnlessStopped(uint32_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!StopRequested() && !stages_.stop_signal.Raised()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return;
    if (stages_.stop_signal.fd() < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 100)));
      continue;
    }
    pollfd descriptor{stages_.stop_signal.fd(), POLLIN, 0};
    if (poll(&descriptor, 1, static_cast<int>(left)) > 0) return;
  }
}

void ImapMailboxSession::SetHost(SessionHost* host) {
  if (host == nullptr) return;
  std::lock_guard<std::mutex> lock(step_mutex_);
  host_.store(host);
  // A thread of the session's own that runs already hands its next wait to the host and ends
  // (RunPoll); otherwise the host runs the first step at once.
  if (!own_thread_running_) host->WakeAt(this, std::chrono::steady_clock::now());
}

std::string ImapMailboxSession::ServerKey() const {
  ImapServerField server;
  if (!ParseImapServerField(PopServerHost, &server)) return {};
  const std::string& port_text = PortFromText(PopServerPort, 0) > 0 ? PopServerPort : server.port;
  const int port = PortFromText(
      port_text, server.tls == TlsMode::kImplicit ? kImapImplicitTlsPort : kImapDefaultPort);
  return ServerShareKey(server.host, static_cast<uint16_t>(port));
}

// Without a host the session's thread steps and waits in turn, until a step asks for nothing
// (a conversation that ended with LOGOUT: the next tick starts the next) or the stop.
void ImapMailboxSession::RunPoll() {
  for (;;) {
    const NextWait next = Step();
    {
      std::lock_guard<std::mutex> lock(step_mutex_);
      if (host_.load() != nullptr) {
        // A host came meanwhile: the waits are its work from now on.
        own_thread_running_ = false;
        idling_.store(false);
        Forward(next);
        return;
      }
      if (next.kind == NextWait::Kind::kNothing || StopRequested()) {
        own_thread_running_ = false;
        break;
      }
    }
    idling_.store(true);  // waiting is this thread's work, not the ticks'
    phase_.store(Phase::kRetrieving);  // so that a stop ends the wait (RequestStop)
    WaitFor(next);
    phase_.store(Phase::kIdle);
  }
  imap().DropIdle();
  GiveBackRestingDescriptor();
  idling_.store(false);
}

void ImapMailboxSession::RunTask() {
  {
    std::lock_guard<std::mutex> lock(step_mutex_);
    if (own_thread_running_) return;  // its thread steps; it hands its next wait over
  }
  busy_.store(true, std::memory_order_release);
  Forward(Step());
  EndRun(false);
}

void ImapMailboxSession::EndRun(bool handed_over) {
  // Orders that came while the session looked busy are applied now, not at its next step.
  for (;;) {
    // Nothing waits on the stop signal until the next step: an idle session holds no eventfd.
    // (Not at the end of a thread of the session's own that handed its waits to a host: the
    // host's step may be using it.)
    if (!handed_over) stages_.stop_signal.Close();
    if (stages_.control.FinishRun(&busy_)) return;
    if (StopRequested()) {
      stages_.control.Refuse("the session is not running");
    } else {
      ProcessWaiting();
    }
  }
}

void ImapMailboxSession::Forward(const NextWait& next) {
  SessionHost* host = host_.load();
  if (host == nullptr || StopRequested()) return;
  if (next.kind == NextWait::Kind::kIdle) host->WatchIdle(this, next.fd, next.when);
  if (next.kind == NextWait::Kind::kTime) host->WakeAt(this, next.when);
}

void ImapMailboxSession::WaitFor(const NextWait& next) {
  if (next.kind == NextWait::Kind::kTime) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        next.when - std::chrono::steady_clock::now());
    WaitUnlessStopped(static_cast<uint32_t>(std::max<int64_t>(left.count(), 0)));
    return;
  }
  // IDLE: until the server says something, the renewal, or the stop.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          next.when - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || StopRequested()) return;
    pollfd descriptors[2] = {{next.fd, POLLIN, 0}, {stages_.stop_signal.fd(), POLLIN, 0}};
    const int wait =
        static_cast<int>(std::min<int64_t>(left, stages_.stop_signal.fd() < 0 ? 100 : left));
    const int ready = poll(descriptors, 2, wait);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return;
  }
}

ImapMailboxSession::NextWait ImapMailboxSession::Step() {
  SessionControl& control = stages_.control;
  phase_.store(Phase::kRetrieving);
  NextWait next;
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
    connected = imap().ResumeIdle(std::chrono::steady_clock::now() >= imap().IdleRenewAt());
  } else {
    control.SetState(SessionState::kPolling);
    retrieval_.PrepareCycle(&stages_.pending);
    cycles_ = 0;
    began_ = std::chrono::steady_clock::now();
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
    next.kind = NextWait::Kind::kIdle;
    next.fd = imap().IdleFd();
    next.when = imap().IdleRenewAt();
    phase_.store(Phase::kIdle);
    return next;
  }
  imap().DropIdle();
  GiveBackRestingDescriptor();
  if (SessionHost* host = host_.load()) host->GiveBackServerSlot(this);  // the connection is gone
  // What the last cycle committed is processed even when the conversation broke off after.
  CommitAndProcess();
  const auto stable_after =
      std::chrono::milliseconds(std::min(imap_options_.stable_after_ms, max_backoff_ms_));
  if (!StopRequested()) {
    // Only a connection that held tells that the server is well again: a login that works
    // followed at once by a drop (or a BYE) must not bring the next attempt closer.
    if (cycles_ > 0 && std::chrono::steady_clock::now() - began_ >= stable_after) {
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
      next.kind = NextWait::Kind::kTime;
      next.when = std::chrono::steady_clock::now() + std::chrono::milliseconds(backoff_ms_);
      backoff_ms_ =
          static_cast<uint32_t>(std::min<uint64_t>(uint64_t{backoff_ms_} * 2, max_backoff_ms_));
    }
  }
  // The end of a run: what was counted and whose window has passed is told.
  if (next.kind == NextWait::Kind::kNothing) {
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
    if (SessionHost* host = host_.load()) host->GiveBackServerSlot(this);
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
  SessionHost* host = host_.load();
  if (host != nullptr &&
      !host->TakeServerSlot(this, &stages_.stop_signal,
                            std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(imap_options_.timeout_ms))) {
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
    idling_.store(true);
    stages_.control.SetState(SessionState::kInIdle);
  }
  return true;
}

}  // namespace envoy
