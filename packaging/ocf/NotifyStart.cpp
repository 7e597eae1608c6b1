// envoy-notify-start: starts a program as a service manager would and returns once it is ready.
//
//   envoy-notify-start SECONDS PROGRAM [ARGUMENT...]
//
// The resource agent starts envoyd through it, since envoyd runs as a service (it polls) only
// when a service manager's notify socket is named in NOTIFY_SOCKET. It binds a datagram socket
// of its own in the abstract namespace (nothing to clean up, nothing on disk), starts PROGRAM in
// a session of its own with NOTIFY_SOCKET naming that socket, and waits for "READY=1" sent by
// PROGRAM's own process (SO_PASSCRED: a message from any other process is ignored). Then it
// prints PROGRAM's pid and exits 0, and PROGRAM runs on. Its later status messages go nowhere,
// which sd_notify takes as an unreachable manager and nothing more.
//
// Exit status: 0 ready (the pid on standard output); 1 PROGRAM ended before it was ready, or
// was not ready within SECONDS (it is then killed); 2 bad usage or no socket. PROGRAM's
// standard output and error both go to this process's standard error.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* kUsageText = "usage: envoy-notify-start SECONDS PROGRAM [ARGUMENT...]\n";
constexpr const char* kEndedText = "envoy-notify-start: %s ended before it was ready (%s %d)\n";
constexpr const char* kNotReadyText =
    "envoy-notify-start: %s was not ready within %ld seconds; killed\n";
constexpr std::string_view kReadyLine = "READY=1";
constexpr int kSliceMs = 100;

long long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// true when one line of the notification `text` is READY=1.
bool SaysReady(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (text.substr(0, end) == kReadyLine) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

// Reads one datagram; true when `child` sent it and it says READY=1.
bool ReadyFrom(int fd, pid_t child) {
  char data[4096];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec io{data, sizeof data};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n <= 0) return false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS) continue;
    ucred credentials;
    std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
    if (credentials.pid != child) return false;
    return SaysReady(std::string_view(data, static_cast<size_t>(n)));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const long seconds = argc >= 3 ? std::strtol(argv[1], &end, 10) : 0;
  if (argc < 3 || end == argv[1] || *end != '\0' || seconds <= 0) {
    std::fputs(kUsageText, stderr);
    return 2;
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // The abstract name: "@" in NOTIFY_SOCKET, a leading NUL in the address.
  const std::string name =
      "envoy-notify-start/" + std::to_string(getpid()) + "/" + std::to_string(NowMs());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    std::fprintf(stderr, "envoy-notify-start: notify socket: %s\n", std::strerror(errno));
    return 2;
  }
  const std::string variable = "@" + name;
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "envoy-notify-start: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (child == 0) {
    setsid();
    // Standard output is the pid's alone: a caller reading it to its end must not wait on
    // PROGRAM.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setenv("NOTIFY_SOCKET", variable.c_str(), 1);
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "envoy-notify-start: %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  const long long deadline = NowMs() + seconds * 1000;
  for (;;) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      const bool signalled = WIFSIGNALED(status);
      std::fprintf(stderr, kEndedText, argv[2], signalled ? "signal" : "exit status",
                   signalled ? WTERMSIG(status) : WEXITSTATUS(status));
      return 1;
    }
    const long long left = deadline - NowMs();
    if (left <= 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      std::fprintf(stderr, kNotReadyText, argv[2], seconds);
      return 1;
    }
    pollfd descriptor{fd, POLLIN, 0};
    const int ready = poll(&descriptor, 1, static_cast<int>(left < kSliceMs ? left : kSliceMs));
    if (ready > 0 && ReadyFrom(fd, child)) {
      std::printf("%d\n", static_cast<int>(child));
      return 0;
    }
  }
}
