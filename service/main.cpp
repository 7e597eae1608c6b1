// envoyd: the gateway's daemon. Everything happens in ServiceModule.
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "EnvoyVersion.h"
#include "config/ConfigCheck.h"
#include "platform/DescriptorBudget.h"
#include "service/FindSwitch.h"
#include "service/ServiceModule.h"
#include "session/DefaultSessionFactory.h"

int main(int argc, char** argv) {
  // --help, --check and --version only as the one argument: every other command line is read by the
  // switch scan, as before.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(envoy::kEnvoydUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--check") == 0) {
    return envoy::RunConfigurationCheck("envoyd", std::cout, std::cerr);
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("envoyd %s\n", envoy::kEnvoyVersion);
    return 0;
  }
  // The process holds the clear mailbox passwords: no core file, and no ptrace or
  // /proc/PID/mem by the same user.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  // Each mailbox resting in IMAP IDLE keeps a connection: the soft limit of open files is
  // lifted to the hard one (under the packaged unit both are its LimitNOFILE= already, and its
  // system call filter refuses the change; the limit is used as it is then).
  std::string err;
  envoy::RaiseOpenFileLimit(nullptr, &err);

  // The scheduler runs the sessions as tasks on its pool of workers.
  envoy::ServiceModule module(envoy::DefaultSessionFactory());
  return module.ProcessEntry(envoy::JoinCommandLine(argc, argv));
}
