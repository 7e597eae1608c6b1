#include "service/PollScheduler.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "config/ServiceMapEntry.h"
#include "net/HostLookup.h"
#include "net/TlsContext.h"
#include "platform/DescriptorBudget.h"
#include "platform/AsciiCase.h"
#include "platform/LogEvent.h"
#include "platform/Metrics.h"

namespace envoy {

PollScheduler::PollScheduler(SetTimerFunction set_timer, SessionFactory factory,
                             std::function<std::chrono::steady_clock::time_point()> now)
    : set_timer_(std::move(set_timer)), factory_(std::move(factory)), now_(std::move(now)) {}

namespace {

// Whether `session` is still at work: its task runs on a worker, or it says it is busy.
bool StillBusy(const PolledSession* session, const std::set<const PolledSession*>& running) {
  return running.count(session) != 0 || session->IsBusy();
}

std::set<const PolledSession*> Running(const WorkerPool* pool) {
  std::set<const PolledSession*> running;
  if (pool != nullptr) {
    for (PolledSession* session : pool->RunningSessions()) running.insert(session);
  }
  return running;
}

// Waits until no session is busy, or `now` has reached `deadline`.
template <typename Sessions>
void WaitWhileBusy(const Sessions& sessions, const WorkerPool* pool,
                   std::chrono::steady_clock::time_point deadline,
                   const std::function<std::chrono::steady_clock::time_point()>& now) {
  for (;;) {
    const std::set<const PolledSession*> running = Running(pool);
    bool busy = false;
    for (const auto& entry : sessions) {
      busy = busy || (entry.session && StillBusy(entry.session.get(), running));
    }
    if (!busy || now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
  }
}

}  // namespace

PollScheduler::~PollScheduler() {
  // Nothing new starts; the idle IMAP sessions are no longer watched.
  if (pool_) pool_->StopStarting();
  const std::function<std::chrono::steady_clock::time_point()> now =
      now_ ? now_ : [] { return std::chrono::steady_clock::now(); };
  const auto grace_ends = now() + std::chrono::milliseconds(kStopGraceMs);
  for (Session& entry : sessions_) entry.session->RequestStop();
  WaitWhileBusy(sessions_, pool_.get(), grace_ends, now);
  std::set<const PolledSession*> running = Running(pool_.get());
  for (Session& entry : sessions_) {
    if (!StillBusy(entry.session.get(), running)) continue;
    LogEvent(kStillBusyText, entry.name.c_str(), kStopGraceMs);
    entry.session->Abandon();
  }
  WaitWhileBusy(sessions_, pool_.get(), now() + std::chrono::milliseconds(kAbandonWaitMs), now);
  // A worker whose task has not ended is left to it; the pool's state stays with that worker.
  if (pool_) pool_->Join();
  running = Running(pool_.get());
  pool_.reset();
  for (Session& entry : sessions_) {
    if (StillBusy(entry.session.get(), running)) {
      // Held where no stop signal reaches (a hung file operation): deleting it would wait on
      // that too. The process is ending; the session goes with it.
      LogEvent(kLeftRunningText, entry.name.c_str());
      (void)entry.session.release();
      continue;
    }
    entry.session.reset();
  }
}

uint64_t PollScheduler::PollingIntervalMs(uint32_t seconds) {
  if (seconds == 0) seconds = kDefaultPollingInterval;
  return static_cast<uint64_t>(seconds) * 1000u;
}

bool PollScheduler::ReadSettings() {
  if (!config_.ReadSettings()) {
    LogEvent("%s", kReadSettingsFailedText);
    return false;
  }
  settings_read_ = true;
  return true;
}

bool PollScheduler::Start() {
  if (!settings_read_ && !ReadSettings()) return false;
  // The sessions' TLS connections trust the system's CAs plus the configured private one.
  SetTlsCaFile(config_.TlsCaFile);
  if (!CreateSessions()) {
    LogEvent("%s", kInitializeFailedText);
    return false;
  }
  return true;
}

bool PollScheduler::CreateSessions() {
  // (server, mailbox) -> the first entry that polls it.
  std::map<std::pair<std::string, std::string>, std::string> polled_by;
  for (const auto& [name, record] : config_.Entries) {
    ServiceMapEntry entry = ParseServiceMapEntry(record);
    if (!entry.Enabled) continue;
    const std::string server = ServerHostName(entry.PopServerHost);
    const auto [first, added] =
        polled_by.try_emplace({AsciiLowered(server), entry.MailboxName}, name);
    if (!added) {
      LogEvent(kSameMailboxText, first->second.c_str(), name.c_str(), entry.MailboxName.c_str(),
               server.c_str());
    }
    std::unique_ptr<PolledSession> session = factory_ ? factory_(name, entry, config_) : nullptr;
    if (!session) return false;
    sessions_.push_back(Session{name, std::move(session), entry.MailboxName,
                                ServerHostName(entry.PopServerHost)});
  }
  WorkerPool::Options options;
  options.workers = config_.WorkerThreads != 0 ? config_.WorkerThreads : DefaultWorkerThreads();
  options.share = std::make_shared<ServerShare>(config_.MaxConnectionsPerServer);
  options.now = now_;
  // What the connections resting in IDLE may hold of the open files (DescriptorBudget.h).
  DescriptorBudget::Global().Configure(OpenFileLimit(), std::max(1u, options.workers));
  bool started = false;
  std::string err;
  pool_ = std::make_unique<WorkerPool>(std::move(options), &started, &err);
  if (!started) {
    LogEvent(kWorkersFailedText, err.c_str());
    pool_.reset();
    return false;
  }
  for (Session& entry : sessions_) {
    pool_->Add(entry.session.get(), entry.mailbox, entry.server_host);
  }
  // What the last run left to answer does not wait one interval for the first tick.
  for (Session& entry : sessions_) {
    if (entry.session->WorkWaitingAtStart()) {
      pool_->WakeAt(entry.session.get(), std::chrono::steady_clock::time_point::min());
    }
  }
  if (config_.PollingInterval == 0) LogEvent(kZeroIntervalText, kDefaultPollingInterval);
  timer_id_ =
      set_timer_(kPollTimerId, PollingIntervalMs(config_.PollingInterval), [this] { OnTick(); });
  if (timer_id_ == 0) {
    LogEvent("%s", kCreateTimerFailedText);
    return false;
  }
  return true;
}

void PollScheduler::OnTick() {
  if (pool_) pool_->Tick();
}

std::vector<std::pair<std::string, PolledSession*>> PollScheduler::Sessions() const {
  std::vector<std::pair<std::string, PolledSession*>> sessions;
  for (const Session& entry : sessions_) sessions.emplace_back(entry.name, entry.session.get());
  return sessions;
}

std::string PollScheduler::StatusText() const {
  if (!settings_read_) return "Not polling: the settings could not be read";
  if (timer_id_ == 0) return "Not polling: the sessions or the timer could not be set up";
  uint64_t seconds = PollingIntervalMs(config_.PollingInterval) / 1000;
  std::string text = "Polling " + std::to_string(sessions_.size()) +
                     (sessions_.size() == 1 ? " mailbox" : " mailboxes") + " every " +
                     std::to_string(seconds) + " s";
  if (pool_) {
    const WorkerPool::Counts counts = pool_->counts();
    text += "; " + std::to_string(counts.working) + " working, " +
            std::to_string(counts.waiting) + " waiting, " + std::to_string(counts.idle) + " idle";
  }
  return text + "; " + MetricsStatusText(MetricsRegistry::Global().Totals(), MetricsNow());
}

}  // namespace envoy
