#include "service/PollScheduler.h"

#include <chrono>
#include <thread>

#include "config/ServiceMapEntry.h"
#include "net/TlsContext.h"
#include "platform/LogEvent.h"
#include "platform/Metrics.h"

namespace envoy {

PollScheduler::PollScheduler(SetTimerFunction set_timer, SessionFactory factory)
    : set_timer_(std::move(set_timer)), factory_(std::move(factory)) {}

namespace {

// Waits until no session is busy, or `ms` have passed.
template <typename Sessions>
void WaitWhileBusy(const Sessions& sessions, unsigned ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    bool busy = false;
    for (const auto& entry : sessions) busy = busy || (entry.session && entry.session->IsBusy());
    if (!busy || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
  }
}

}  // namespace

PollScheduler::~PollScheduler() {
  for (Session& entry : sessions_) entry.session->RequestStop();
  WaitWhileBusy(sessions_, kStopGraceMs);
  for (Session& entry : sessions_) {
    if (!entry.session->IsBusy()) continue;
    LogEvent(kStillBusyText, entry.name.c_str(), kStopGraceMs);
    entry.session->Abandon();
  }
  WaitWhileBusy(sessions_, kAbandonWaitMs);
  for (Session& entry : sessions_) {
    if (entry.session->IsBusy()) {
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

bool PollScheduler::Start() {
  if (!config_.ReadSettings()) {
    LogEvent("%s", kReadSettingsFailedText);
    return false;
  }
  settings_read_ = true;
  // The sessions' TLS connections trust the system's CAs plus the configured private one.
  SetTlsCaFile(config_.TlsCaFile);
  if (!CreateSessions()) {
    LogEvent("%s", kInitializeFailedText);
    return false;
  }
  return true;
}

bool PollScheduler::CreateSessions() {
  for (const auto& [name, record] : config_.Entries) {
    ServiceMapEntry entry = ParseServiceMapEntry(record);
    if (!entry.Enabled) continue;
    std::unique_ptr<PolledSession> session = factory_ ? factory_(name, entry, config_) : nullptr;
    if (!session) return false;
    sessions_.push_back(Session{name, std::move(session)});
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
  for (Session& entry : sessions_) entry.session->Poll();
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
  return "Polling " + std::to_string(sessions_.size()) +
         (sessions_.size() == 1 ? " mailbox" : " mailboxes") + " every " + std::to_string(seconds) +
         " s; " + MetricsStatusText(MetricsRegistry::Global().Totals(), MetricsNow());
}

}  // namespace envoy
