#include "session/MailboxSession.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "net/HostLookup.h"
#include "platform/LogEvent.h"

namespace envoy {

MailboxSession::MailboxSession(const ServiceMapEntry& entry, std::string spool_directory,
                               PipelineServices services)
    : PopServerHost(entry.PopServerHost),
      PopServerPort(entry.PopServerPort),
      MailboxName(entry.MailboxName),
      Password(entry.ClearPassword),
      LoggingEnabled(entry.LoggingEnabled),
      pipeline_(entry, std::move(services)),
      spool_(std::move(spool_directory)) {
  pop3_.SetStopSignal(&stop_signal_);
  pop3_.SetSizeLimit(max_request_size_);
  pipeline_.SetStopSignal(&stop_signal_);
  Pop3Hooks hooks;
  hooks.message_announced = [this](int32_t, const std::string&, uint64_t size) {
    return Announced(size);
  };
  hooks.message_line = [this](std::string_view line) {
    incoming_.emplace_back(line);
    return true;
  };
  hooks.message_retrieved = [this](int32_t) {
    if (incoming_size_ > max_request_size_) return AnswerOversized();
    MessageLines message;
    message.swap(incoming_);
    if (!SpoolRetrieved(message)) return false;
    retrieved_.push_back(std::move(message));
    return true;
  };
  // A stop before QUIT withholds it: the server keeps every mail, the spool drops its copies.
  hooks.before_quit = [this] { return !StopRequested() && CommitSpool(); };
  pop3_.SetHooks(std::move(hooks));
}

MailboxSession::~MailboxSession() {
  Abandon();
  if (thread_.joinable()) thread_.join();
  pipeline_.log().Close();
}

void MailboxSession::SetMaxRequestSize(uint64_t bytes) {
  max_request_size_ = bytes;
  pop3_.SetSizeLimit(bytes);
}

Pop3Disposition MailboxSession::Announced(uint64_t size) {
  incoming_.clear();
  incoming_size_ = size;
  return size > max_request_size_ ? Pop3Disposition::kTooLarge : Pop3Disposition::kRetrieve;
}

bool MailboxSession::AnswerOversized() {
  MessageLines head;
  head.swap(incoming_);
  if (LoggingEnabled) pipeline_.log().Open();
  pipeline_.ProcessOversized(&head, incoming_size_, max_request_size_);
  if (LoggingEnabled) pipeline_.log().Close();
  // Answered (or not answerable): delete it. Cut short by a stop: the server keeps it.
  return !pipeline_.abandoned();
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
  FinishSpool(connected);
  if (StopRequested()) return false;  // abandoned: the server keeps what QUIT did not commit
  if (commit_failed_) {
    LogEvent(kSessionSpoolCommitFailed, MailboxName.c_str(), spool_error_.c_str());
    return false;
  }
  if (!connected) {
    LogEvent(kSessionPopFailed, MailboxName.c_str(), ServerHostName(PopServerHost).c_str());
    return false;
  }
  return true;
}

void MailboxSession::PrepareSpool() {
  if (!spool_taken_up_) {
    TakeUpSpool();
  } else {
    RecreateMissingSpool();
  }
  polled_.clear();
  retrieved_.clear();
  incoming_.clear();
  spool_failures_ = 0;
  quit_sent_ = false;
  commit_failed_ = false;
}

bool MailboxSession::SpoolRetrieved(const MessageLines& message) {
  uint64_t id = 0;
  std::string error;
  if (spool_taken_up_ && spool_.Write(message, &id, &error)) {
    polled_.push_back(id);
    return true;
  }
  if (spool_failures_++ == 0) spool_error_ = spool_taken_up_ ? error : "not set up";
  return false;
}

bool MailboxSession::CommitSpool() {
  std::string error;
  if (spool_.HasUncommitted() && !spool_.Commit(&error)) {
    commit_failed_ = true;
    spool_error_ = error;
    return false;
  }
  quit_sent_ = true;
  return true;
}

void MailboxSession::FinishSpool(bool connected) {
  if (spool_failures_ > 0) {
    LogEvent(kSessionSpoolWriteFailed, spool_failures_,
             spool_failures_ + static_cast<int>(polled_.size()), MailboxName.c_str(),
             spool_error_.c_str());
  }
  if (!quit_sent_) {
    // The server never got QUIT, so it keeps every mail of this conversation.
    spool_.Abandon();
  } else {
    // After a failed connection the client's copies go with the next Connect: read the files.
    for (size_t i = 0; i < polled_.size(); ++i) {
      pending_.push_back(PendingMail{polled_[i], connected ? &retrieved_[i] : nullptr});
    }
  }
}

// What an earlier run left in the spool is processed first.
void MailboxSession::TakeUpSpool() {
  std::vector<uint64_t> ids;
  std::vector<std::string> discarded;
  std::string error;
  if (!spool_.Recover(&ids, &discarded, &error)) {
    LogEvent(kSessionSpoolUnusable, MailboxName.c_str(), error.c_str());
    return;
  }
  for (const std::string& path : discarded) {
    LogEvent(kSessionSpoolDiscarded, path.c_str(), MailboxName.c_str());
  }
  for (uint64_t id : ids) pending_.push_back(PendingMail{id, nullptr});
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

bool MailboxSession::ProcessPending(const PendingMail& mail) {
  std::string error;
  MessageLines message;
  if (mail.retrieved != nullptr) {
    // Taken over: nothing else reads this poll's copy once its mail is processed.
    message = std::move(*mail.retrieved);
  } else if (!spool_.Read(mail.id, &message, &error)) {
    std::string aside;
    std::string aside_error;
    if (spool_.SetAside(mail.id, &aside, &aside_error)) {
      LogEvent(kSessionSpoolUnreadable, MailboxName.c_str(), error.c_str(), aside.c_str());
    } else {
      LogEvent(kSessionSpoolUnreadableKept, MailboxName.c_str(), error.c_str(),
               aside_error.c_str());
    }
    return true;
  }
  pipeline_.ProcessMessage(&message);
  if (pipeline_.abandoned()) return false;  // no reply, no record: it stays spooled
  if (!spool_.Remove(mail.id, &error)) {
    LogEvent(kSessionSpoolRemoveFailed, MailboxName.c_str(), error.c_str());
  }
  return true;
}

void MailboxSession::ProcessMailbox() {
  if (LoggingEnabled) pipeline_.log().Open();
  size_t done = 0;
  while (done < pending_.size() && !StopRequested()) {
    if (!ProcessPending(pending_[done])) break;
    ++done;
  }
  // What is left stays in the spool: for the next poll of this run, or for the next start.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(done));
  for (PendingMail& mail : pending_) mail.retrieved = nullptr;
  if (LoggingEnabled) pipeline_.log().Close();
}

}  // namespace envoy
