// ServiceManager: envoyd's side of the system's service manager (systemd).
//
// - Status: each state change is one sd_notify message to the socket named by NOTIFY_SOCKET
//   (READY=1 when running, STOPPING=1 when a stop is pending, STATUS= with a short text
//   always). A process "was started by the service manager" when NOTIFY_SOCKET is set.
// - Control: the service manager's requests arrive as signals. SIGTERM and SIGINT are the stop
//   request; SIGHUP, SIGUSR1 and SIGUSR2 are other requests the service does not accept. They
//   are blocked before any thread starts and read from a signalfd, so no code runs in a
//   signal handler.
// - The dispatcher: RunServiceDispatcher runs the service's main function on a thread of its
//   own (the run thread) and answers the control signals on the calling thread (the main
//   thread) until that function returns.
// - Installation: the service is a unit file, $ENVOY_ROOT/etc/systemd/system/<name>.service
//   (Type=notify, demand start, after the network is online). "Installed" means the file
//   exists. Where systemd is the running init and the root is not relocated, the unit file
//   changes are followed by `systemctl daemon-reload`, and StopServiceUnit runs
//   `systemctl stop`; otherwise those steps are skipped (a relocated root is a scratch tree
//   the running systemd does not read, and must never stop the machine's own service).
//
// Threads: StartedByServiceManager, NotifyServiceManager and the unit file functions may be
// called from any thread. RunServiceDispatcher is called once, on the main thread, before any
// other thread exists; RegisterControlHandler from the run thread it starts.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace envoy {

// The states a service reports.
enum class ServiceState { Stopped, StartPending, Running, StopPending };

// A request of the service manager, read from a control signal.
enum class ServiceControl {
  Stop,   // SIGTERM, SIGINT
  Other,  // SIGHUP, SIGUSR1, SIGUSR2: requests the service does not accept
};

// true when NOTIFY_SOCKET is set (and not empty).
bool StartedByServiceManager();

// The sd_notify message that reports `state`.
std::string ServiceStateMessage(ServiceState state);

// Sends `message` ("READY=1\nSTATUS=...") to the service manager. true when it was sent; false
// when NOTIFY_SOCKET is unset or the message could not be sent.
bool NotifyServiceManager(const std::string& message);

// The control signals, blocked and readable through a signalfd. The caller must be the only
// thread of the process (or all threads must block the same signals) when it opens them.
class ControlSignals {
 public:
  ControlSignals() = default;
  ~ControlSignals();
  ControlSignals(const ControlSignals&) = delete;
  ControlSignals& operator=(const ControlSignals&) = delete;

  // Blocks the stop signals (and, with `other_requests`, the other control signals) in the
  // calling thread, and opens a signalfd for them. false with *err on failure; the signals are
  // then left as they were, so that a stop signal still ends the process.
  bool Open(bool other_requests, std::string* err);

  // The signalfd (readable when a control signal is pending); -1 before Open.
  int fd() const { return fd_; }

  // Takes one pending signal. false when none is pending.
  bool Read(ServiceControl* control, int* signal_number);

 private:
  int fd_ = -1;
};

using ControlHandlerFunction = std::function<void(ServiceControl control)>;

// Runs `service_main` on a new thread and, on the calling thread, hands every control signal
// to the handler registered by RegisterControlHandler, until `service_main` has returned. A
// control signal that arrives before a handler is registered stays pending until then.
// false (and `service_main` is not run) when the process was not started by the service
// manager or the dispatcher cannot be set up; *err says why.
bool RunServiceDispatcher(const std::function<void()>& service_main, std::string* err);

// Registers the control handler of the running dispatcher. false when no dispatcher runs.
bool RegisterControlHandler(ControlHandlerFunction handler);

// The absolute path of the running program (/proc/self/exe). false with *err on failure.
bool OwnExecutablePath(std::string* path, std::string* err);

// The directory of the unit files: $ENVOY_ROOT/etc/systemd/system.
std::string ServiceUnitDirectory();

// $ENVOY_ROOT/etc/systemd/system/<service_name>.service
std::string ServiceUnitPath(const std::string& service_name);

// The open files the unit allows (LimitNOFILE=), as the packaged unit does: room for 60,000
// IMAP mailboxes resting in IDLE beside the process's and the workers' reserve.
inline constexpr unsigned kServiceOpenFileLimit = 65536;

// The unit file text that runs `executable_path` as a Type=notify service started on demand,
// restarted after a failure, with kServiceOpenFileLimit open files. false when the path cannot
// be written into a unit file (not absolute, or holds a control character such as a line
// feed).
bool ServiceUnitText(const std::string& description, const std::string& executable_path,
                     std::string* text);

// Creates the unit directory when missing ("opens the service manager"). false with *err.
bool OpenServiceUnitDirectory(std::string* err);

// true when the unit file exists as a regular file.
bool ServiceUnitExists(const std::string& service_name);

// Writes the unit file (mode 0644, through a temporary file and rename), then reloads the
// running systemd when there is one. false with *err when the file cannot be written.
bool WriteServiceUnit(const std::string& service_name, const std::string& text, std::string* err);

// Removes the unit file, then reloads the running systemd when there is one. false with *err.
bool DeleteServiceUnit(const std::string& service_name, std::string* err);

// Stops the running unit (`systemctl stop <name>`) where systemd runs and the root is not
// relocated; does nothing otherwise. The outcome is not reported.
void StopServiceUnit(const std::string& service_name);

// true when systemd is the running init (/run/systemd/system exists) and ENVOY_ROOT is empty.
bool SystemdManagesThisRoot();

// Runs `argv` (argv[0] an absolute path) without a shell and waits for it. Returns its exit
// status, or -1 when it could not be run or did not exit normally.
int RunProgram(const std::vector<std::string>& argv);

}  // namespace envoy
