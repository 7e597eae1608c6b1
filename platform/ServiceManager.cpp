/*
 * Ties the process to systemd in two ways: it reports state and receives control signals while
 * running as a service, and it writes, removes and stops unit files from outside. In the running
 * service, the main thread sits in a poll loop on an eventfd and a signalfd while the service's
 * main function runs on a second thread. The two threads share one mutex-guarded Dispatcher and
 * change its state before they write to the eventfd, so a wake-up never precedes the news it
 * brings. The unit functions build paths under the relocatable root, and they run systemctl
 * through fork and exec only when that root is the machine's own.
 */
#include "platform/ServiceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/Paths.h"

namespace envoy {
namespace {

constexpr const char* kUnitDirectory = "/etc/systemd/system";
constexpr const char* kSystemdRunDirectory = "/run/systemd/system";
constexpr mode_t kUnitDirectoryMode = 0755;
constexpr mode_t kUnitFileMode = 0644;

// Reads errno, so call it before anything else can overwrite the value of the failed call.
std::string ErrnoText(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// The state of the one dispatcher of the process.
struct Dispatcher {
  std::mutex mutex;
  bool running = false;            // guarded by mutex
  bool service_main_done = false;  // guarded by mutex
  ControlHandlerFunction handler;  // guarded by mutex
  int wake_fd = -1;                // guarded by mutex; wakes the main thread
};

Dispatcher& TheDispatcher() {
  static Dispatcher dispatcher;
  return dispatcher;
}

// An eventfd adds up its writes: two wakes before a read leave 2, and one read returns that and
// resets it to 0. Nothing is lost by the merge, because the loop looks at the Dispatcher again
// after a wake instead of counting wakes.
void WakeFd(int fd) {
  uint64_t one = 1;
  ssize_t written = write(fd, &one, sizeof one);
  (void)written;
}

const char* SystemctlPath() {
  return access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
}

// The exit status is dropped, so the callers report on the unit file alone and still return true
// when the reload fails.
void ReloadSystemd() {
  if (SystemdManagesThisRoot()) RunProgram({SystemctlPath(), "daemon-reload"});
}

// Quotes a path for ExecStart: inside double quotes, systemd takes \\ and \" as escapes,
// expands %-specifiers and $-variables; each is escaped so the path is taken literally.
std::string QuoteExecPath(const std::string& path) {
  // For example, /opt/50% "x" becomes "/opt/50%% \"x\"" with the outer quotes included; the blank
  // needs no escape inside them.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%') {
      quoted += "%%";
    } else if (c == '$') {
      quoted += "$$";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace

bool StartedByServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && socket[0] != '\0';
}

std::string ServiceStateMessage(ServiceState state) {
  switch (state) {
    case ServiceState::StartPending:
      return "STATUS=Starting";
    case ServiceState::Running:
      return "READY=1\nSTATUS=Running";
    case ServiceState::StopPending:
      return "STOPPING=1\nSTATUS=Stopping";
    case ServiceState::Stopped:
      break;
  }
  // Reached for Stopped through the break. With no default label, compilers can warn when a new
  // state has no case.
  return "STATUS=Stopped";
}

// sd_notify returns a positive number when sent, 0 when NOTIFY_SOCKET is unset and a negative one
// on error. The first argument 0 keeps the variable in the environment, so later calls still find
// the socket.
bool NotifyServiceManager(const std::string& message) { return sd_notify(0, message.c_str()) > 0; }

ControlSignals::~ControlSignals() {
  if (fd_ >= 0) close(fd_);
}

bool ControlSignals::Open(bool other_requests, std::string* err) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (other_requests) {
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
  }
  sigset_t before;
  // Blocking comes before signalfd: a signal arriving between the two then stays pending instead
  // of taking its default action. pthread_sigmask returns its error number and does not set errno,
  // hence strerror(rc).
  int rc = pthread_sigmask(SIG_BLOCK, &set, &before);
  if (rc != 0) {
    *err = std::string("cannot block the control signals: ") + std::strerror(rc);
    return false;
  }
  fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) {
    *err = std::string("signalfd: ") + std::strerror(errno);
    // Blocked with nothing to read them, SIGTERM and SIGINT would be ignored for good; as they
    // were, they still end the process.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return false;
  }
  return true;
}

bool ControlSignals::Read(ServiceControl* control, int* signal_number) {
  signalfd_siginfo info;
  // The descriptor is non-blocking, so an empty queue gives an error instead of a wait; this false
  // ends the caller's drain loop. Pending signals of the same number merge, so two quick SIGTERMs
  // may be read as one.
  if (fd_ < 0 || read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return false;
  *signal_number = static_cast<int>(info.ssi_signo);
  *control = (*signal_number == SIGTERM || *signal_number == SIGINT) ? ServiceControl::Stop
                                                                     : ServiceControl::Other;
  return true;
}

bool RunServiceDispatcher(const std::function<void()>& service_main, std::string* err) {
  if (!StartedByServiceManager()) {
    *err = "not started by the service manager (NOTIFY_SOCKET is not set)";
    return false;
  }
  ControlSignals signals;
  if (!signals.Open(true, err)) return false;
  int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    *err = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  Dispatcher& dispatcher = TheDispatcher();
  {
    std::lock_guard<std::mutex> lock(dispatcher.mutex);
    // Set before the thread starts, so that service_main can register its handler from its first
    // statement on.
    dispatcher.running = true;
    dispatcher.service_main_done = false;
    dispatcher.handler = nullptr;
    dispatcher.wake_fd = wake_fd;
  }
  // Started after the signals are blocked, so the run thread (and every thread it starts)
  // inherits the mask and the signals reach only the signalfd.
  std::thread run_thread([&service_main, &dispatcher] {
    // Runs without the mutex, since RegisterControlHandler, called from in here, takes it.
    service_main();
    std::lock_guard<std::mutex> lock(dispatcher.mutex);
    dispatcher.service_main_done = true;
    WakeFd(dispatcher.wake_fd);
  });

  for (;;) {
    ControlHandlerFunction handler;
    {
      std::lock_guard<std::mutex> lock(dispatcher.mutex);
      if (dispatcher.service_main_done) break;
      // Copied so that it runs with the mutex released; a handler may then register another one
      // without a deadlock. A change made after this block but before the poll is not missed: the
      // eventfd stays readable and the poll returns at once.
      handler = dispatcher.handler;
    }
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    // Until a handler is registered the signals stay pending in the kernel.
    nfds_t count = handler ? 2 : 1;
    if (poll(fds, count, -1) < 0) {
      // EINTR, or a passing shortage (ENOMEM): the run thread still needs its stop request.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (fds[0].revents != 0) {
      // Reading resets the counter; otherwise the poll would return immediately on every later
      // pass.
      uint64_t value;
      ssize_t got = read(wake_fd, &value, sizeof value);
      (void)got;
    }
    if (count == 2 && fds[1].revents != 0) {
      ServiceControl control;
      int signal_number;
      while (signals.Read(&control, &signal_number)) handler(control);
    }
  }
  // The thread holds references to service_main and uses wake_fd, so it must have ended before
  // this function returns or closes the descriptor.
  run_thread.join();
  {
    // Cleared under the mutex before the close: RegisterControlHandler writes to the descriptor
    // under the same mutex, so it cannot hit a closed or reused number.
    std::lock_guard<std::mutex> lock(dispatcher.mutex);
    dispatcher.running = false;
    dispatcher.handler = nullptr;
    dispatcher.wake_fd = -1;
  }
  close(wake_fd);
  return true;
}

bool RegisterControlHandler(ControlHandlerFunction handler) {
  Dispatcher& dispatcher = TheDispatcher();
  std::lock_guard<std::mutex> lock(dispatcher.mutex);
  // An empty function is refused because the loop takes an empty handler to mean that none is
  // registered yet. A later registration replaces the earlier one.
  if (!dispatcher.running || !handler) return false;
  dispatcher.handler = std::move(handler);
  WakeFd(dispatcher.wake_fd);
  return true;
}

bool OwnExecutablePath(std::string* path, std::string* err) {
  std::string buffer(4096, '\0');
  ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long path silently and adds no NUL, so a completely filled buffer counts as
  // failure: 4095 bytes is the longest path accepted.
  if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) {
    *err = ErrnoText("cannot read", "/proc/self/exe");
    return false;
  }
  buffer.resize(static_cast<size_t>(length));
  *path = buffer;
  return true;
}

std::string ServiceUnitDirectory() { return RootedPath(kUnitDirectory); }

std::string ServiceUnitPath(const std::string& service_name) {
  return ServiceUnitDirectory() + "/" + service_name + ".service";
}

bool ServiceUnitText(const std::string& description, const std::string& executable_path,
                     std::string* text) {
  if (executable_path.empty() || executable_path[0] != '/') return false;
  // A line feed would end the ExecStart line and let the rest of the path be read as further
  // settings. The unsigned type keeps UTF-8 bytes from 0x80 up from comparing as negative and
  // being refused.
  for (unsigned char c : executable_path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  std::string unit = "[Unit]\n";
  unit += "Description=" + description + "\n";
  // Wants pulls the target in and After only orders the start behind it, so both are needed.
  unit += "Wants=network-online.target\n";
  unit += "After=network-online.target\n";
  // Started again after an abnormal end, at most 5 times in 10 minutes.
  unit += "StartLimitIntervalSec=600\n";
  unit += "StartLimitBurst=5\n";
  unit += "\n[Service]\n";
  // systemd counts the start as finished only when READY=1 arrives, which is the message for
  // ServiceState::Running.
  unit += "Type=notify\n";
  unit += "ExecStart=" + QuoteExecPath(executable_path) + "\n";
  // An exit with status 0 or a `systemctl stop` does not bring the service back.
  unit += "Restart=on-failure\n";
  unit += "RestartSec=5\n";
  // Room for the connections of many IMAP mailboxes resting in IDLE (docs/service.md).
  unit += "LimitNOFILE=" + std::to_string(kServiceOpenFileLimit) + "\n";
  *text = std::move(unit);
  return true;
}

bool OpenServiceUnitDirectory(std::string* err) {
  return MakeDirectories(ServiceUnitDirectory(), kUnitDirectoryMode, err);
}

bool ServiceUnitExists(const std::string& service_name) {
  struct stat st;
  return stat(ServiceUnitPath(service_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool WriteServiceUnit(const std::string& service_name, const std::string& text, std::string* err) {
  std::string path = ServiceUnitPath(service_name);
  // In the same directory as the target, because rename replaces a file atomically only within one
  // file system. mkostemp fills in the X's in place, so temp names the real file afterwards.
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *err = ErrnoText("cannot create", temp);
    return false;
  }
  // mkostemp creates the file with mode 0600, hence the fchmod. The fsync puts the text on disk
  // before the rename gives it the final name, so a crash does not leave an empty unit there.
  bool ok = fchmod(fd, kUnitFileMode) == 0 &&
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fsync(fd) == 0;
  if (!ok) *err = ErrnoText("cannot write", temp);
  // The close runs in either case, but its error is reported only when no earlier one is already
  // in *err.
  if (close(fd) != 0 && ok) {
    *err = ErrnoText("cannot write", temp);
    ok = false;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    *err = ErrnoText("cannot create", path);
    ok = false;
  }
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  ReloadSystemd();
  return true;
}

bool DeleteServiceUnit(const std::string& service_name, std::string* err) {
  std::string path = ServiceUnitPath(service_name);
  // A unit file that does not exist is a failure too, and no reload follows. Removing the file
  // does not stop a running service; that is StopServiceUnit's part.
  if (unlink(path.c_str()) != 0) {
    *err = ErrnoText("cannot remove", path);
    return false;
  }
  ReloadSystemd();
  return true;
}

void StopServiceUnit(const std::string& service_name) {
  // systemctl adds ".service" to a name without a suffix, and it waits for the stop to finish, so
  // this call blocks until then.
  if (SystemdManagesThisRoot()) RunProgram({SystemctlPath(), "stop", service_name});
}

bool SystemdManagesThisRoot() {
  struct stat st;
  return EnvoyRoot().empty() && stat(kSystemdRunDirectory, &st) == 0 && S_ISDIR(st.st_mode);
}

int RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return -1;
  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  std::vector<char*> args;
  // The pointers refer to argv's own strings, which stay alive throughout; execv takes char* but
  // does not change them.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The control signals are blocked in envoyd; the child gets its signals back.
    pthread_sigmask(SIG_SETMASK, &empty, nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent. The caller sees 127, which it cannot tell from a program that itself exits with
    // 127.
    _exit(127);
  }
  int status = 0;
  // A signal handled during the wait interrupts it with EINTR; giving up then would leave the
  // child as a zombie.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace envoy
