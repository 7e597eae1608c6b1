#include "session/ImapMailboxSession.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "net/HostLookup.h"
#include "platform/LogEvent.h"

namespace envoy {

ImapMailboxSession::ImapMailboxSession(const ServiceMapEntry& entry, std::string spool_directory,
                                       PipelineServices services, SessionOptions options,
                                       ImapSessionOptions imap)
    : MailboxSession(entry, std::move(spool_directory), std::move(services), options),
      imap_options_(imap),
      max_backoff_ms_(std::max<uint32_t>(options.retry.first_backoff, 1) * 1000u),
      imap_(imap.timeout_ms) {
  imap_.SetStopSignal(&stop_signal_);
  imap_.SetSizeLimit(max_request_size_);
  // The IDLE is renewed at least every PollingInterval too, so that queued replies are retried
  // at the pace of a polled mailbox.
  imap_.SetIdleRefresh(std::min(imap.idle_refresh_ms, max_backoff_ms_));
  ImapHooks hooks;
  hooks.listing = [this](const std::vector<std::string>& keys) {
    listed_.insert(keys.begin(), keys.end());
  };
  // A message the ledger knows was spooled in an earlier cycle: the server offers it again.
  // One over the request size limit is answered from its header lines, as for POP3.
  hooks.message_announced = [this](const std::string& key, uint32_t uid, uint64_t size) {
    ++announced_;
    if (ledger_usable_ && ledger_.Contains(key)) return ImapDisposition::kDeleteOnly;
    if (size > max_request_size_) {
      oversized_sizes_[uid] = size;
      return ImapDisposition::kTooLarge;
    }
    if (!spool_taken_up_) {
      SpoolFailed("not set up");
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
    std::string error;
    if (!spool_.BeginMail(key, &error)) {
      SpoolFailed(error);
      return false;
    }
    return true;
  };
  hooks.message_line = [this](std::string_view line) {
    if (!oversized_) return SpoolLine(line);
    oversized_head_.emplace_back(line);
    return true;
  };
  hooks.message_retrieved = [this](uint32_t) {
    return oversized_ ? AnswerOversized() : SpoolEnd();
  };
  // Nothing is expunged before the cycle's mail is durable in the spool; a stop withholds it.
  hooks.before_expunge = [this](const std::vector<std::string>&) {
    return !StopRequested() && CommitSpool();
  };
  hooks.after_cycle = [this] { return AfterCycle(); };
  imap_.SetHooks(std::move(hooks));
  if (imap.start_at_once) MailboxSession::Poll();
}

ImapMailboxSession::~ImapMailboxSession() {
  // The thread runs this class's code: it ends before the members go.
  Abandon();
  if (thread_.joinable()) thread_.join();
}

void ImapMailboxSession::SetMaxRequestSize(uint64_t bytes) {
  MailboxSession::SetMaxRequestSize(bytes);
  imap_.SetSizeLimit(bytes);
}

void ImapMailboxSession::PrepareCycle() {
  PrepareSpool();
  has_listing_ = true;  // every IMAP message has its key
  oversized_sizes_.clear();
}

bool ImapMailboxSession::Poll() {
  if (IsBusy() && idling_.load()) return true;  // pushed mail needs no tick
  return MailboxSession::Poll();
}

void ImapMailboxSession::WaitUnlessStopped(uint32_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!StopRequested() && !stop_signal_.Raised()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return;
    if (stop_signal_.fd() < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 100)));
      continue;
    }
    pollfd descriptor{stop_signal_.fd(), POLLIN, 0};
    if (poll(&descriptor, 1, static_cast<int>(left)) > 0) return;
  }
}

void ImapMailboxSession::RunPoll() {
  phase_.store(Phase::kRetrieving);
  uint32_t backoff = imap_options_.first_backoff_ms;
  while (!StopRequested()) {
    PrepareCycle();
    cycles_ = 0;
    const bool connected = imap_.Connect(PopServerHost, PopServerPort, MailboxName, Password);
    // What the last cycle committed is processed even when the conversation broke off after.
    CommitAndProcess();
    if (StopRequested()) break;
    if (cycles_ > 0) backoff = imap_options_.first_backoff_ms;
    const bool dropped = !connected || !imap_.LoggedOut();
    if (!dropped) break;  // LOGOUT: a server without IDLE, or a refusal; the next tick again
    idling_.store(true);  // reconnecting is this thread's work, not the ticks'
    if (!loss_reported_) {
      LogEvent(cycles_ > 0 ? kSessionImapLost : kSessionImapFailed, MailboxName.c_str(),
               ServerHostName(PopServerHost).c_str());
      loss_reported_ = true;
    }
    WaitUnlessStopped(backoff);
    backoff = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{backoff} * 2, max_backoff_ms_));
  }
  idling_.store(false);
  phase_.store(Phase::kIdle);
  busy_.store(false, std::memory_order_release);
}

void ImapMailboxSession::CommitAndProcess() {
  FinishSpool();
  if (commit_failed_) {
    LogEvent(kSessionImapCommitFailed, MailboxName.c_str(), spool_error_.c_str());
  }
  if (!StopRequested() && (!pending_.empty() || !queue_.empty())) {
    phase_.store(Phase::kProcessing);
    ProcessMailbox();
    phase_.store(Phase::kRetrieving);
  }
}

// Between two cycles of a conversation: the cycle's requests are processed while the
// connection waits, then the next cycle (or the IDLE) begins.
bool ImapMailboxSession::AfterCycle() {
  ++cycles_;
  loss_reported_ = false;  // the connection works
  CommitAndProcess();
  if (StopRequested()) return false;
  PrepareCycle();
  if (imap_.ServerHasIdle()) idling_.store(true);
  return true;
}

}  // namespace envoy
