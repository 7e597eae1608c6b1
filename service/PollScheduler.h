// PollScheduler: turns the configuration into mailbox sessions and drives them.
//
// Start reads the configuration once (GatewayConfig::ReadSettings), creates one session per
// enabled entry through the SessionFactory, in ascending byte order of the entries' names, and
// arms one periodic timer of PollingInterval seconds. Every tick polls each session in turn.
// Nothing is re-read: the set of sessions is fixed for the scheduler's life.
//
// The interval: PollingInterval x 1000 ms, computed in 64 bits, so every stored value gives the
// interval it says. PollingInterval 0 would mean "never" or "all the time" to a timer; it is
// taken as the default of 600 seconds instead, and the start logs kZeroIntervalText saying so.
//
// Destruction waits for each session in list order while it is busy, 1000 ms at a time, at most
// 5 times; then deletes it. A session that is still busy after that is asked to stop after the
// request in hand (what it has not processed stays spooled for the next start) and is never
// deleted under its processing thread: the scheduler logs kStillBusyText once and goes on
// waiting, 1000 ms at a time, until the thread has stopped.
//
// Threads: everything runs on the run thread; the sessions' processing threads only clear
// their busy flags. The scheduler owns its GatewayConfig and its sessions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/GatewayConfig.h"
#include "session/PolledSession.h"

namespace envoy {

inline constexpr unsigned kPollTimerId = 888;
inline constexpr const char* kReadSettingsFailedText = "Attempt to read Registry settings failed!";
inline constexpr const char* kInitializeFailedText = "Attempt to intialize failed!";
inline constexpr const char* kCreateTimerFailedText = "Attempt to create Polling Timer failed!";
inline constexpr const char* kZeroIntervalText =
    "PollingInterval 0 is not usable; polling every %u seconds instead";
inline constexpr const char* kStillBusyText =
    "Session %s still busy after %u seconds; it stops after the request in hand";

// How the tear-down waits for a busy session.
inline constexpr unsigned kBusyWaitStepMs = 1000;
inline constexpr unsigned kBusyWaitSteps = 5;

class PollScheduler {
 public:
  // Arms the periodic timer: `tick` every `interval_ms`; returns the timer's identifier, 0 when
  // it cannot be armed.
  using SetTimerFunction =
      std::function<unsigned(unsigned timer_id, uint64_t interval_ms, std::function<void()> tick)>;

  PollScheduler(SetTimerFunction set_timer, SessionFactory factory);
  virtual ~PollScheduler();
  PollScheduler(const PollScheduler&) = delete;
  PollScheduler& operator=(const PollScheduler&) = delete;

  // Reads the settings, creates the sessions, arms the timer. false after reporting why.
  bool Start();
  // The sessions and the timer (part of Start).
  bool CreateSessions();
  // One tick: Poll on every session, in list order.
  void OnTick();

  // The timer interval for PollingInterval `seconds` (0 taken as the default).
  static uint64_t PollingIntervalMs(uint32_t seconds);

  size_t session_count() const { return sessions_.size(); }
  unsigned timer_id() const { return timer_id_; }
  const GatewayConfig& config() const { return config_; }
  // A one-line summary for the service manager's status ("Polling 3 mailboxes every 600 s").
  std::string StatusText() const;

 private:
  const SetTimerFunction set_timer_;
  const SessionFactory factory_;
  GatewayConfig config_;
  struct Session {
    std::string name;  // the entry's service description name
    std::unique_ptr<PolledSession> session;
  };
  std::vector<Session> sessions_;
  unsigned timer_id_ = 0;
  bool settings_read_ = false;
};

}  // namespace envoy
