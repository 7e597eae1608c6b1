#include "session/MessageFilter.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <utility>

#include "envoy/filter.h"
#include "platform/SettingsStore.h"
#include "session/FilterText.h"

extern char** environ;

namespace envoy {
namespace {

constexpr char kInprocServerValue[] = "InprocServer";
constexpr char kLocalServerValue[] = "LocalServer";
constexpr char kTimeLimitValue[] = "TimeLimit";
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
    if (text.empty() || text.size() > 9) return;
    for (char c : text) {
      if (c < '0' || c > '9') return;
      seconds = seconds * 10 + static_cast<unsigned>(c - '0');
    }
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

// ---- shared library ----

int CopyResult(void* context, const uint16_t* units, size_t count) {
  auto* result = static_cast<std::pair<bool, std::u16string>*>(context);
  result->first = true;
  result->second.assign(reinterpret_cast<const char16_t*>(units), count);
  return 0;
}

bool RunLibrary(const std::string& path, const std::u16string& units, bool input,
                std::u16string* answer, std::string* why) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = dlerror();
    SetWhy(why, std::string("cannot load library: ") + (error ? error : path.c_str()));
    return false;
  }
  auto entry = reinterpret_cast<EnvoyOnProcessMsgFunction>(dlsym(handle, ENVOY_FILTER_ENTRY_POINT));
  if (!entry) {
    dlclose(handle);
    SetWhy(why, "library has no entry point " ENVOY_FILTER_ENTRY_POINT ": " + path);
    return false;
  }
  std::pair<bool, std::u16string> result{false, {}};
  // units.c_str() supplies the zero unit after the text that the contract promises.
  const int rc = entry(reinterpret_cast<const uint16_t*>(units.c_str()), units.size(),
                       input ? 1 : 0, &CopyResult, &result);
  dlclose(handle);
  if (rc != 0) {
    SetWhy(why, "filter returned " + std::to_string(rc));
    return false;
  }
  if (!result.first) {
    SetWhy(why, "filter answered no text");
    return false;
  }
  *answer = std::move(result.second);
  return true;
}

// ---- executable ----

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

bool Spawn(const std::string& path, bool input, int stdin_fd, int stdout_fd, pid_t* pid,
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
  char* argv[] = {const_cast<char*>(path.c_str()),
                  const_cast<char*>(input ? kInputFlag : kOutputFlag), nullptr};
  const int rc = posix_spawn(pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    SetWhy(why, "cannot start " + path + ": " + std::strerror(rc));
    return false;
  }
  return true;
}

// Feeds `text` to the child's standard input and collects its standard output until it closes
// it, both at once so that neither side waits on a full pipe. false when the deadline passes.
// Closes *to_child once everything is written (the filter then sees the end of its input).
bool Exchange(Fd* to_child, int from_child, const std::string& text, int64_t deadline,
              std::string* output) {
  fcntl(to_child->get(), F_SETFL, O_NONBLOCK);
  fcntl(from_child, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  bool writing = !text.empty();
  if (!writing) to_child->Reset();
  char buffer[65536];
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = {from_child, POLLIN, 0};
    if (writing) fds[count++] = {to_child->get(), POLLOUT, 0};
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    const int ready = poll(fds, count, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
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
        output->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return true;
      }
    }
  }
}

// Waits for the child to exit until the deadline; *status set when it did.
bool WaitUntil(pid_t pid, int64_t deadline, int* status) {
  for (;;) {
    const pid_t rc = waitpid(pid, status, WNOHANG);
    if (rc == pid) return true;
    if (rc < 0 && errno != EINTR) return false;
    if (NowMs() >= deadline) return false;
    const timespec pause{0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

bool RunExecutable(const std::string& path, const std::string& text, bool input,
                   std::chrono::milliseconds limit, std::string* output, std::string* why) {
  Fd stdin_read, stdin_write, stdout_read, stdout_write;
  if (!MakePipe(&stdin_read, &stdin_write) || !MakePipe(&stdout_read, &stdout_write)) {
    SetWhy(why, std::string("pipe: ") + std::strerror(errno));
    return false;
  }
  SigpipeBlock sigpipe_block;
  const int64_t deadline = NowMs() + limit.count();
  pid_t pid = -1;
  if (!Spawn(path, input, stdin_read.get(), stdout_write.get(), &pid, why)) return false;
  stdin_read.Reset();
  stdout_write.Reset();
  const bool finished = Exchange(&stdin_write, stdout_read.get(), text, deadline, output);
  int status = 0;
  if (!finished || !WaitUntil(pid, deadline, &status)) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    SetWhy(why, "filter overran its time limit of " + std::to_string(limit.count()) +
                    " ms and was killed: " + path);
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    SetWhy(why, WIFEXITED(status)
                    ? "filter exited with status " + std::to_string(WEXITSTATUS(status))
                    : "filter ended by signal " + std::to_string(WTERMSIG(status)));
    return false;
  }
  return true;
}

}  // namespace

MessageFilter::MessageFilter(std::string store_path) : store_path_(std::move(store_path)) {}

bool MessageFilter::Run(const std::string& prog_id, const std::string& charset, bool input,
                        std::string* message, std::string* why) const {
  Registration reg;
  if (!LookUp(store_path_, prog_id, &reg, why)) return false;
  std::u16string units;
  if (!TextToFilterString(*message, charset, &units)) {
    SetWhy(why, "message is not valid text in charset <" + charset + ">");
    return false;
  }
  std::u16string answer;
  if (!reg.library.empty()) {
    if (!RunLibrary(reg.library, units, input, &answer, why)) return false;
  } else {
    std::string utf8_in, utf8_out;
    Utf16ToUtf8(units, &utf8_in);  // cannot fail: TextToFilterString checked the pairs
    if (!RunExecutable(reg.executable, utf8_in, input, reg.time_limit, &utf8_out, why)) {
      return false;
    }
    // A NUL is no part of a text; Utf8ToUtf16 catches every other byte that is not one.
    if (utf8_out.find('\0') != std::string::npos || !Utf8ToUtf16(utf8_out, &answer)) {
      SetWhy(why, "filter answered something that is not UTF-8 text");
      return false;
    }
  }
  std::string result;
  if (!FilterStringToText(answer, &result)) {
    SetWhy(why, "filter answered a broken surrogate pair");
    return false;
  }
  *message = std::move(result);
  return true;
}

}  // namespace envoy
