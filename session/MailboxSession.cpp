#include "session/MailboxSession.h"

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
  Pop3Hooks hooks;
  hooks.message_announced = [this](int32_t, const std::string&, uint64_t) {
    incoming_.clear();
    return Pop3Disposition::kRetrieve;
  };
  hooks.message_line = [this](std::string_view line) {
    incoming_.emplace_back(line);
    return true;
  };
  hooks.message_retrieved = [this](int32_t) {
    MessageLines message;
    message.swap(incoming_);
    if (!SpoolRetrieved(message)) return false;
    retrieved_.push_back(std::move(message));
    return true;
  };
  hooks.before_quit = [this] { return CommitSpool(); };
  pop3_.SetHooks(std::move(hooks));
}

MailboxSession::~MailboxSession() {
  if (thread_.joinable()) thread_.join();
  pipeline_.log().Close();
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

bool MailboxSession::Poll() {
  if (IsBusy() || pop3_.IsConnected()) {
    LogEvent(kSessionBusy, MailboxName.c_str(), ServerHostName(PopServerHost).c_str());
    return true;
  }
  if (!spool_taken_up_) TakeUpSpool();
  polled_.clear();
  retrieved_.clear();
  incoming_.clear();
  spool_failures_ = 0;
  quit_sent_ = false;
  commit_failed_ = false;
  const bool connected = pop3_.Connect(PopServerHost, PopServerPort, MailboxName, Password);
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
  if (commit_failed_) {
    LogEvent(kSessionSpoolCommitFailed, MailboxName.c_str(), spool_error_.c_str());
    return false;
  }
  if (!connected) {
    LogEvent(kSessionPopFailed, MailboxName.c_str(), ServerHostName(PopServerHost).c_str());
    return false;
  }
  // The previous run has cleared the flag, so its thread has ended or is about to.
  if (thread_.joinable()) thread_.join();
  busy_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread(&MailboxSession::ProcessMailbox, this);
  } catch (const std::system_error&) {
    busy_.store(false, std::memory_order_release);
    for (PendingMail& mail : pending_) mail.retrieved = nullptr;
    LogEvent(kSessionThreadFailed, MailboxName.c_str(), ServerHostName(PopServerHost).c_str());
    return false;
  }
  return true;
}

void MailboxSession::ProcessPending(const PendingMail& mail) {
  std::string error;
  MessageLines message;
  if (mail.retrieved != nullptr) {
    // A copy: the pipeline unfolds header lines in place.
    message = *mail.retrieved;
  } else if (!spool_.Read(mail.id, &message, &error)) {
    std::string aside;
    std::string aside_error;
    if (spool_.SetAside(mail.id, &aside, &aside_error)) {
      LogEvent(kSessionSpoolUnreadable, MailboxName.c_str(), error.c_str(), aside.c_str());
    } else {
      LogEvent(kSessionSpoolUnreadableKept, MailboxName.c_str(), error.c_str(),
               aside_error.c_str());
    }
    return;
  }
  pipeline_.ProcessMessage(&message);
  if (!spool_.Remove(mail.id, &error)) {
    LogEvent(kSessionSpoolRemoveFailed, MailboxName.c_str(), error.c_str());
  }
}

void MailboxSession::ProcessMailbox() {
  if (LoggingEnabled) pipeline_.log().Open();
  for (const PendingMail& mail : pending_) {
    if (stop_.load(std::memory_order_acquire)) break;  // the rest stays in the spool
    ProcessPending(mail);
  }
  pending_.clear();
  if (LoggingEnabled) pipeline_.log().Close();
  busy_.store(false, std::memory_order_release);
}

}  // namespace envoy
