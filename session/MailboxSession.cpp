#include "session/MailboxSession.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "net/HostLookup.h"
#include "platform/LogEvent.h"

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

// "5 days" when the time is whole days, else "N seconds".
std::string Duration(uint32_t seconds) {
  constexpr uint32_t kDay = 24 * 3600;
  if (seconds % kDay == 0) {
    return std::to_string(seconds / kDay) + (seconds == kDay ? " day" : " days");
  }
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// A queued reply as the pipeline sends and records it (its texts are moved out of *queued).
ComposedReply ReplyOf(QueuedReply* queued) {
  ComposedReply reply;
  reply.has_reply = true;
  reply.recipient = std::move(queued->recipient);
  reply.sender = std::move(queued->sender);
  reply.message = std::move(queued->message);
  reply.summaryLine = std::move(queued->summary);
  reply.request = std::move(queued->request);
  reply.response = std::move(queued->response);
  return reply;
}

}  // namespace

MailboxSession::MailboxSession(const ServiceMapEntry& entry, std::string spool_directory,
                               PipelineServices services, SessionOptions options)
    : PopServerHost(entry.PopServerHost),
      PopServerPort(entry.PopServerPort),
      MailboxName(entry.MailboxName),
      Password(entry.ClearPassword),
      LoggingEnabled(entry.LoggingEnabled),
      retry_(options.retry),
      clock_(services.clock ? services.clock : &SystemClock()),
      pipeline_(entry, WithFileSystem(std::move(services), options)),
      spool_(spool_directory, FileSystemOf(options)),
      ledger_(spool_directory, FileSystemOf(options)),
      queue_(spool_directory, FileSystemOf(options)) {
  pop3_.SetStopSignal(&stop_signal_);
  pop3_.SetSizeLimit(max_request_size_);
  pop3_.SetSignIn(options.mailbox_sign_in);
  pipeline_.SetStopSignal(&stop_signal_);
  Pop3Hooks hooks;
  hooks.listing = [this](const std::vector<std::pair<int32_t, std::string>>& ids) {
    has_listing_ = true;
    for (const auto& [number, uid] : ids) {
      if (!listed_.insert(uid).second) shared_ids_.insert(uid);
      listed_numbers_[number] = uid;
    }
  };
  hooks.message_announced = [this](int32_t, const std::string& uid, uint64_t size) {
    return Announce(uid, size);
  };
  hooks.message_line = [this](std::string_view line) {
    if (!has_listing_) AddToDigest(line);
    if (!oversized_) return SpoolLine(line);
    oversized_head_.emplace_back(line);
    return true;
  };
  hooks.message_retrieved = [this](int32_t) { return oversized_ ? AnswerOversized() : SpoolEnd(); };
  hooks.report_refused_dele = [this](int32_t) { return ReportRefusedDele(); };
  hooks.message_deleted = [this](int32_t number, bool deleted) {
    auto listed = listed_numbers_.find(number);
    if (deleted && listed != listed_numbers_.end()) deleted_keys_.push_back(listed->second);
  };
  hooks.quit_accepted = [this] { SettleLedger(); };
  // A stop before QUIT withholds it: the server keeps every mail, the spool drops its copies.
  hooks.before_quit = [this] { return !StopRequested() && CommitSpool(); };
  pop3_.SetHooks(std::move(hooks));
}

MailboxSession::~MailboxSession() {
  Abandon();
  if (thread_.joinable()) thread_.join();
  pipeline_.log().Close();
}

void MailboxSession::RequestStop() {
  stop_.store(true);
  // A POP3 conversation is abandoned at once; a request being processed is finished. The
  // session's thread sets the phase before it looks at the stop request, so one of the two
  // sides always sees the other.
  if (phase_.load() == Phase::kRetrieving) stop_signal_.Raise();
}

void MailboxSession::Abandon() {
  stop_.store(true);
  stop_signal_.Raise();
}

bool MailboxSession::Poll() {
  if (IsBusy()) {
    LogEvent(kSessionBusy, MailboxName.c_str(), ServerHostName(PopServerHost).c_str());
    return true;
  }
  // The previous poll has cleared the flag, so its thread has ended or is about to.
  if (thread_.joinable()) thread_.join();
  busy_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread(&MailboxSession::RunPoll, this);
  } catch (const std::system_error&) {
    busy_.store(false, std::memory_order_release);
    LogEvent(kSessionThreadFailed, MailboxName.c_str(), ServerHostName(PopServerHost).c_str());
    return false;
  }
  return true;
}

void MailboxSession::RunPoll() {
  phase_.store(Phase::kRetrieving);
  if (!StopRequested() && Retrieve()) {
    phase_.store(Phase::kProcessing);
    ProcessMailbox();
  }
  phase_.store(Phase::kIdle);
  busy_.store(false, std::memory_order_release);
}

bool MailboxSession::Retrieve() {
  PrepareSpool();
  const bool connected = pop3_.Connect(PopServerHost, PopServerPort, MailboxName, Password);
  FinishSpool();
  if (StopRequested()) return false;  // abandoned: the server keeps what QUIT did not commit
  if (commit_failed_) {
    // Reported when the spool starts failing, not at every poll while it does.
    if (!spool_short_) LogEvent(kSessionSpoolCommitFailed, MailboxName.c_str(), spool_error_.c_str());
    spool_short_ = true;
    return false;
  }
  if (!connected) {
    LogEvent(kSessionPopFailed, MailboxName.c_str(), ServerHostName(PopServerHost).c_str());
    return false;
  }
  return true;
}

int64_t MailboxSession::Now() const { return clock_->Now(); }

void MailboxSession::PrepareSpool() {
  if (!spool_taken_up_) {
    TakeUpSpool();
  } else {
    RecreateMissingSpool();
  }
  polled_.clear();
  polled_keys_.clear();
  dele_refused_before_.swap(dele_refused_now_);
  dele_refused_now_.clear();
  listed_.clear();
  has_listing_ = false;
  listed_numbers_.clear();
  shared_ids_.clear();
  deleted_keys_.clear();
  shared_id_messages_ = 0;
  long_id_messages_ = 0;
  announced_ = 0;
  spool_failures_ = 0;
  quit_sent_ = false;
  commit_failed_ = false;
}

void MailboxSession::SpoolFailed(const std::string& error) {
  if (spool_failures_++ == 0) spool_error_ = error;
}

void MailboxSession::SetMaxRequestSize(uint64_t bytes) {
  max_request_size_ = bytes;
  pop3_.SetSizeLimit(bytes);
}

Pop3Disposition MailboxSession::Announce(const std::string& uid, uint64_t size) {
  ++announced_;
  oversized_ = false;
  current_key_ = has_listing_ ? uid : std::string();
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
  if (!current_key_.empty() && ledger_usable_ && ledger_.Contains(current_key_)) {
    LogEvent(kSessionDeletedUnprocessed, current_key_.c_str(), MailboxName.c_str());
    return Pop3Disposition::kDeleteOnly;
  }
  if (size > max_request_size_) {
    oversized_ = true;
    oversized_size_ = size;
    oversized_head_.clear();
    return Pop3Disposition::kTooLarge;
  }
  std::string error;
  if (!spool_taken_up_) {
    SpoolFailed("not set up");
    return Pop3Disposition::kKeep;
  }
  if (!spool_.BeginMail(current_key_, &error)) {
    SpoolFailed(error);
    return Pop3Disposition::kKeep;
  }
  return Pop3Disposition::kRetrieve;
}

bool MailboxSession::AnswerOversized() {
  MessageLines head;
  head.swap(oversized_head_);
  oversized_ = false;
  ComposedReply reply;
  pipeline_.ComposeOversized(&head, oversized_size_, max_request_size_, &reply);
  if (LoggingEnabled) pipeline_.log().Open();
  const bool delivered = Deliver(reply, nullptr);
  if (LoggingEnabled) pipeline_.log().Close();
  // Answered, queued or not answerable: delete it. Cut short by a stop: the server keeps it.
  if (!delivered) return false;
  if (!current_key_.empty()) polled_keys_.push_back(current_key_);
  return true;
}

void MailboxSession::AddToDigest(std::string_view line) {
  uint64_t digest = current_digest_;
  for (char c : line) digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211u;
  current_digest_ = (digest ^ '\n') * 1099511628211u;
}

bool MailboxSession::ReportRefusedDele() {
  const std::string key =
      !current_key_.empty() ? current_key_ : "#" + std::to_string(current_digest_);
  dele_refused_now_.insert(key);
  return dele_refused_before_.count(key) == 0;
}

bool MailboxSession::SpoolLine(std::string_view line) {
  std::string error;
  if (spool_.AppendLine(line, &error)) return true;
  SpoolFailed(error);
  return false;
}

bool MailboxSession::SpoolEnd() {
  std::string error;
  SpooledMail mail;
  if (!spool_.EndMail(&mail, &error)) {
    SpoolFailed(error);
    return false;
  }
  polled_.push_back(mail);
  if (!current_key_.empty()) polled_keys_.push_back(current_key_);
  return true;
}

bool MailboxSession::CommitSpool() {
  std::string error;
  // Also when nothing was ended: a journal whose first mail failed is removed, and the next
  // poll may spool again.
  if (!spool_.Commit(&error)) {
    commit_failed_ = true;
    spool_error_ = error;
    return false;
  }
  quit_sent_ = true;
  // The server lists what it still holds (or holds nothing): keep only those ids. The ledger is
  // saved when the conversation is over (FinishSpool); the keys are in the journal as well, so
  // a crash before that loses none of them.
  if ((has_listing_ || announced_ == 0) && ledger_usable_) {
    for (const std::string& key : polled_keys_) ledger_.Add(key);
    ledger_.KeepOnly(listed_);
  }
  return true;
}

void MailboxSession::SettleLedger() {
  if (!ledger_usable_) return;
  // The server has deleted these for good: an id it gives a message from now on names new mail.
  for (const std::string& key : deleted_keys_) ledger_.Remove(key);
  ledger_.SetSettled(spool_.LastPoll());
}

void MailboxSession::FinishSpool() {
  if (shared_id_messages_ > 0) {
    LogEvent(kSessionIdsNotUsable, shared_id_messages_, MailboxName.c_str(),
             "other messages share");
  }
  if (long_id_messages_ > 0) {
    const std::string why = "are longer than " + std::to_string(MailSpool::kLongestKey) + " bytes";
    LogEvent(kSessionIdsNotUsable, long_id_messages_, MailboxName.c_str(), why.c_str());
  }
  // A spool that cannot take mail (a full disk, most often) is reported when it starts and when
  // it ends, not at every poll: meanwhile the mail waits on the server.
  if (spool_failures_ > 0 && !spool_short_) {
    spool_short_ = true;
    LogEvent(kSessionSpoolWriteFailed, spool_failures_,
             spool_failures_ + static_cast<int>(polled_.size()), MailboxName.c_str(),
             spool_error_.c_str());
  } else if (spool_failures_ == 0 && spool_short_ && !polled_.empty() && quit_sent_) {
    spool_short_ = false;
    LogEvent(kSessionSpoolUsableAgain, MailboxName.c_str());
  }
  if (ledger_usable_ && ledger_.changed()) SaveLedger();
  if (!quit_sent_) {
    // The server never got QUIT, so it keeps every mail of this conversation.
    spool_.Abandon();
  } else {
    pending_.insert(pending_.end(), polled_.begin(), polled_.end());
  }
}

void MailboxSession::LoadLedger() {
  std::string error;
  ledger_usable_ = ledger_.Load(&error);
  if (ledger_usable_) return;
  if (!ledger_.changed()) {
    LogEvent(kSessionLedgerFailed, MailboxName.c_str(), error.c_str());
    return;
  }
  // Damaged: what reads back is kept, and the file is written anew at once.
  LogEvent(kSessionLedgerRepaired, MailboxName.c_str(), error.c_str());
  ledger_usable_ = true;
  SaveLedger();
}

void MailboxSession::SaveLedger() {
  std::string error;
  if (ledger_.Save(&error)) {
    ledger_failing_ = false;
  } else if (!ledger_failing_) {
    // Reported when saving starts to fail, not at every poll while it does.
    ledger_failing_ = true;
    LogEvent(kSessionLedgerFailed, MailboxName.c_str(), error.c_str());
  }
}

// What an earlier run left in the spool is processed first.
void MailboxSession::TakeUpSpool() {
  std::vector<SpooledMail> pending;
  std::vector<std::string> keys;
  std::vector<std::string> discarded;
  std::vector<SpoolDamage> damage;
  std::string error;
  // The ledger first: it says which journals' ids it holds already.
  if (!spool_.file_system()->MakeDirectories(spool_.directory(), 0700, &error)) {
    LogEvent(kSessionSpoolUnusable, MailboxName.c_str(), error.c_str());
    return;
  }
  LoadLedger();
  if (!spool_.Recover(&pending, &keys, &discarded, &damage, &error,
                      ledger_usable_ ? ledger_.settled() : 0)) {
    LogEvent(kSessionSpoolUnusable, MailboxName.c_str(), error.c_str());
    return;
  }
  for (const std::string& path : discarded) {
    LogEvent(kSessionSpoolDiscarded, path.c_str(), MailboxName.c_str());
  }
  for (const SpoolDamage& found : damage) {
    if (!found.aside.empty()) {
      LogEvent(kSessionSpoolUnreadable, MailboxName.c_str(), found.what.c_str(),
               found.aside.c_str());
    } else {
      LogEvent(kSessionSpoolUnreadableKept, MailboxName.c_str(), found.what.c_str(),
               found.error.empty() ? "nothing is left of it" : found.error.c_str());
    }
  }
  if (ledger_usable_) {
    bool added = false;
    for (const std::string& key : keys) added = ledger_.Add(key) || added;
    if (added) SaveLedger();
  }
  if (!queue_.Recover(&error)) {
    LogEvent(kSessionSpoolUnusable, MailboxName.c_str(), error.c_str());
    return;
  }
  pending_.insert(pending_.end(), pending.begin(), pending.end());
  spool_taken_up_ = true;
}

// A directory removed under the running session is made again; what it held is gone with it.
void MailboxSession::RecreateMissingSpool() {
  struct stat st;
  if (stat(spool_.directory().c_str(), &st) == 0 || errno != ENOENT) return;
  pending_.clear();
  spool_taken_up_ = false;
  TakeUpSpool();
  if (spool_taken_up_) {
    LogEvent(kSessionSpoolRecreated, spool_.directory().c_str(), MailboxName.c_str());
  }
}

void MailboxSession::MarkOrReport(SpooledMail* mail, char state) {
  std::string error;
  if (!spool_.Mark(mail, state, &error)) {
    LogEvent(kSessionSpoolMarkFailed, MailboxName.c_str(), error.c_str());
  }
}

uint32_t MailboxSession::Backoff(uint64_t attempts) const {
  uint64_t wait = std::max<uint32_t>(retry_.first_backoff, 1);
  for (uint64_t i = 1; i < attempts && wait < retry_.max_backoff; ++i) wait *= 2;
  return static_cast<uint32_t>(std::min<uint64_t>(wait, std::max<uint32_t>(retry_.max_backoff, 1)));
}

bool MailboxSession::Queue(const ComposedReply& reply, MailOutcome outcome, int64_t now,
                           std::string* err) {
  QueuedReply queued;
  if (outcome != MailOutcome::kDelivered) {
    // Tried once already.
    queued.first_attempt = now;
    queued.attempts = 1;
    queued.next_attempt = now + Backoff(1);
    queued.outcome = outcome == MailOutcome::kConnectFailed ? 'c' : 't';
  }
  queued.recipient = reply.recipient;
  queued.sender = reply.sender;
  queued.summary = reply.summaryLine;
  queued.request = reply.request;
  queued.response = reply.response;
  queued.message = reply.message;
  return queue_.Push(&queued, err);
}

bool MailboxSession::Deliver(const ComposedReply& reply, SpooledMail* mail,
                             MailOutcome* not_queued) {
  if (!reply.has_reply) {
    pipeline_.WriteRecord(reply, MailOutcome::kPermanent);
    if (mail) MarkOrReport(mail, MailSpool::kDone);
    return true;
  }
  const std::string key = OutboundQueue::RecipientKey(reply.recipient);
  // Queues the reply with the outcome of its attempt; when even that fails, the request is
  // kept (by the caller) and nothing is recorded.
  auto queue = [&](MailOutcome outcome) {
    std::string error;
    if (Queue(reply, outcome, Now(), &error)) {
      if (mail) MarkOrReport(mail, MailSpool::kQueued);
      return true;
    }
    if (mail != nullptr || not_queued == nullptr) {
      LogEvent(kSessionReplyNotQueued, MailboxName.c_str(), reply.recipient.c_str(), error.c_str());
    } else {
      LogEvent(kSessionReplyNotQueuedSetAside, MailboxName.c_str(), reply.recipient.c_str(),
               error.c_str());
    }
    if (not_queued) {
      *not_queued = outcome == MailOutcome::kDelivered ? MailOutcome::kTemporary : outcome;
    }
    return false;
  };
  if (retry_.give_up > 0) {
    // Behind a queued reply to its recipient, a new one waits its turn. After a failure of the
    // conversation in this run, or of the last reply to its recipient, it is not tried either:
    // it meets that failure, which counts as its first attempt.
    MailOutcome met = outgoing_failure_;
    auto held = outgoing_held_.find(key);
    if (held != outgoing_held_.end() && held->second != MailOutcome::kDelivered) {
      met = held->second;
    }
    if (met != MailOutcome::kDelivered || queue_.Holds(key)) return queue(met);
  }
  bool abandoned = false;
  // The answered mark goes in the moment the server has taken the reply, before its QUIT: a
  // restart must not send this reply again.
  bool marked = false;
  auto mark_answered = [this, mail, &marked] {
    if (mail) MarkOrReport(mail, MailSpool::kAnswered);
    marked = true;
  };
  const MailOutcome outcome = pipeline_.Send(reply, &abandoned, mark_answered);
  if (outcome != MailOutcome::kDelivered && abandoned) return false;
  if (outcome == MailOutcome::kDelivered) {
    if (!marked) mark_answered();
  } else if (outcome != MailOutcome::kPermanent) {
    if (outcome == MailOutcome::kTemporary && pipeline_.LastRefusalWasForMessage()) {
      outgoing_held_[key] = outcome;
    } else {
      outgoing_failure_ = outcome;
    }
    if (retry_.give_up > 0) return queue(outcome);
  }
  pipeline_.WriteRecord(reply, outcome);
  if (mail) MarkOrReport(mail, MailSpool::kDone);
  return true;
}

void MailboxSession::SetAsideDamaged(uint64_t number, const QueuedReply& read,
                                     const std::string& why) {
  std::string aside;
  std::string error;
  if (!queue_.SetAside(number, &aside, &error)) {
    // Recorded once it is moved aside, at a later start.
    LogEvent(kSessionQueueUnreadableKept, MailboxName.c_str(), why.c_str(), error.c_str());
    return;
  }
  LogEvent(kSessionQueueUnreadable, MailboxName.c_str(), why.c_str(), aside.c_str());
  pipeline_.log().WriteRecord(read.summary + kSessionReplyDamagedSummary, read.request,
                              read.response);
}

void MailboxSession::RetryLater(uint64_t number, const QueuedReply& queued, MailOutcome outcome,
                                int64_t now, const ComposedReply* loaded) {
  std::string error;
  const int64_t first = queued.first_attempt ? queued.first_attempt : now;
  if (now - first >= static_cast<int64_t>(retry_.give_up)) {
    ComposedReply reply;
    if (loaded == nullptr) {
      QueuedReply whole;
      if (!queue_.Load(number, &whole, &error)) {
        SetAsideDamaged(number, whole, error);
        return;
      }
      reply = ReplyOf(&whole);
      loaded = &reply;
    }
    LogEvent(kSessionReplyGivenUp, MailboxName.c_str(), queued.recipient.c_str(),
             Duration(retry_.give_up).c_str());
    // The reply file goes first: a crash between the two loses the record, never repeats the
    // reply.
    if (!queue_.Remove(number, &error)) {
      LogEvent(kSessionSpoolMarkFailed, MailboxName.c_str(), error.c_str());
    }
    pipeline_.WriteRecord(*loaded, outcome);
    return;
  }
  QueuedReply update;
  update.first_attempt = first;
  update.attempts = queued.attempts + 1;
  update.next_attempt = now + Backoff(update.attempts);
  update.outcome = outcome == MailOutcome::kConnectFailed ? 'c' : 't';
  if (!queue_.Update(number, update, &error)) {
    LogEvent(kSessionSpoolMarkFailed, MailboxName.c_str(), error.c_str());
  }
}

void MailboxSession::DrainQueue() {
  outgoing_failure_ = MailOutcome::kDelivered;
  outgoing_held_.clear();
  // Oldest first; a reply pushed meanwhile is not among them (none is: the sending thread
  // starts after this).
  for (uint64_t number : queue_.Numbers()) {
    if (stop_.load(std::memory_order_acquire)) return;
    const QueuedReply* entry = queue_.Find(number);
    if (entry == nullptr) continue;
    const QueuedReply queued = *entry;  // the first line and the recipient only
    if (queued.damaged) {
      SetAsideDamaged(number, queued, queued.damage);
      continue;
    }
    const std::string key = OutboundQueue::RecipientKey(queued.recipient);
    const int64_t now = Now();
    // A second of slack: the poll that is due then may tick a little early.
    const bool due = queued.next_attempt <= now + 1;
    auto held = outgoing_held_.find(key);
    if (held != outgoing_held_.end()) {
      // An older reply to the same recipient waits: so does this one. When that one failed
      // now, this one met the same refusal.
      if (held->second != MailOutcome::kDelivered && due) {
        RetryLater(number, queued, held->second, now, nullptr);
      }
      continue;
    }
    if (outgoing_failure_ != MailOutcome::kDelivered) {
      // The conversation failed for an earlier reply of this run: every due reply met it.
      if (due) RetryLater(number, queued, outgoing_failure_, now, nullptr);
      outgoing_held_.emplace(key, due ? outgoing_failure_ : MailOutcome::kDelivered);
      continue;
    }
    if (!due) {
      outgoing_held_.emplace(key, MailOutcome::kDelivered);
      continue;
    }
    QueuedReply whole;
    std::string error;
    if (!queue_.Load(number, &whole, &error)) {
      SetAsideDamaged(number, whole, error);
      continue;
    }
    const ComposedReply reply = ReplyOf(&whole);
    bool abandoned = false;
    // A delivered reply leaves the queue the moment the server has taken it, before its QUIT.
    bool removed = false;
    auto remove_delivered = [this, number, &removed] {
      std::string remove_error;
      if (!queue_.Remove(number, &remove_error)) {
        LogEvent(kSessionSpoolMarkFailed, MailboxName.c_str(), remove_error.c_str());
      }
      removed = true;
    };
    const MailOutcome outcome = pipeline_.Send(reply, &abandoned, remove_delivered);
    if (outcome != MailOutcome::kDelivered && abandoned) return;  // stays queued
    if (outcome == MailOutcome::kDelivered || outcome == MailOutcome::kPermanent) {
      // The reply file goes first: a crash between the two loses the record, never repeats
      // the reply.
      if (!removed && !queue_.Remove(number, &error)) {
        LogEvent(kSessionSpoolMarkFailed, MailboxName.c_str(), error.c_str());
      }
      pipeline_.WriteRecord(reply, outcome);
      continue;
    }
    if (outcome == MailOutcome::kTemporary && pipeline_.LastRefusalWasForMessage()) {
      outgoing_held_.emplace(key, outcome);
    } else {
      // No conversation to be had: the rest of the queue waits for the next run.
      outgoing_failure_ = outcome;
    }
    RetryLater(number, queued, outcome, now, &reply);
  }
}

bool MailboxSession::ProcessPending(SpooledMail* mail) {
  std::string error;
  MessageLines message;
  if (mail->state == MailSpool::kInHandAgain) {
    // Processing it was under way at two crashes: it is not processed a third time.
    const bool read = spool_.Read(*mail, &message, &error);
    std::string aside;
    if (!spool_.SetAside(mail, &aside, &error)) {
      // Still in the journal, in hand again: set aside at a later poll, never dropped.
      LogEvent(kSessionSetAsideFailed, MailboxName.c_str(), error.c_str());
      kept_for_later_.push_back(*mail);
      return true;
    }
    LogEvent(kSessionSetAside, MailboxName.c_str(), aside.c_str());
    if (!read) return true;
    Outgoing out;
    pipeline_.ComposeRefusal(&message, kSummarySetAside, kErrorSetAside, &out.reply);
    Hand(std::move(out));
    return true;
  }
  const char before = mail->state;
  MarkOrReport(mail, before == MailSpool::kInHand ? MailSpool::kInHandAgain : MailSpool::kInHand);
  if (!spool_.Read(*mail, &message, &error)) {
    if (!error.starts_with(kSpoolNotAsWritten)) {
      // The disk failed, not the record: it is read again at the next poll.
      MarkOrReport(mail, before);
      LogEvent(kSessionSpoolReadFailed, MailboxName.c_str(), error.c_str());
      kept_for_later_.push_back(*mail);
      return true;
    }
    std::string aside;
    std::string aside_error;
    if (spool_.SetAside(mail, &aside, &aside_error)) {
      LogEvent(kSessionSpoolUnreadable, MailboxName.c_str(), error.c_str(), aside.c_str());
    } else {
      LogEvent(kSessionSpoolUnreadableKept, MailboxName.c_str(), error.c_str(),
               aside_error.c_str());
      MarkOrReport(mail, MailSpool::kDone);
    }
    return true;
  }
  Outgoing out;
  pipeline_.Compose(&message, &out.reply);
  message.clear();
  if (out.reply.abandoned) {
    // A stop is no crash: the request waits for the next start as it was.
    MarkOrReport(mail, before);
    return false;
  }
  out.mail = *mail;
  out.has_mail = true;
  out.before = before;
  Hand(std::move(out));
  return true;
}

void MailboxSession::Hand(Outgoing out) {
  std::unique_lock<std::mutex> lock(outgoing_mutex_);
  // One reply waits at most: memory stays at about two requests, whatever the backlog.
  outgoing_ready_.wait(lock, [this] { return !outgoing_.has_value(); });
  outgoing_ = std::move(out);
  outgoing_ready_.notify_all();
}

void MailboxSession::SendReplies() {
  bool abandoned = false;
  for (;;) {
    Outgoing out;
    {
      std::unique_lock<std::mutex> lock(outgoing_mutex_);
      outgoing_ready_.wait(lock, [this] { return outgoing_.has_value() || outgoing_done_; });
      if (!outgoing_.has_value()) return;
      out = std::move(*outgoing_);
      outgoing_.reset();
      outgoing_ready_.notify_all();
    }
    // After a reply cut short by a stop, the rest is not sent either: each waits for the next
    // start as it was.
    MailOutcome not_queued = MailOutcome::kDelivered;
    if (!abandoned && !Deliver(out.reply, out.has_mail ? &out.mail : nullptr, &not_queued)) {
      if (not_queued == MailOutcome::kDelivered) {
        abandoned = true;
      } else if (out.has_mail) {
        // Unanswered, as before this run took it in hand (no crash to count): the next poll
        // processes it again.
        MarkOrReport(&out.mail, out.before);
        outgoing_kept_.push_back(out.mail);
      } else {
        // The reply to a request set aside: nothing else will record it.
        pipeline_.WriteRecord(out.reply, not_queued);
      }
    }
    if (abandoned && out.has_mail) MarkOrReport(&out.mail, out.before);
  }
}

void MailboxSession::ProcessMailbox() {
  if (LoggingEnabled) pipeline_.log().Open();
  DrainQueue();
  // Replies go out on a thread of their own, in order, while the next request is composed.
  outgoing_done_ = false;
  std::thread sender;
  try {
    sender = std::thread(&MailboxSession::SendReplies, this);
  } catch (const std::system_error&) {
    // Without it, each reply is sent in turn below.
  }
  size_t done = 0;
  while (done < pending_.size() && !StopRequested()) {
    if (!ProcessPending(&pending_[done])) break;
    ++done;
    if (!sender.joinable()) {
      outgoing_done_ = true;
      SendReplies();
      outgoing_done_ = false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(outgoing_mutex_);
    outgoing_done_ = true;
    outgoing_ready_.notify_all();
  }
  if (sender.joinable()) sender.join();
  // What is left stays in the spool: for the next poll of this run, or for the next start.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(done));
  // Those whose reply could not be queued come first, as they were retrieved first.
  pending_.insert(pending_.begin(), outgoing_kept_.begin(), outgoing_kept_.end());
  outgoing_kept_.clear();
  pending_.insert(pending_.begin(), kept_for_later_.begin(), kept_for_later_.end());
  kept_for_later_.clear();
  outgoing_failure_ = MailOutcome::kDelivered;
  outgoing_held_.clear();
  std::string error;
  if (!spool_.SyncMarks(&error)) {
    LogEvent(kSessionSpoolMarkFailed, MailboxName.c_str(), error.c_str());
  }
  if (LoggingEnabled) pipeline_.log().Close();
}

}  // namespace envoy
