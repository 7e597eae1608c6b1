// ServiceModule: envoyd's process entry and service frame.
//
// The process entry reads the command line (FindSwitch) and either registers or unregisters
// the program ("RegServer", "UnregServer", "Install"), or runs it: under the service manager
// as a service (systemd started it, NOTIFY_SOCKET is set, and the registration says
// "LocalService"), or else as a plain local process. A program that is not registered at all
// does not run. A run holds the instance lock (InstanceLock.h): a second envoyd on the same
// ENVOY_ROOT says so and exits with kAlreadyRunningExitCode, and the first keeps running.
//
// Registration lives in HKEY_CLASSES_ROOT of the settings store:
//   AppID\{kServiceAppId}      default value "envoyd"; with -Install also
//                              "LocalService"="envoyd", "ServiceParameters"="-Service"
//   AppID\envoyd.EXE           "AppID"="{kServiceAppId}"
// "Install" also writes the systemd unit file (ServiceManager.h), unless a package installed
// the unit (PackagedServiceUnitPaths): then the package's unit is the service, the commands
// only register and unregister, and a unit in /etc (the administrator's) is left alone.
//
// Threads: the main thread runs ProcessEntry and, under the service manager, the dispatcher
// and ControlHandler. The run thread runs ServiceEntry, RunService, the message loop, every
// timer tick and the scheduler's tear-down. The only thing that crosses from the main thread
// to the run thread is the quit message (and the status record, behind its mutex). One
// ServiceModule per process; it owns the PollScheduler while the service runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ServiceManager.h"
#include "service/InstanceLock.h"
#include "session/PolledSession.h"

namespace envoy {

class GatewayConfig;

class ControlServer;
class GatewayControl;
class MessageLoop;
class PollScheduler;

// The service's name: its systemd unit name, its syslog ident and its AppID default value.
inline constexpr const char* kServiceName = "envoyd";
// The service's AppID, a key name below HKEY_CLASSES_ROOT\AppID.
inline constexpr const char* kServiceAppId = "{6F1C2A54-3B8E-4D7A-9E21-5C0B8A7D4E93}";
inline constexpr const char* kAppIdKeyName = "AppID";
inline constexpr const char* kExeAppIdKeyName = "envoyd.EXE";
inline constexpr const char* kAppIdValueName = "AppID";
inline constexpr const char* kLocalServiceValueName = "LocalService";
inline constexpr const char* kServiceParametersValueName = "ServiceParameters";
inline constexpr const char* kServiceParameters = "-Service";
inline constexpr const char* kServiceDescription = "envoy mail-to-SOAP gateway";

// The system log texts of the frame.
inline constexpr const char* kServiceStartedText = "Service started";
inline constexpr const char* kServiceStoppedText = "Service stopped";
inline constexpr const char* kHandlerNotInstalledText = "Handler not installed";
inline constexpr const char* kBadServiceRequestText = "Bad service request";
inline constexpr const char* kMessageLoopFailedText = "Message loop failed: %s";
// The start-up report's line for each enabled entry that proves no sender (SenderProof none):
// %s the entry's name, then its SenderProofSummary ("sender proof: none - anyone who can mail
// this mailbox can call its service").
inline constexpr const char* kUnprovenSendersText = "Entry <%s>: %s.";

// What a run that no service manager started says of itself on standard error (after
// "envoyd: "), before its start and after its stop: the system log texts go to standard output
// as always. %s: the ENVOY_ROOT in use, then the settings store's path.
inline constexpr const char* kLocalRunText =
    "this is a local run, not started by a service manager: it polls no mailbox and serves no "
    "control socket or metrics (ENVOY_ROOT %s, settings store %s). To run the gateway, register "
    "it with envoyd -Install and start the service: systemctl start envoyd. End this run with "
    "Ctrl-C or SIGTERM.";
inline constexpr const char* kLocalRunStoppedText = "the local run has stopped.";
inline constexpr const char* kRootUnsetText = "unset";

// The texts of the registration commands (on standard error, after "envoyd: ").
inline constexpr const char* kCannotOpenServiceManagerText = "Couldn't open service manager";
inline constexpr const char* kCannotCreateServiceText = "Couldn't create service";
inline constexpr const char* kCannotOpenServiceText = "Couldn't open service";
inline constexpr const char* kCannotDeleteServiceText = "Service could not be deleted";
inline constexpr const char* kNotRegisteredText =
    "not registered; run envoyd -Install (as a service) or envoyd -RegServer (local runs) first";

// envoyd --help.
inline constexpr const char* kEnvoydUsage =
    "Usage: envoyd [-Install | -RegServer | -UnregServer]\n"
    "       envoyd --check | --help | --version\n"
    "The daemon of envoy, the mail-to-SOAP gateway.\n"
    "\n"
    "  -Install       register envoyd as a service; also writes the unit\n"
    "                 /etc/systemd/system/envoyd.service, unless the package's unit\n"
    "                 (/lib/systemd/system/envoyd.service) exists\n"
    "  -RegServer     register envoyd for local runs only; removes a unit -Install wrote\n"
    "                 (never a unit while the package's exists)\n"
    "  -UnregServer   remove the registration and a unit -Install wrote (likewise)\n"
    "  (none)         run: as a service when started by systemd after -Install, otherwise\n"
    "                 as a local run that polls nothing and reports on standard output\n"
    "  --check        check the configuration in the settings store: one line per\n"
    "                 finding, with the value's path; exit 0 when clean, 1 with findings\n"
    "  --help         show this text\n"
    "  --version      show the version\n"
    "\n"
    "A switch may also begin with /, in any letter case, and counts only as the last word\n"
    "of the command line. The settings store is $ENVOY_ROOT/var/lib/envoy/registry.db;\n"
    "edit it with envoyreg or envoycfg. See envoyd(8).\n";

// Where a package installs envoyd's unit, below ENVOY_ROOT: when one of these exists,
// -Install writes no unit of its own.
inline constexpr const char* kPackagedServiceUnitPaths[] = {
    "/lib/systemd/system/envoyd.service",
    "/usr/lib/systemd/system/envoyd.service",
};

// How often the run thread looks whether the status line's totals have changed.
inline constexpr uint64_t kStatusRefreshMs = 2000;

// The status record the service reports.
struct ServiceStatus {
  ServiceState current_state = ServiceState::Stopped;
  bool accepts_stop = true;  // the only control accepted
  uint32_t exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t checkpoint = 0;
  uint32_t wait_hint = 0;
};

class ServiceModule {
 public:
  // `factory` makes the sessions of the poll scheduler.
  explicit ServiceModule(SessionFactory factory);
  ~ServiceModule();
  ServiceModule(const ServiceModule&) = delete;
  ServiceModule& operator=(const ServiceModule&) = delete;

  // Handles `command_line` (JoinCommandLine) and returns the process exit code.
  int ProcessEntry(const std::string& command_line);

  // "RegServer" (as_service false) and "Install" (as_service true). 0 or a store error code.
  int RegisterComponents(bool as_service);
  // "UnregServer". 0 or a store error code.
  int UnregisterComponents();

  // Writes the unit file, unless it exists or a package installed the unit (then true and
  // nothing is written).
  bool InstallService();
  // Stops and removes the unit file; with a packaged unit, true and nothing is touched.
  bool RemoveService();
  bool IsServiceInstalled();

  // Runs the service under the dispatcher, or RunService on this thread.
  void StartDispatch();
  // The service's main function, on the run thread.
  void ServiceEntry(int argc, char** argv);
  // The control handler, on the main thread.
  void ControlHandler(ServiceControl control);
  // Stores `state` in the status record and reports the record to the service manager.
  void ReportStatus(ServiceState state);
  // The body of the running program: the message loop and, as a service, the scheduler.
  void RunService();

  // The service's status line: the scheduler's summary and session counts; parts of others are
  // appended as "; ..." (run thread).
  std::string StatusText() const;

  bool running_as_service() const { return running_as_service_; }
  ServiceStatus status() const;

 private:
  // Posts quit to the run thread's loop, or remembers it until the loop exists.
  void PostQuitToRunThread();
  void ReportToStandardError(const char* text, const std::string& detail);
  // Sets each enabled entry's queue gauges from its spool (ReadSpoolAtStart), before READY.
  void PublishSpoolCounts(const GatewayConfig& config);
  // Takes the one-envoyd-per-root lock for the run; false after saying why (standard error and
  // syslog).
  bool TakeInstanceLock();
  // Sends STATUS= to the service manager when StatusText has changed since it was last sent:
  // after the start and after every tick (run thread).
  void ReportStatusText();

  const SessionFactory factory_;
  const std::string service_name_ = kServiceName;
  // Set by ProcessEntry before any other thread exists; read-only afterwards.
  bool running_as_service_ = false;

  mutable std::mutex mutex_;
  ServiceStatus status_;             // guarded by mutex_
  MessageLoop* run_loop_ = nullptr;  // guarded by mutex_; the run thread's loop while it runs
  bool quit_requested_ = false;      // guarded by mutex_

  // The control socket (ControlServer.h), while the scheduler runs.
  void StartControl(MessageLoop* run_loop);

  // Run thread only.
  std::unique_ptr<PollScheduler> scheduler_;
  std::string reported_status_text_;
  std::unique_ptr<GatewayControl> gateway_control_;
  std::unique_ptr<ControlServer> control_server_;
  // Held from before the run to the end of the process.
  InstanceLock instance_lock_;
};

}  // namespace envoy
