#include "service/PollScheduler.h"

#include <chrono>
#include <thread>

#include "config/ServiceMapEntry.h"
#include "net/TlsContext.h"
#include "platform/LogEvent.h"

namespace envoy {

PollScheduler::PollScheduler(SetTimerFunction set_timer, SessionFactory factory)
    : set_timer_(std::move(set_timer)), factory_(std::move(factory)) {}

PollScheduler::~PollScheduler() {
  for (Session& entry : sessions_) {
    unsigned waited = 0;
    while (entry.session->IsBusy() && waited < kBusyWaitSteps) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kBusyWaitStepMs));
      ++waited;
    }
    if (entry.session->IsBusy()) {
      // It finishes the request in hand; the rest waits for the next start. Deleting it now
      // would pull the session out from under its processing thread.
      LogEvent(kStillBusyText, entry.name.c_str(), kBusyWaitSteps * kBusyWaitStepMs / 1000);
      entry.session->RequestStop();
      while (entry.session->IsBusy()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kBusyWaitStepMs));
      }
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
    std::unique_ptr<PolledSession> session = factory_ ? factory_(name, entry) : nullptr;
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

std::string PollScheduler::StatusText() const {
  if (!settings_read_) return "Not polling: the settings could not be read";
  if (timer_id_ == 0) return "Not polling: the sessions or the timer could not be set up";
  uint64_t seconds = PollingIntervalMs(config_.PollingInterval) / 1000;
  return "Polling " + std::to_string(sessions_.size()) +
         (sessions_.size() == 1 ? " mailbox" : " mailboxes") + " every " + std::to_string(seconds) +
         " s";
}

}  // namespace envoy
