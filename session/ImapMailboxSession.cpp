#include "session/ImapMailboxSession.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "net/HostLookup.h"
#include "net/ImapText.h"
#include "net/ReportText.h"
#include "platform/LogEvent.h"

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
    : MailboxSession(entry, std::move(spool_directory), std::move(services),
                     WithReportWindow(options, imap.report_window_ms)),
      imap_options_(imap),
      max_backoff_ms_(std::max<uint32_t>(options.retry.first_backoff, 1) * 1000u),
      imap_(imap.timeout_ms),
      backoff_ms_(imap.first_backoff_ms) {
  imap_.SetStopSignal(&stop_signal_);
  imap_.SetSizeLimit(max_request_size_);
  // The IDLE waits are the session's thread's or its host's (Step), never the client's.
  imap_.SetParkInIdle(true);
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
  if (imap.start_at_once) Poll();
}

ImapMailboxSession::~ImapMailboxSession() {
  // The thread runs this class's code: it ends before the members go.
  Abandon();
  if (thread_.joinable()) thread_.join();
  ReportRepeats(true);
}

void ImapMailboxSession::Report(const std::string& text) { reports_.Report(text); }

void ImapMailboxSession::ReportRepeats(bool all) { reports_.Flush(all); }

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
  if (Host() != nullptr) return true;           // the host runs the steps
  {
    std::lock_guard<std::mutex> lock(step_mutex_);
    if (!IsBusy()) own_thread_running_ = true;
  }
  const bool started = MailboxSession::Poll();
  if (!started) {
    std::lock_guard<std::mutex> lock(step_mutex_);
    own_thread_running_ = false;
  }
  return started;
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

void ImapMailboxSession::SetHost(SessionHost* host) {
  if (host == nullptr) return;
  std::lock_guard<std::mutex> lock(step_mutex_);
  MailboxSession::SetHost(host);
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
  return server.host + ":" + std::to_string(port);
}

// Without a host the session's thread steps and waits in turn, until a step asks for nothing
// (a conversation that ended with LOGOUT: the next tick starts the next) or the stop.
void ImapMailboxSession::RunPoll() {
  for (;;) {
    const NextWait next = Step();
    {
      std::lock_guard<std::mutex> lock(step_mutex_);
      if (Host() != nullptr) {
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
  imap_.DropIdle();
  idling_.store(false);
}

void ImapMailboxSession::RunTask() {
  {
    std::lock_guard<std::mutex> lock(step_mutex_);
    if (own_thread_running_) return;  // its thread steps; it hands its next wait over
  }
  busy_.store(true, std::memory_order_release);
  Forward(Step());
  busy_.store(false, std::memory_order_release);
}

void ImapMailboxSession::Forward(const NextWait& next) {
  SessionHost* host = Host();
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
    pollfd descriptors[2] = {{next.fd, POLLIN, 0}, {stop_signal_.fd(), POLLIN, 0}};
    const int wait = static_cast<int>(std::min<int64_t>(left, stop_signal_.fd() < 0 ? 100 : left));
    const int ready = poll(descriptors, 2, wait);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return;
  }
}

ImapMailboxSession::NextWait ImapMailboxSession::Step() {
  phase_.store(Phase::kRetrieving);
  NextWait next;
  if (StopRequested()) {
    imap_.DropIdle();  // the server keeps what was not expunged
    phase_.store(Phase::kIdle);
    return next;
  }
  bool connected;
  if (imap_.InIdle()) {
    // The server has said something, or the IDLE is due for renewal.
    connected = imap_.ResumeIdle(std::chrono::steady_clock::now() >= imap_.IdleRenewAt());
  } else {
    PrepareCycle();
    cycles_ = 0;
    began_ = std::chrono::steady_clock::now();
    connected = imap_.Connect(PopServerHost, PopServerPort, MailboxName, Password);
  }
  if (imap_.InIdle() && !StopRequested()) {
    // Each cycle was processed as it ended (AfterCycle); what waits now is the server.
    next.kind = NextWait::Kind::kIdle;
    next.fd = imap_.IdleFd();
    next.when = imap_.IdleRenewAt();
    phase_.store(Phase::kIdle);
    return next;
  }
  imap_.DropIdle();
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
    const bool dropped = !connected || !imap_.LoggedOut();
    if (!dropped) {
      // LOGOUT: a server without IDLE, or a refusal; the next tick again, from the first wait.
      backoff_ms_ = imap_options_.first_backoff_ms;
    } else {
      if (!loss_reported_) {
        Report(FormatText(cycles_ > 0 ? kSessionImapLost : kSessionImapFailed,
                          MailboxName.c_str(), ServerHostName(PopServerHost).c_str()));
        loss_reported_ = true;
      }
      next.kind = NextWait::Kind::kTime;
      next.when = std::chrono::steady_clock::now() + std::chrono::milliseconds(backoff_ms_);
      backoff_ms_ =
          static_cast<uint32_t>(std::min<uint64_t>(uint64_t{backoff_ms_} * 2, max_backoff_ms_));
    }
  }
  // The end of a run: what was counted and whose window has passed is told.
  if (next.kind == NextWait::Kind::kNothing) ReportRepeats(false);
  phase_.store(Phase::kIdle);
  return next;
}

void ImapMailboxSession::CommitAndProcess() {
  FinishSpool();
  if (commit_failed_) {
    // Reported when the spool starts failing, not at every cycle while it does.
    if (!spool_short_) Log(kSessionImapCommitFailed, MailboxName.c_str(), spool_error_.c_str());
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
