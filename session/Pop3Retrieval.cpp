#include "session/Pop3Retrieval.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "net/ConnectionFailure.h"
#include "net/HostLookup.h"
#include "net/ServerShare.h"
#include "platform/Metrics.h"
#include "session/SessionReports.h"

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

Pop3Retrieval::Pop3Retrieval(const ServiceMapEntry& entry, PolledSession* session,
                             SessionStages* stages, std::atomic<StepPhase>* phase,
                             MailboxSignIn sign_in)
    : host_(entry.PopServerHost),
      port_(entry.PopServerPort),
      mailbox_(entry.MailboxName),
      password_(entry.ClearPassword),
      session_(session),
      stages_(stages),
      phase_(phase),
      intake_(&stages->intake()),
      processing_(&stages->processing()),
      reports_(&stages->reports()),
      stop_(stages->stop_flag()) {
  pop3_.SetStopSignal(&stages->stop_signal());
  // The client's reports too are the session's: a text repeated at every poll is written once a
  // window.
  pop3_.SetReportSink([reports = reports_](const std::string& text) { reports->Report(text); });
  pop3_.SetSizeLimit(size_limit_);
  if (sign_in.UsesOAuth()) {
    tokens_ = std::make_shared<PrefetchedTokenSource>(std::move(sign_in.tokens), sign_in.scope);
    sign_in.tokens = tokens_;
  }
  pop3_.SetSignIn(std::move(sign_in));
  Pop3Hooks hooks;
  hooks.listing = [this](const std::vector<std::pair<int32_t, std::string>>& ids) {
    intake_->ListingBegins();
    for (const auto& [number, uid] : ids) {
      if (!listed_ids_.insert(uid).second) shared_ids_.insert(uid);
      intake_->Listed(uid);
      listed_numbers_[number] = uid;
    }
  };
  hooks.message_announced = [this](int32_t, const std::string& uid, uint64_t size) {
    return Announce(uid, size);
  };
  hooks.message_line = [this](std::string_view line) {
    if (!intake_->HasListing()) AddToDigest(line);
    if (!oversized_) return intake_->Line(line);
    KeepHeadPiece(line, /*line_ends=*/true);
    return true;
  };
  hooks.message_line_piece = [this](std::string_view piece) {
    if (!intake_->HasListing()) AddToDigest(piece, /*line_ends=*/false);
    if (!oversized_) return intake_->LinePiece(piece);
    KeepHeadPiece(piece, /*line_ends=*/false);
    return true;
  };
  hooks.message_retrieved = [this](int32_t) { return Retrieved(); };
  hooks.report_refused_dele = [this](int32_t) { return ReportRefusedDele(); };
  hooks.message_deleted = [this](int32_t number, bool deleted) {
    auto listed = listed_numbers_.find(number);
    if (deleted && listed != listed_numbers_.end()) deleted_keys_.push_back(listed->second);
  };
  hooks.quit_accepted = [this] { intake_->Settle(deleted_keys_); };
  // A stop before QUIT withholds it: the server keeps every mail, the spool drops its copies.
  hooks.before_quit = [this] { return !stop_->load() && intake_->Commit(); };
  pop3_.SetHooks(std::move(hooks));
}

std::string Pop3Retrieval::ServerKey() const {
  const MailServerField split = SplitMailServerField(host_, "pop3s", "pop3+starttls");
  const int port = PortFromText(
      port_, split.tls == TlsMode::kImplicit ? kPop3ImplicitTlsPort : kPop3DefaultPort);
  return ServerShareKey(split.host, static_cast<uint16_t>(port));
}

SessionWait Pop3Retrieval::Run(SessionHost* host, bool answer_spooled) {
  SessionStages& stages = *stages_;
  SessionControl& control = stages.control();
  control.SetState(SessionState::kPolling);
  phase_->store(StepPhase::kRetrieving);
  const int64_t began = stages.Now();
  {
    // The poll's duration: the conversation and the processing of what it brought.
    ScopedDuration timer(&stages.metrics()->registry().poll_seconds());
    // The mailbox server's slot covers the conversation only (SessionHost): the host took it
    // for the first, a second one in the same run takes it again. An OAuth mailbox has its token
    // first, outside the slot when it must be fetched.
    const auto slot_wait = std::chrono::milliseconds(kPop3TimeoutMs);
    const bool slot =
        tokens_ != nullptr
            ? tokens_->TakeSlotWithToken(host, session_, &stages.stop_signal(), slot_wait)
            : host->TakeServerSlot(session_, &stages.stop_signal(), host->Now() + slot_wait);
    const bool retrieved = !stages.StopRequested() && slot && RetrieveAndReport();
    host->GiveBackServerSlot(session_);
    const char* refusal = slot ? pop3_.SignInRefusal() : nullptr;
    if (!stages.StopRequested() && refusal != nullptr) {
      control.NoteSignInRefused(began, refusal);
    } else if (!stages.StopRequested()) {
      control.NotePoll(began, retrieved,
                       retrieved                      ? "ok"
                       : stages.intake().CommitFailed() ? "spool failed"
                                                      : "no connection");
    }
    // What the last run left in the spool is answered at the first run even when the mail
    // server cannot be reached: it needs no server.
    if (retrieved || (!stages.StopRequested() && stages.intake().Ready() &&
                      (control.Waiting() || answer_spooled))) {
      phase_->store(StepPhase::kProcessing);
      stages.Process();
    }
  }
  phase_->store(StepPhase::kIdle);
  if (stages.StopRequested() || !stages.intake().Ready()) {
    control.Refuse("the session cannot take it now");
  }
  return SessionWait::Nothing();
}

bool Pop3Retrieval::RetrieveAndReport() {
  SessionStages& stages = *stages_;
  const bool connected = Retrieve(stages.pending());
  // A server that was reached but would not sign the mailbox in failed the poll as surely as
  // one that could not be reached.
  const bool refused = connected && pop3_.SignInRefusal() != nullptr;
  if (!stages.StopRequested()) {
    stages.metrics()->CountPoll(connected && !refused, MetricsNow());
    if (refused) CountSignInFailure(ServerKey());
  }
  const Pop3Failure failure = pop3_.LastFailure();
  // A server that would not let a sign-in end is held back as one at its limits.
  server_limit_ = failure == Pop3Failure::kServerLimit ||
                  failure == Pop3Failure::kEndlessSignIn || pop3_.EndedAtGreeting();
  if (stages.StopRequested()) return false;  // abandoned: the server keeps what QUIT did not commit
  if (stages.intake().CommitFailed()) {
    // Reported when the spool starts failing, not at every poll while it does.
    if (stages.intake().CommitFailureStarts()) {
      reports_->Reportf(kSessionSpoolCommitFailed, mailbox_.c_str(),
                        stages.intake().Error().c_str());
    }
    return false;
  }
  // A refusal at the greeting is a failed connection too, though the client ended it well.
  const bool refused_at_greeting = failure == Pop3Failure::kGreetingRejected ||
                                   failure == Pop3Failure::kServerLimit ||
                                   pop3_.EndedAtGreeting();
  if (!connected || refused_at_greeting) {
    const std::string server = ServerHostName(host_);
    reports_->Reportf(kSessionPopFailed, mailbox_.c_str(), server.c_str());
    if (const char* why = PopFailureText(failure)) {
      reports_->Reportf(kSessionPopFailedBecause, mailbox_.c_str(), server.c_str(), why);
    }
    if (!connected) return false;
  }
  return true;
}

void Pop3Retrieval::SetSizeLimit(uint64_t bytes) {
  size_limit_ = bytes;
  pop3_.SetSizeLimit(bytes);
}

bool Pop3Retrieval::Retrieve(std::vector<SpooledMail>* pending) {
  intake_->Begin(pending);
  Prepare();
  const bool connected = pop3_.Connect(host_, port_, mailbox_, password_);
  if (shared_id_messages_ > 0) {
    reports_->Reportf(kSessionIdsNotUsable, shared_id_messages_, mailbox_.c_str(),
                      "other messages share");
  }
  if (long_id_messages_ > 0) {
    const std::string why = "are longer than " + std::to_string(MailSpool::kLongestKey) + " bytes";
    reports_->Reportf(kSessionIdsNotUsable, long_id_messages_, mailbox_.c_str(), why.c_str());
  }
  intake_->Finish(pending);
  return connected;
}

void Pop3Retrieval::Prepare() {
  dele_refused_before_.swap(dele_refused_now_);
  dele_refused_now_.clear();
  listed_numbers_.clear();
  listed_ids_.clear();
  shared_ids_.clear();
  deleted_keys_.clear();
  shared_id_messages_ = 0;
  long_id_messages_ = 0;
}

Pop3Disposition Pop3Retrieval::Announce(const std::string& uid, uint64_t size) {
  intake_->Offered();
  oversized_ = false;
  current_key_ = intake_->HasListing() ? uid : std::string();
  current_digest_ = 14695981039346656037u;  // the FNV-1a offset basis
  // An id that the listing gives other messages too, or that is too long to keep, names no one
  // message: the message is taken as if the server had no ids, so that it can never be
  // mistaken for one answered before. The cost is a second answer should its DELE not commit.
  if (!current_key_.empty() && shared_ids_.count(current_key_) != 0) {
    ++shared_id_messages_;
    current_key_.clear();
  } else if (current_key_.size() > MailSpool::kLongestKey) {
    ++long_id_messages_;
    current_key_.clear();
  }
  // Spooled (and maybe answered) in an earlier poll, and its deletion was refused or never
  // committed: the server offers the very same message again.
  if (intake_->Known(current_key_)) {
    reports_->Reportf(kSessionDeletedUnprocessed, current_key_.c_str(), mailbox_.c_str());
    return Pop3Disposition::kDeleteOnly;
  }
  if (size > size_limit_) {
    oversized_ = true;
    oversized_size_ = size;
    oversized_head_.clear();
    head_line_open_ = false;
    return Pop3Disposition::kTooLarge;
  }
  return intake_->BeginMail(current_key_) ? Pop3Disposition::kRetrieve : Pop3Disposition::kKeep;
}

bool Pop3Retrieval::Retrieved() {
  if (!oversized_) return intake_->EndMail(current_key_);
  MessageLines head;
  head.swap(oversized_head_);
  oversized_ = false;
  if (!processing_->AnswerOversized(&head, oversized_size_, size_limit_)) return false;
  intake_->TakenWithoutSpool(current_key_);
  return true;
}

void Pop3Retrieval::AddToDigest(std::string_view bytes, bool line_ends) {
  uint64_t digest = current_digest_;
  for (char c : bytes) digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211u;
  current_digest_ = line_ends ? (digest ^ '\n') * 1099511628211u : digest;
}

void Pop3Retrieval::KeepHeadPiece(std::string_view bytes, bool line_ends) {
  if (!head_line_open_) oversized_head_.emplace_back();
  std::string& line = oversized_head_.back();
  line.append(bytes.substr(0, kMaxReplyLineBytes - std::min(line.size(), kMaxReplyLineBytes)));
  head_line_open_ = !line_ends;
}

bool Pop3Retrieval::ReportRefusedDele() {
  const std::string key =
      !current_key_.empty() ? current_key_ : "#" + std::to_string(current_digest_);
  dele_refused_now_.insert(key);
  return dele_refused_before_.count(key) == 0;
}

}  // namespace envoy
