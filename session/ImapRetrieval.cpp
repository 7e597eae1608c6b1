#include "session/ImapRetrieval.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "net/ConnectionFailure.h"
#include "net/HostLookup.h"
#include "net/ImapText.h"
#include "net/ServerShare.h"
#include "platform/DescriptorBudget.h"
#include "platform/Metrics.h"

namespace envoy {

ImapRetrieval::ImapRetrieval(const ServiceMapEntry& entry, PolledSession* session,
                             SessionStages* stages, std::atomic<StepPhase>* phase,
                             ImapSessionOptions imap, uint32_t max_backoff_ms,
                             MailboxSignIn sign_in)
    : server_field_(entry.PopServerHost),
      port_(entry.PopServerPort),
      mailbox_(entry.MailboxName),
      password_(entry.ClearPassword),
      imap_options_(imap),
      max_backoff_ms_(max_backoff_ms),
      session_(session),
      stages_(stages),
      phase_(phase),
      intake_(&stages->intake()),
      processing_(&stages->processing()),
      imap_(imap.timeout_ms),
      backoff_ms_(imap.first_backoff_ms) {
  imap_.SetStopSignal(&stages->stop_signal());
  imap_.SetSizeLimit(size_limit_);
  if (sign_in.UsesOAuth()) {
    tokens_ = std::make_shared<PrefetchedTokenSource>(std::move(sign_in.tokens), sign_in.scope);
    sign_in.tokens = tokens_;
  }
  imap_.SetSignIn(std::move(sign_in));
  // The IDLE waits are the session's host's, never the client's, and so is their clock.
  imap_.SetParkInIdle(true);
  imap_.SetClock([this] {
    return host_ ? host_->Now() : std::chrono::steady_clock::now();
  });
  ImapHooks hooks;
  // Only a cycle that searched lists the folder; the ledger is pruned after that one alone.
  hooks.listing = [this](const std::vector<std::string>& keys) {
    intake_->ListingBegins();
    for (const std::string& key : keys) intake_->Listed(key);
  };
  // A message the ledger knows was spooled in an earlier cycle: the server offers it again.
  // One over the request size limit is answered from its header lines, as for POP3.
  hooks.message_announced = [this](const std::string& key, uint32_t uid, uint64_t size) {
    intake_->Offered();
    if (intake_->Known(key)) return ImapDisposition::kDeleteOnly;
    if (size > size_limit_) {
      oversized_sizes_[uid] = size;
      return ImapDisposition::kTooLarge;
    }
    if (!intake_->Ready()) {
      intake_->Failed("not set up");
      return ImapDisposition::kKeep;
    }
    return ImapDisposition::kRetrieve;
  };
  hooks.message_begins = [this](const std::string& key, uint32_t uid) {
    current_key_ = key;
    auto oversized = oversized_sizes_.find(uid);
    oversized_ = oversized != oversized_sizes_.end();
    if (oversized_) {
      oversized_size_ = oversized->second;
      oversized_head_.clear();
      return true;
    }
    return intake_->BeginMail(key);
  };
  hooks.message_line = [this](std::string_view line) {
    if (!oversized_) return intake_->Line(line);
    oversized_head_.emplace_back(line);
    return true;
  };
  hooks.message_retrieved = [this](uint32_t) {
    if (!oversized_) return intake_->EndMail(current_key_);
    MessageLines head;
    head.swap(oversized_head_);
    oversized_ = false;
    if (!processing_->AnswerOversized(&head, oversized_size_, size_limit_)) return false;
    intake_->TakenWithoutSpool(current_key_);
    return true;
  };
  // Nothing is expunged before the cycle's mail is durable in the spool; a stop withholds it.
  hooks.before_expunge = [this](const std::vector<std::string>&) {
    if (StopRequested() || !intake_->Commit()) return false;
    // A cycle that took its batch without searching listed nothing, so the commit left the
    // ledger as it was: the cycle's keys go in here, and nothing is pruned.
    if (!intake_->HasListing()) intake_->KeepPolledKeys();
    return true;
  };
  // The server has deleted these for good, and gives no UID twice under one UIDVALIDITY: their
  // keys leave the ledger, which so holds only mail the server may still offer.
  hooks.expunged = [this](const std::vector<std::string>& keys, bool done) {
    if (done) intake_->Forget(keys);
  };
  hooks.after_cycle = [this] { return AfterCycle(); };
  // The client's reports are the session's; a failed handshake is reported by the layer under
  // the client: through the same sink.
  auto report = [reports = &stages->reports()](const std::string& text) { reports->Report(text); };
  imap_.SetReportSink(report);
  hooks.report = report;
  imap_.SetHooks(std::move(hooks));
  // The IDLE is renewed at least every PollingInterval too, so that queued replies are retried
  // at the pace of a polled mailbox.
  imap_.SetIdleRefresh(std::min(imap.idle_refresh_ms, max_backoff_ms_));
}

ImapRetrieval::~ImapRetrieval() {
  imap_.DropIdle();  // the server keeps what was not expunged
  GiveBackRestingDescriptor();
}

std::string ImapRetrieval::ServerKey() const {
  ImapServerField server;
  if (!ParseImapServerField(server_field_, &server)) return {};
  const std::string& port_text = PortFromText(port_, 0) > 0 ? port_ : server.port;
  const int port = PortFromText(
      port_text, server.tls == TlsMode::kImplicit ? kImapImplicitTlsPort : kImapDefaultPort);
  return ServerShareKey(server.host, static_cast<uint16_t>(port));
}

void ImapRetrieval::SetSizeLimit(uint64_t bytes) {
  size_limit_ = bytes;
  imap_.SetSizeLimit(bytes);
}

void ImapRetrieval::PrepareCycle(std::vector<SpooledMail>* pending) {
  intake_->Begin(pending);
  oversized_sizes_.clear();
}

void ImapRetrieval::RunOrders(SessionHost* host) {
  host_ = host;
  if (StopRequested()) {
    stages_->control().Refuse("the session is not running");
  } else {
    ProcessWaiting();
  }
}

SessionWait ImapRetrieval::Run(SessionHost* host, bool) {
  host_ = host;
  SessionControl& control = stages_->control();
  phase_->store(StepPhase::kRetrieving);
  SessionWait next;
  if (StopRequested()) {
    imap_.DropIdle();  // the server keeps what was not expunged
    GiveBackRestingDescriptor();
    control.Refuse("the session is not running");
    phase_->store(StepPhase::kIdle);
    return next;
  }
  bool connected;
  bool no_slot = false;  // no connection was tried: the server's slots stayed taken
  if (imap_.InIdle()) {
    // The server has said something, or the IDLE is due for renewal.
    connected = imap_.ResumeIdle(host_->Now() >= imap_.IdleRenewAt());
  } else {
    control.SetState(SessionState::kPolling);
    PrepareCycle(stages_->pending());
    cycles_ = 0;
    began_ = host_->Now();
    const int64_t polled_at = stages_->Now();
    // An OAuth mailbox has its token first, outside the slot when it must be fetched.
    no_slot = tokens_ != nullptr &&
              !tokens_->TakeSlotWithToken(host_, session_, &stages_->stop_signal(),
                                          std::chrono::milliseconds(imap_options_.timeout_ms));
    connected = !no_slot && imap_.Connect(server_field_, port_, mailbox_, password_);
    // One poll counted per conversation, when it is made (or left in IDLE).
    if (!StopRequested() && !no_slot) {
      const char* refusal = imap_.SignInRefusal();
      stages_->metrics()->CountPoll((connected || cycles_ > 0) && refusal == nullptr,
                                            MetricsNow());
      if (refusal != nullptr) {
        CountSignInFailure(ServerKey());
        control.NoteSignInRefused(polled_at, refusal);
      } else {
        control.NotePoll(polled_at, connected, connected ? "ok" : "no connection");
      }
    }
  }
  if (imap_.InIdle() && !StopRequested()) {
    // Each cycle was processed as it ended (AfterCycle); what waits now is the server, unless
    // the administrator's orders came meanwhile: they are applied while the connection idles.
    if (control.Waiting()) ProcessWaiting();
    control.SetState(SessionState::kInIdle);
    next = SessionWait::Descriptor(imap_.IdleFd(), imap_.IdleRenewAt());
    phase_->store(StepPhase::kIdle);
    return next;
  }
  imap_.DropIdle();
  GiveBackRestingDescriptor();
  host_->GiveBackServerSlot(session_);  // the connection is gone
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
    const bool dropped = !connected || !imap_.LoggedOut();
    if (!dropped) {
      // LOGOUT: a server without IDLE, or a refusal; the next tick again, from the first wait.
      backoff_ms_ = imap_options_.first_backoff_ms;
    } else {
      if (!loss_reported_ && !no_slot) {
        stages_->reports().Reportf(cycles_ > 0 ? kSessionImapLost : kSessionImapFailed,
                                 mailbox_.c_str(), ServerHostName(server_field_).c_str());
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
    stages_->reports().Flush(false);
    control.Refuse("the session is not running");
    control.SetState(control.Activity().sign_in_refused ? SessionState::kSigningInFailed
                                                        : SessionState::kIdle);
  }
  phase_->store(StepPhase::kIdle);
  return next;
}

void ImapRetrieval::GiveBackRestingDescriptor() {
  if (!resting_descriptor_) return;
  resting_descriptor_ = false;
  DescriptorBudget::Global().GiveBackResting();
}

void ImapRetrieval::CommitAndProcess() {
  stages_->intake().Finish(stages_->pending());
  // Reported when the spool starts failing, not at every cycle while it does.
  if (stages_->intake().CommitFailureStarts()) {
    stages_->reports().Reportf(kSessionImapCommitFailed, mailbox_.c_str(),
                             stages_->intake().Error().c_str());
  }
  ProcessWaiting();
}

void ImapRetrieval::ProcessWaiting() {
  if (!StopRequested() && stages_->WorkWaiting()) {
    // The connection waits meanwhile; the SOAP calls and SMTP sends take their own servers'
    // slots, not the mailbox server's (AfterCycle takes it again for the next cycle).
    host_->GiveBackServerSlot(session_);
    phase_->store(StepPhase::kProcessing);
    stages_->Process();
    phase_->store(StepPhase::kRetrieving);
  }
}

// Between two cycles of a conversation: the cycle's requests are processed while the
// connection waits, then the next cycle (or the IDLE) begins.
bool ImapRetrieval::AfterCycle() {
  ++cycles_;
  CommitAndProcess();
  if (StopRequested()) return false;
  if (!host_->TakeServerSlot(session_, &stages_->stop_signal(),
                             host_->Now() + std::chrono::milliseconds(imap_options_.timeout_ms))) {
    return false;  // no slot within the time-out: LOGOUT, and the next tick tries again
  }
  PrepareCycle(stages_->pending());
  if (imap_.ServerHasIdle()) {
    // A connection that rests in IDLE keeps its descriptor, one of the budget's; with none left
    // it logs out instead, and the mailbox is polled at each tick.
    if (!resting_descriptor_) {
      if (!DescriptorBudget::Global().TakeResting()) return false;
      resting_descriptor_ = true;
    }
    stages_->control().SetState(SessionState::kInIdle);
  }
  return true;
}

}  // namespace envoy
