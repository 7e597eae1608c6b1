#include "session/MailboxSession.h"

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

MailboxSession::~MailboxSession() { Abandon(); }

void MailboxSession::RequestStop() {
  stages_.stop.store(true);
  // A POP3 conversation is abandoned at once; a request being processed is finished. The
  // step sets the phase before it looks at the stop request, so one of the two
  // sides always sees the other.
  if (phase_.load() == Phase::kRetrieving) stages_.stop_signal.Raise();
}

void MailboxSession::Abandon() {
  stages_.stop.store(true);
  stages_.stop_signal.Raise();
}

SessionWait MailboxSession::RunTask(SessionHost* host) {
  busy_.store(true, std::memory_order_release);
  RunPoll(host);
  return SessionWait::Nothing();
}

std::string MailboxSession::ServerKey() const {
  const MailServerField split = SplitMailServerField(PopServerHost, "pop3s", "pop3+starttls");
  const int port = PortFromText(PopServerPort, split.tls == TlsMode::kImplicit
                                                   ? kPop3ImplicitTlsPort
                                                   : kPop3DefaultPort);
  return ServerShareKey(split.host, static_cast<uint16_t>(port));
}

void MailboxSession::RunPoll(SessionHost* host) {
  SessionControl& control = stages_.control;
  // What the last run left in the spool is answered at this first run even when the mail
  // server cannot be reached: it needs no server.
  bool recovering = std::exchange(work_at_start_, false);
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
      const bool slot = host->TakeServerSlot(
          this, &stages_.stop_signal, host->Now() + std::chrono::milliseconds(kPop3TimeoutMs));
      const bool retrieved = !stages_.StopRequested() && slot && Retrieve();
      host->GiveBackServerSlot(this);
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
  server_limit_ = failure == Pop3Failure::kServerLimit ||
                  failure == Pop3Failure::kEndlessSignIn || retrieval_.EndedAtGreeting();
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
