#include "session/MailboxSession.h"

#include <system_error>
#include <utility>

#include "net/ConnectionFailure.h"
#include "net/HostLookup.h"
#include "net/ServerShare.h"
#include "platform/Metrics.h"

namespace envoy {

const char* PopFailureText(Pop3Failure failure) {
  switch (failure) {
    case Pop3Failure::kNameLookup:
      return "name lookup failed";
    case Pop3Failure::kRefused:
      return "connection refused";
    case Pop3Failure::kReset:
      return "connection reset";
    case Pop3Failure::kTimeOut:
      return "time-out";
    case Pop3Failure::kGreetingRejected:
      return "greeting rejected";
    case Pop3Failure::kServerLimit:
      return "server's limit";
    case Pop3Failure::kOther:
      return "network error";
    case Pop3Failure::kNone:
    case Pop3Failure::kTls:            // reported with its reason by the client
    case Pop3Failure::kEndlessSignIn:  // likewise
      break;
  }
  return nullptr;
}

MailboxSession::MailboxSession(const ServiceMapEntry& entry, std::string spool_directory,
                               PipelineServices services, SessionOptions options)
    : PopServerHost(entry.PopServerHost),
      PopServerPort(entry.PopServerPort),
      MailboxName(entry.MailboxName),
      stages_(entry, std::move(spool_directory), std::move(services), options),
      retrieval_(entry, &stages_.intake, &stages_.processing, &stages_.reports,
                 &stages_.stop_signal, &stages_.stop, options.mailbox_sign_in) {}

MailboxSession::~MailboxSession() {
  Abandon();
  if (thread_.joinable()) thread_.join();
}

void MailboxSession::RequestStop() {
  stages_.stop.store(true);
  // A POP3 conversation is abandoned at once; a request being processed is finished. The
  // session's thread sets the phase before it looks at the stop request, so one of the two
  // sides always sees the other.
  if (phase_.load() == Phase::kRetrieving) stages_.stop_signal.Raise();
}

void MailboxSession::Abandon() {
  stages_.stop.store(true);
  stages_.stop_signal.Raise();
}

bool MailboxSession::Poll() {
  // A hosted session runs on its host's workers: a poll asked for now is the host's to start.
  if (SessionHost* host = host_.load()) {
    host->WakeAt(this, std::chrono::steady_clock::now());
    return true;
  }
  if (IsBusy()) {
    stages_.reports.Reportf(kSessionBusy, MailboxName.c_str(), ServerHostName(PopServerHost).c_str());
    return true;
  }
  // The previous poll has cleared the flag, so its thread has ended or is about to.
  if (thread_.joinable()) thread_.join();
  busy_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread([this] { RunPoll(); });
  } catch (const std::system_error&) {
    busy_.store(false, std::memory_order_release);
    stages_.reports.Reportf(kSessionThreadFailed, MailboxName.c_str(), ServerHostName(PopServerHost).c_str());
    return false;
  }
  return true;
}

void MailboxSession::RunTask() {
  busy_.store(true, std::memory_order_release);
  RunPoll();
}

std::string MailboxSession::ServerKey() const {
  const MailServerField split = SplitMailServerField(PopServerHost, "pop3s", "pop3+starttls");
  const int port = PortFromText(PopServerPort, split.tls == TlsMode::kImplicit
                                                   ? kPop3ImplicitTlsPort
                                                   : kPop3DefaultPort);
  return ServerShareKey(split.host, static_cast<uint16_t>(port));
}

void MailboxSession::RunPoll() {
  SessionControl& control = stages_.control;
  // What the last run left in the spool is answered at this first run even when the mail
  // server cannot be reached: it needs no server.
  bool recovering = work_at_start_.exchange(false);
  // Again while the administrator's requests wait (SessionControl.h).
  do {
    control.SetState(SessionState::kPolling);
    phase_.store(Phase::kRetrieving);
    const int64_t began = stages_.Now();
    {
      // The poll's duration: the conversation and the processing of what it brought.
      ScopedDuration timer(&stages_.pipeline.metrics()->registry().poll_seconds());
      // The mailbox server's slot covers the conversation only (SessionHost): the host took it
      // for the first, a second one in the same run takes it again.
      SessionHost* host = host_.load();
      const bool slot = host == nullptr ||
                        host->TakeServerSlot(this, &stages_.stop_signal,
                                             std::chrono::steady_clock::now() +
                                                 std::chrono::milliseconds(kPop3TimeoutMs));
      const bool retrieved = !stages_.StopRequested() && slot && Retrieve();
      if (host != nullptr) host->GiveBackServerSlot(this);
      const char* refusal = slot ? retrieval_.SignInRefusal() : nullptr;
      if (!stages_.StopRequested() && refusal != nullptr) {
        control.NoteSignInRefused(began, refusal);
      } else if (!stages_.StopRequested()) {
        control.NotePoll(began, retrieved,
                         retrieved                         ? "ok"
                         : stages_.intake.CommitFailed() ? "spool failed"
                                                           : "no connection");
      }
      if (retrieved || (!stages_.StopRequested() && stages_.intake.Ready() &&
                        (control.Waiting() || recovering))) {
        phase_.store(Phase::kProcessing);
        stages_.Process();
      }
    }
    recovering = false;
    phase_.store(Phase::kIdle);
    if (stages_.StopRequested() || !stages_.intake.Ready()) {
      control.Refuse("the session cannot take it now");
    }
    stages_.stop_signal.Close();  // nothing waits on it until the next run: no descriptor held
  } while (!control.FinishRun(&busy_));
}

bool MailboxSession::Retrieve() {
  const bool connected = retrieval_.Retrieve(&stages_.pending);
  // A server that was reached but would not sign the mailbox in failed the poll as surely as
  // one that could not be reached.
  const bool refused = connected && retrieval_.SignInRefusal() != nullptr;
  if (!stages_.StopRequested()) {
    stages_.pipeline.metrics()->CountPoll(connected && !refused, MetricsNow());
    if (refused) CountSignInFailure(ServerKey());
  }
  const Pop3Failure failure = retrieval_.LastFailure();
  // A server that would not let a sign-in end is held back as one at its limits.
  server_limit_.store(failure == Pop3Failure::kServerLimit ||
                      failure == Pop3Failure::kEndlessSignIn || retrieval_.EndedAtGreeting());
  if (stages_.StopRequested())
    return false;  // abandoned: the server keeps what QUIT did not commit
  if (stages_.intake.CommitFailed()) {
    // Reported when the spool starts failing, not at every poll while it does.
    if (stages_.intake.CommitFailureStarts()) {
      stages_.reports.Reportf(kSessionSpoolCommitFailed, MailboxName.c_str(),
                  stages_.intake.Error().c_str());
    }
    return false;
  }
  // A refusal at the greeting is a failed connection too, though the client ended it well.
  const bool refused_at_greeting = failure == Pop3Failure::kGreetingRejected ||
                                   failure == Pop3Failure::kServerLimit ||
                                   retrieval_.EndedAtGreeting();
  if (!connected || refused_at_greeting) {
    const std::string server = ServerHostName(PopServerHost);
    stages_.reports.Reportf(kSessionPopFailed, MailboxName.c_str(), server.c_str());
    if (const char* why = PopFailureText(failure)) {
      stages_.reports.Reportf(kSessionPopFailedBecause, MailboxName.c_str(), server.c_str(), why);
    }
    if (!connected) return false;
  }
  return true;
}

}  // namespace envoy
