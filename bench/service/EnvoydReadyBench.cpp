// How long envoyd takes to report READY=1 (and to finish its scheduler's start) with a large
// configuration: fills a scratch store with N enabled entries, registers the installed envoyd
// in that root, starts it with NOTIFY_SOCKET set, and times the sd_notify messages.
//
//   envoyd_ready_bench [ENVOYD] [--limit-ms MS] [N...]
//
// Exits 1 when READY=1 for the largest N took longer than the limit (default 2000 ms, what the
// start must take on an ordinary machine; the suite runs it with a sanity bound far above that,
// and its figures are the printed ones).
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/GatewayConfig.h"
#include "platform/DataProtection.h"
#include "platform/SettingsStore.h"

// Runs the daemon through one whole life per entry count and reports how long each phase took.
// main hands each count to Measure, which fills a scratch store, runs the install step, starts the
// daemon, listens on a datagram socket for its messages, then stops it and removes the directory.
// The children learn their root and socket only from the environment, so the variables must be set
// before the step that needs them. The Result of the last count decides the exit status.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// How long to wait for each notice: a ceiling for a machine that is busy with other work, not a
// figure.
constexpr int kStartCeilingMs = 120000;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool Fill(size_t count, std::string* err) {
  std::unique_ptr<envoy::SettingsStore> store;
  if (envoy::SettingsStore::Open(envoy::SettingsStore::DefaultPath(), &store, err) != 0) {
    return false;
  }
  std::string password;
  // Protected once, and the same text goes into each record, so the fill time holds a single
  // protection however large the count is.
  if (!envoy::ProtectSecret("mailbox-secret", &password, err)) return false;
  envoy::StoreKey mappings;
  std::string path = std::string(envoy::kProductKeyPath) + "\\" + envoy::kMappingsKeyName;
  // One transaction spans all the entries; a failed SetValue rolls the whole set back.
  if (store->CreateKey(envoy::Hive::LocalMachine, path, &mappings, nullptr, err) != 0 ||
      store->BeginTransaction(err) != 0) {
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    char name[32];
    // Zero-padded to seven digits: i = 42 gives "entry0000042". Even a 20-digit number fits the 32
    // bytes.
    std::snprintf(name, sizeof name, "entry%07zu", i);
    // Sixteen fields joined by ';', the last two empty. Only the mailbox name differs between
    // records: box0, box1 and so on.
    std::string record = "127.0.0.1;110;box" + std::to_string(i) + ";" + password +
                         ";http://127.0.0.1/soap;urn:x;127.0.0.1;25;gw.example;gw@example;1;"
                         "/tmp/log;1;0;;";
    record.push_back('\0');
    if (store->SetValue(mappings, name, envoy::StoreValue{envoy::kRegSz, record}, err) != 0) {
      store->RollbackTransaction();
      return false;
    }
  }
  return store->CommitTransaction(err) == 0;
}

// Returns 0 or an error number, as posix_spawn does. The argv pointers borrow the strings of
// `args`, which must outlive the call.
int Spawn(const std::vector<std::string>& args, pid_t* pid) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return posix_spawn(pid, argv[0], nullptr, nullptr, argv.data(), environ);
}

// Gives the exit code, or -1 when a signal ended the child. A wait interrupted by a signal is
// repeated.
int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Result {
  // -1 means the event has not been seen; Measure's receive loop runs while started_ms is still
  // negative.
  double fill_ms = 0, ready_ms = -1, started_ms = -1, stop_ms = -1;
  int exit_status = -1;
};

bool Measure(const std::string& envoyd, size_t count, Result* result, std::string* err) {
  *result = Result{};
  char dir[] = "/tmp/envoy-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    *err = "mkdtemp failed";
    return false;
  }
  setenv("ENVOY_ROOT", dir, 1);
  unsetenv("NOTIFY_SOCKET");
  Clock::time_point fill_start = Clock::now();
  bool ok = Fill(count, err);
  result->fill_ms = MsSince(fill_start);
  pid_t pid;
  if (ok && (Spawn({envoyd, "-Install"}, &pid) != 0 || Wait(pid) != 0)) {
    *err = "envoyd -Install failed";
    ok = false;
  }
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string socket_path = std::string(dir) + "/notify";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  if (ok && bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *err = std::string("bind: ") + std::strerror(errno);
    ok = false;
  }
  if (ok) {
    setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
    Clock::time_point start = Clock::now();
    ok = Spawn({envoyd}, &pid) == 0;
    unsetenv("NOTIFY_SOCKET");
    while (ok && result->started_ms < 0) {
      pollfd fd = {sock, POLLIN, 0};
      if (poll(&fd, 1, kStartCeilingMs) <= 0) {
        *err = "no start message from envoyd within " + std::to_string(kStartCeilingMs / 1000) +
               " s";
        ok = false;
        break;
      }
      char buffer[4096];
      ssize_t got = recv(sock, buffer, sizeof buffer - 1, 0);
      if (got <= 0) continue;
      std::string message(buffer, static_cast<size_t>(got));
      if (message.find("READY=1") != std::string::npos) result->ready_ms = MsSince(start);
      if (message.find("STATUS=Polling") != std::string::npos ||
          message.find("STATUS=Not polling") != std::string::npos) {
        result->started_ms = MsSince(start);
        // Every entry is enabled: the scheduler must have made a session for each.
        std::string expected = "STATUS=Polling " + std::to_string(count) + " mailboxes every 600 s";
        if (message.rfind(expected + "; ", 0) != 0) {  // then the queue's totals
          *err = "unexpected start status: " + message;
          ok = false;
        }
      }
    }
    Clock::time_point stop = Clock::now();
    kill(pid, SIGTERM);
    result->exit_status = Wait(pid);
    result->stop_ms = MsSince(stop);
  }
  close(sock);
  std::filesystem::remove_all(dir);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const char* stage = std::getenv("ENVOY_STAGE");
  std::string envoyd = stage ? std::string(stage) + "/bin/envoyd" : "envoyd";
  double limit_ms = 2000;
  std::vector<size_t> counts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--limit-ms" && i + 1 < argc) {
      limit_ms = std::atof(argv[++i]);
    } else if (!arg.empty() && arg[0] == '/') {
      envoyd = arg;
    } else {
      counts.push_back(std::strtoul(arg.c_str(), nullptr, 10));
    }
  }
  if (counts.empty()) counts = {1000, 100000};
  std::printf("%10s %10s %10s %14s %10s %6s\n", "entries", "fill ms", "READY ms", "sessions ms",
              "stop ms", "exit");
  Result last;
  // Counts run in the order given and `last` is overwritten each time, so the limit is applied to
  // the final one: 100000 with the defaults.
  for (size_t count : counts) {
    std::string err;
    if (!Measure(envoyd, count, &last, &err)) {
      std::fprintf(stderr, "envoyd_ready_bench: %zu entries: %s\n", count, err.c_str());
      // 2 means a measurement failed; 1 is kept for a measured run with a bad exit status or a
      // late READY=1.
      return 2;
    }
    std::printf("%10zu %10.1f %10.1f %14.1f %10.1f %6d\n", count, last.fill_ms, last.ready_ms,
                last.started_ms, last.stop_ms, last.exit_status);
  }
  if (last.exit_status != 0) return 1;
  // A negative time means the start status came without READY=1 before it.
  if (last.ready_ms < 0 || last.ready_ms > limit_ms) {
    std::fprintf(stderr, "envoyd_ready_bench: READY=1 took %.1f ms, more than %.0f ms\n",
                 last.ready_ms, limit_ms);
    return 1;
  }
  return 0;
}
