#include "session/MessageFilter.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/FilterRegistration.h"
#include "filterhost/FilterLibrary.h"
#include "net/DescriptorWait.h"
#include "net/StopSignal.h"
#include "platform/AsciiText.h"
#include "platform/ServiceManager.h"
#include "platform/SettingsStore.h"
#include "platform/FilterText.h"

extern char** environ;

namespace envoy {
namespace {

constexpr const char* kInprocServerValue = kFilterInprocServerValue;
constexpr const char* kLocalServerValue = kFilterLocalServerValue;
constexpr const char* kTimeLimitValue = kFilterTimeLimitValue;
constexpr char kInputFlag[] = "--input";
constexpr char kOutputFlag[] = "--output";

void SetWhy(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}

struct Registration {
  std::string library;     // InprocServer, or empty
  std::string executable;  // LocalServer, or empty
  std::chrono::milliseconds time_limit = MessageFilter::kDefaultTimeLimit;
};

// A path value: a string without embedded NULs (trailing ones are the terminator), absolute.
bool ReadPath(SettingsStore* store, const StoreKey& key, const char* name, std::string* path) {
  StoreValue value;
  if (store->QueryValue(key, name, &value) != kStoreOk) return false;
  if (value.type != kRegSz && value.type != kRegExpandSz) return false;
  std::string text = std::move(value.data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (text.empty() || text[0] != '/' || text.find('\0') != std::string::npos) return false;
  *path = std::move(text);
  return true;
}

void ReadTimeLimit(SettingsStore* store, const StoreKey& key, std::chrono::milliseconds* limit) {
  StoreValue value;
  if (store->QueryValue(key, kTimeLimitValue, &value) != kStoreOk) return;
  uint64_t seconds = 0;
  if (value.type == kRegDword && value.data.size() == 4) {
    for (int i = 3; i >= 0; --i) seconds = seconds << 8 | static_cast<unsigned char>(value.data[i]);
  } else if (value.type == kRegSz || value.type == kRegExpandSz) {
    std::string text = value.data;
    while (!text.empty() && text.back() == '\0') text.pop_back();
    if (text.size() > 9 || !ParseDecimal(text, &seconds)) return;
  } else {
    return;
  }
  if (seconds >= 1) *limit = std::chrono::seconds(seconds);
}

bool LookUp(const std::string& store_path, const std::string& prog_id, Registration* reg,
            std::string* why) {
  if (prog_id.empty() || prog_id.find('\\') != std::string::npos) {
    SetWhy(why, "not a ProgID: <" + prog_id + ">");
    return false;
  }
  std::unique_ptr<SettingsStore> store;
  std::string err;
  if (SettingsStore::Open(store_path, &store, &err) != kStoreOk) {
    SetWhy(why, "settings store: " + err);
    return false;
  }
  StoreKey key;
  if (store->OpenKey(Hive::ClassesRoot, prog_id, &key) != kStoreOk) {
    SetWhy(why, "not registered: <" + prog_id + ">");
    return false;
  }
  if (!ReadPath(store.get(), key, kInprocServerValue, &reg->library) &&
      !ReadPath(store.get(), key, kLocalServerValue, &reg->executable)) {
    SetWhy(why, "no absolute InprocServer or LocalServer path: <" + prog_id + ">");
    return false;
  }
  ReadTimeLimit(store.get(), key, &reg->time_limit);
  return true;
}

// ---- filter processes ----

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool MakePipe(Fd* read_end, Fd* write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end->Reset(fds[0]);
  write_end->Reset(fds[1]);
  return true;
}

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// While a filter runs, a write to its closed standard input raises SIGPIPE for this thread.
// The signal is blocked for the call and a pending one is taken away afterwards, so the
// process's own disposition is never involved.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    if (!was_pending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

bool Spawn(const std::vector<std::string>& args, int stdin_fd, int stdout_fd, pid_t* pid,
           std::string* why) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  // Descriptors opened by other threads without close-on-exec must not reach the filter.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_USEVFORK);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawn(pid, args[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    SetWhy(why, "cannot start " + args[0] + ": " + std::strerror(rc));
    return false;
  }
  return true;
}

// How the wait for a filter process ended.
enum class Wait { kDone, kTimedOut, kStopped, kTooLarge, kNoRoom, kFailed };

// Waits until one of `fds` is ready, the deadline (NowMs, the steady clock) passes or the stop
// signal is raised.
Wait WaitForFilter(pollfd* fds, size_t count, const StopSignal* stop, int64_t deadline) {
  const std::chrono::steady_clock::time_point until{std::chrono::milliseconds(deadline)};
  switch (WaitForDescriptors(fds, count, stop, until)) {
    case WaitResult::kReady:
      return Wait::kDone;
    case WaitResult::kStopped:
      return Wait::kStopped;
    case WaitResult::kDeadline:
      return Wait::kTimedOut;
    case WaitResult::kFailed:
      return Wait::kFailed;
  }
  return Wait::kFailed;
}

// Where a filter's answer is collected: in memory up to kFilterMemoryBytes, and beyond that in
// an unnamed file in the temporary directory, so that an answer that grows to the bound (or past
// it, to be refused) costs its bytes on disk and not in memory.
class Answer {
 public:
  enum class Added { kOk, kTooLarge, kNoRoom };

  explicit Answer(size_t max) : max_(max) {}

  // Adds `n` bytes: kTooLarge when they would take the answer beyond the bound; kNoRoom (with
  // *why set) when the file cannot be made or written.
  Added Add(const char* data, size_t n, std::string* why) {
    if (n > max_ - size_) return Added::kTooLarge;
    if (file_.get() < 0 && size_ + n <= kFilterMemoryBytes) {
      memory_.append(data, n);
      size_ += n;
      return Added::kOk;
    }
    if (file_.get() < 0) {
      if (!MakeFile(why) || !WriteFile(memory_.data(), memory_.size(), why)) return Added::kNoRoom;
      std::string().swap(memory_);
    }
    if (!WriteFile(data, n, why)) return Added::kNoRoom;
    size_ += n;
    return Added::kOk;
  }

  // The whole answer into *text (replacing it); false with *why when the file cannot be read.
  bool Take(std::string* text, std::string* why) {
    if (file_.get() < 0) {
      *text = std::move(memory_);
      return true;
    }
    std::string bytes(size_, '\0');
    for (size_t at = 0; at < size_;) {
      const ssize_t n = pread(file_.get(), bytes.data() + at, size_ - at, static_cast<off_t>(at));
      if (n <= 0 && !(n < 0 && errno == EINTR)) {
        SetWhy(why, "reading back the filter's answer from " + Directory() + ": " +
                        (n == 0 ? "file cut short" : std::strerror(errno)));
        return false;
      }
      if (n > 0) at += static_cast<size_t>(n);
    }
    file_.Reset();
    *text = std::move(bytes);
    return true;
  }

 private:
  static std::string Directory() {
    const char* dir = getenv("TMPDIR");
    return dir && dir[0] == '/' ? dir : "/tmp";
  }

  // An unnamed file where the file system allows it, else a named one removed at once: either
  // way nothing is left behind, whatever happens to the process.
  bool MakeFile(std::string* why) {
    const std::string dir = Directory();
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::string name = dir + "/envoy-filter-XXXXXX";
      fd = mkostemp(name.data(), O_CLOEXEC);
      if (fd >= 0) unlink(name.c_str());
    }
    if (fd < 0) {
      SetWhy(why, "cannot keep the filter's answer in " + dir + ": " + std::strerror(errno));
      return false;
    }
    file_.Reset(fd);
    return true;
  }

  bool WriteFile(const char* data, size_t n, std::string* why) {
    while (n > 0) {
      const ssize_t written = write(file_.get(), data, n);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        SetWhy(why, "cannot keep the filter's answer in " + Directory() + ": " +
                        std::strerror(written < 0 ? errno : ENOSPC));
        return false;
      }
      data += written;
      n -= static_cast<size_t>(written);
    }
    return true;
  }

  const size_t max_;
  size_t size_ = 0;
  std::string memory_;
  Fd file_;
};

// Feeds `text` to the child's standard input and collects its standard output until it closes
// it, both at once so that neither side waits on a full pipe. Closes *to_child once everything
// is written (the filter then sees the end of its input). Stops reading at once when the output
// would grow beyond its bound.
Wait Exchange(Fd* to_child, int from_child, std::string_view text, int64_t deadline,
              const StopSignal* stop, Answer* output, std::string* why) {
  // The stop signal is in every wait; RunProcess has looked at it before.
  fcntl(to_child->get(), F_SETFL, O_NONBLOCK);
  fcntl(from_child, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  bool writing = !text.empty();
  if (!writing) to_child->Reset();
  char buffer[65536];
  for (;;) {
    pollfd fds[2];
    size_t count = 0;
    fds[count++] = {from_child, POLLIN, 0};
    if (writing) fds[count++] = {to_child->get(), POLLOUT, 0};
    const Wait waited = WaitForFilter(fds, count, stop, deadline);
    if (waited != Wait::kDone) return waited;
    if (writing && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(to_child->get(), text.data() + written, text.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A filter that closes its input before reading all of it has decided not to: its
      // answer is still what counts.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == text.size()) {
        writing = false;
        to_child->Reset();
      }
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t n = read(from_child, buffer, sizeof buffer);
      if (n > 0) {
        switch (output->Add(buffer, static_cast<size_t>(n), why)) {
          case Answer::Added::kOk:
            break;
          case Answer::Added::kTooLarge:
            return Wait::kTooLarge;
          case Answer::Added::kNoRoom:
            return Wait::kNoRoom;
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return Wait::kDone;
      }
    }
  }
}

// Waits for the child to exit, until the deadline or a stop; *status set when it did.
Wait Reap(pid_t pid, int64_t deadline, const StopSignal* stop, int* status) {
  Fd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    const pid_t rc = waitpid(pid, status, WNOHANG);
    if (rc == pid) return Wait::kDone;
    if (rc < 0 && errno != EINTR) return Wait::kFailed;
    if (stop && stop->Raised()) return Wait::kStopped;
    if (exited.get() >= 0) {
      pollfd process = {exited.get(), POLLIN, 0};
      const Wait waited = WaitForFilter(&process, 1, stop, deadline);
      if (waited != Wait::kDone) return waited;
    } else {
      // No process descriptor (an old kernel): look again shortly.
      if (NowMs() >= deadline) return Wait::kTimedOut;
      const timespec pause{0, 2 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
}

struct ProcessRun {
  std::vector<std::string> args;  // the program first
  std::chrono::milliseconds limit;
  size_t max_output;
  const StopSignal* stop;
};

// Runs the filter process of `run` over `text`. true when it exited with status 0 and
// *output holds what it wrote; otherwise *exit_status (when it exited by itself, else empty)
// and *why say what happened. A process that overruns its limit, answers beyond the bound or
// is stopped has its process group killed.
bool RunProcess(const ProcessRun& run, std::string_view text, std::string* output,
                std::optional<int>* exit_status, std::string* why) {
  exit_status->reset();
  if (run.stop && run.stop->Raised()) {
    SetWhy(why, "stopped");
    return false;
  }
  Fd stdin_read, stdin_write, stdout_read, stdout_write;
  if (!MakePipe(&stdin_read, &stdin_write) || !MakePipe(&stdout_read, &stdout_write)) {
    SetWhy(why, std::string("pipe: ") + std::strerror(errno));
    return false;
  }
  SigpipeBlock sigpipe_block;
  const int64_t deadline = NowMs() + run.limit.count();
  pid_t pid = -1;
  if (!Spawn(run.args, stdin_read.get(), stdout_write.get(), &pid, why)) return false;
  stdin_read.Reset();
  stdout_write.Reset();
  Answer answer(run.max_output);
  Wait waited = Exchange(&stdin_write, stdout_read.get(), text, deadline, run.stop, &answer, why);
  stdout_read.Reset();
  int wait_status = 0;
  if (waited == Wait::kDone) waited = Reap(pid, deadline, run.stop, &wait_status);
  if (waited != Wait::kDone) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    switch (waited) {
      case Wait::kTimedOut:
        SetWhy(why, "filter overran its time limit of " + std::to_string(run.limit.count()) +
                        " ms and was killed: " + run.args.back());
        break;
      case Wait::kStopped:
        SetWhy(why, "stopped");
        break;
      case Wait::kNoRoom:
        break;  // Answer said why
      case Wait::kTooLarge:
        SetWhy(why, "filter answered more than " + std::to_string(run.max_output) +
                        " bytes and was killed: " + run.args.back());
        break;
      default:
        SetWhy(why, std::string("waiting for the filter: ") + std::strerror(errno));
        break;
    }
    return false;
  }
  if (!WIFEXITED(wait_status)) {
    SetWhy(why, "filter ended by signal " + std::to_string(WTERMSIG(wait_status)) + ": " +
                    run.args.back());
    return false;
  }
  *exit_status = WEXITSTATUS(wait_status);
  if (**exit_status != 0) {
    SetWhy(why, "filter exited with status " + std::to_string(**exit_status));
    return false;
  }
  return answer.Take(output, why);
}

std::string FindHostPath() {
  std::string self, err;
  if (OwnExecutablePath(&self, &err)) {
    const std::string dir = self.substr(0, self.rfind('/') + 1);
    std::string beside = dir + "../libexec/envoy/envoy-filter-host";
    if (access(beside.c_str(), X_OK) == 0) {
      char resolved[PATH_MAX];
      if (realpath(beside.c_str(), resolved)) return resolved;
      return beside;
    }
  }
  return ENVOY_FILTER_HOST_INSTALLED;
}

}  // namespace

MessageFilter::MessageFilter(std::string store_path) : store_path_(std::move(store_path)) {}

const std::string& MessageFilter::DefaultHostPath() {
  static const std::string path = FindHostPath();
  return path;
}

bool MessageFilter::Run(const std::string& prog_id, const std::string& charset, bool input,
                        std::string* message, std::string* why) const {
  Registration reg;
  if (!LookUp(store_path_, prog_id, &reg, why)) return false;
  std::string converted;
  std::string_view utf8_in;
  if (!TextToFilterUtf8(*message, charset, &converted, &utf8_in)) {
    SetWhy(why, "message is not valid text in charset <" + charset + ">");
    return false;
  }
  const char* flag = input ? kInputFlag : kOutputFlag;
  ProcessRun run{{}, reg.time_limit, max_output_bytes_, stop_};
  if (!reg.library.empty()) {
    run.args = {host_path_.empty() ? DefaultHostPath() : host_path_, flag, reg.library};
  } else {
    run.args = {reg.executable, flag};
  }
  std::string utf8_out;
  std::optional<int> exit_status;
  if (!RunProcess(run, utf8_in, &utf8_out, &exit_status, why)) {
    // The host says in its exit status what the library did.
    if (!reg.library.empty() && exit_status.value_or(0) > 0) {
      SetWhy(why, FilterHostStatusText(*exit_status) + ": " + reg.library);
    }
    return false;
  }
  std::string().swap(converted);
  if (!FilterAnswerToText(&utf8_out)) {
    SetWhy(why, "filter answered something that is not UTF-8 text");
    return false;
  }
  *message = std::move(utf8_out);
  return true;
}

}  // namespace envoy
