#include "session/ImapMailboxSession.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "net/HostLookup.h"
#include "net/ReportText.h"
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
  imap_.SetSignIn(options.mailbox_sign_in);
  // The IDLE is renewed at least every PollingInterval too, so that queued replies are retried
  // at the pace of a polled mailbox.
  imap_.SetIdleRefresh(std::min(imap.idle_refresh_ms, max_backoff_ms_));
  ImapHooks hooks;
  // Only a cycle that searched lists the folder; the ledger is pruned after that one alone.
  hooks.listing = [this](const std::vector<std::string>& keys) {
    has_listing_ = true;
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
    if (StopRequested() || !CommitSpool()) return false;
    // A cycle that took its batch without searching listed nothing, so the commit left the
    // ledger as it was: the cycle's keys go in here, and nothing is pruned.
    if (!has_listing_ && ledger_usable_) {
      for (const std::string& key : polled_keys_) ledger_.Add(key);
    }
    return true;
  };
  // The server has deleted these for good, and gives no UID twice under one UIDVALIDITY: their
  // keys leave the ledger, which so holds only mail the server may still offer.
  hooks.expunged = [this](const std::vector<std::string>& keys, bool done) {
    if (!done || !ledger_usable_) return;
    for (const std::string& key : keys) ledger_.Remove(key);
  };
  hooks.after_cycle = [this] { return AfterCycle(); };
  hooks.report = [this](const std::string& text) { Report(text); };
  imap_.SetHooks(std::move(hooks));
  if (imap.start_at_once) MailboxSession::Poll();
}

ImapMailboxSession::~ImapMailboxSession() {
  // The thread runs this class's code: it ends before the members go.
  Abandon();
  if (thread_.joinable()) thread_.join();
  ReportRepeats(true);
}

void ImapMailboxSession::Report(const std::string& text) {
  const auto now = std::chrono::steady_clock::now();
  const auto window = std::chrono::milliseconds(imap_options_.report_window_ms);
  auto [entry, first] = repeats_.try_emplace(text);
  RepeatedReport& repeat = entry->second;
  if (!first && now - repeat.made < window) {
    ++repeat.more;
  } else {
    LogEvent("%s", text.c_str());
    if (repeat.more > 0) {
      LogEvent(kSessionImapRepeated, MailboxName.c_str(), repeat.more,
               static_cast<unsigned>(
                   std::chrono::duration_cast<std::chrono::seconds>(now - repeat.made).count()));
    }
    repeat = {now, 0};
  }
  ReportRepeats(false);
}

void ImapMailboxSession::ReportRepeats(bool all) {
  const auto now = std::chrono::steady_clock::now();
  const auto window = std::chrono::milliseconds(imap_options_.report_window_ms);
  for (auto at = repeats_.begin(); at != repeats_.end();) {
    const RepeatedReport& repeat = at->second;
    if (!all && now - repeat.made < window) {
      ++at;
      continue;
    }
    // Its window has passed: what was counted is told, and the text is forgotten.
    if (repeat.more > 0) {
      LogEvent("%s", at->first.c_str());
      LogEvent(kSessionImapRepeated, MailboxName.c_str(), repeat.more,
               static_cast<unsigned>(
                   std::chrono::duration_cast<std::chrono::seconds>(now - repeat.made).count()));
    }
    at = repeats_.erase(at);
  }
}

void ImapMailboxSession::SetMaxRequestSize(uint64_t bytes) {
  MailboxSession::SetMaxRequestSize(bytes);
  imap_.SetSizeLimit(bytes);
}

void ImapMailboxSession::PrepareCycle() {
  PrepareSpool();
  has_listing_ = false;  // until the cycle's search lists the folder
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
  const auto stable_after =
      std::chrono::milliseconds(std::min(imap_options_.stable_after_ms, max_backoff_ms_));
  while (!StopRequested()) {
    PrepareCycle();
    cycles_ = 0;
    const auto began = std::chrono::steady_clock::now();
    const bool connected = imap_.Connect(PopServerHost, PopServerPort, MailboxName, Password);
    // What the last cycle committed is processed even when the conversation broke off after.
    CommitAndProcess();
    if (StopRequested()) break;
    // Only a connection that held tells that the server is well again: a login that works
    // followed at once by a drop (or a BYE) must not bring the next attempt closer.
    if (cycles_ > 0 && std::chrono::steady_clock::now() - began >= stable_after) {
      backoff = imap_options_.first_backoff_ms;
      loss_reported_ = false;
    }
    const bool dropped = !connected || !imap_.LoggedOut();
    if (!dropped) break;  // LOGOUT: a server without IDLE, or a refusal; the next tick again
    idling_.store(true);  // reconnecting is this thread's work, not the ticks'
    if (!loss_reported_) {
      Report(FormatText(cycles_ > 0 ? kSessionImapLost : kSessionImapFailed, MailboxName.c_str(),
                        ServerHostName(PopServerHost).c_str()));
      loss_reported_ = true;
    }
    WaitUnlessStopped(backoff);
    backoff = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{backoff} * 2, max_backoff_ms_));
  }
  ReportRepeats(false);
  idling_.store(false);
  phase_.store(Phase::kIdle);
  busy_.store(false, std::memory_order_release);
}

void ImapMailboxSession::CommitAndProcess() {
  FinishSpool();
  if (commit_failed_) {
    // Reported when the spool starts failing, not at every cycle while it does.
    if (!spool_short_) LogEvent(kSessionImapCommitFailed, MailboxName.c_str(), spool_error_.c_str());
    spool_short_ = true;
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
  CommitAndProcess();
  if (StopRequested()) return false;
  PrepareCycle();
  if (imap_.ServerHasIdle()) idling_.store(true);
  return true;
}

}  // namespace envoy
