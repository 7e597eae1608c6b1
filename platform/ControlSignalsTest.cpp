// ControlSignals in a child process each, since they change the signal mask: a stop signal is
// read from the signalfd, and when no signalfd can be made it still ends the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/ServiceManager.h"

namespace envoy {
namespace {

// Runs `child` in a forked process and returns its wait status. The child exits with what
// `child` returns unless a signal ends it first.
int InChild(const std::function<int()>& child) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child());
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(ControlSignalsTest, StopSignalIsReadOrStillEndsTheProcess) {
  // Opened: SIGTERM waits in the signalfd and reads as a stop.
  int status = InChild([] {
    ControlSignals signals;
    std::string err;
    if (!signals.Open(false, &err)) return 10;
    raise(SIGTERM);
    ServiceControl control;
    int number = 0;
    if (!signals.Read(&control, &number)) return 11;
    return control == ServiceControl::Stop && number == SIGTERM ? 0 : 12;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // No descriptor left for the signalfd: Open fails, and SIGTERM is not left blocked.
  status = InChild([] {
    const int lowest_free = dup(0);
    if (lowest_free < 0) return 20;
    close(lowest_free);
    const rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 21;
    ControlSignals signals;
    std::string err;
    if (signals.Open(false, &err)) return 22;
    if (err.rfind("signalfd: ", 0) != 0) return 23;
    raise(SIGTERM);
    return 24;  // not reached: the signal ends the process
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace envoy
