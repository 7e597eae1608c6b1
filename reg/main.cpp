// envoyreg: the shell's editor of the settings store (see reg/EnvoyRegCommand.h).
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/SettingsStore.h"
#include "reg/EnvoyRegCommand.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The commands that hold a secret in memory leave no core file with it, and other processes
  // of the user cannot attach to read it.
  if (!args.empty() && (args[0] == "protect" || args[0] == "authorize")) {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }
  // A secret typed at a terminal is not echoed.
  termios saved{};
  bool quiet = !args.empty() && args[0] == "protect" && isatty(STDIN_FILENO) &&
               tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    std::cerr << "Secret: " << std::flush;
  }
  int status =
      envoy::RunEnvoyReg(args, envoy::SettingsStore::DefaultPath(), std::cin, std::cout, std::cerr);
  if (quiet) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  return status;
}
