// EnvoyCtlCommand: envoyctl, the administrator's view of a running envoyd and its steering
// wheel, through the control socket (service/ControlProtocol.h, service/ControlServer.h).
//
// The command line becomes one request; the daemon's answer is written as it comes (its body to
// `out` for status 0, else to `err` after "envoyctl: "). When no daemon listens on the socket
// (it is missing, or nothing accepts on it), status and queue read the spool directories below
// $ENVOY_ROOT/var/spool/envoyd themselves, read only; the other commands exit kControlNoDaemon.
// A socket the caller may not open is kControlFailed ("permission denied"). The answer is
// waited for at most 60 seconds (a flush waits on its sessions up to 10).
//
// Threads: one call at a time per process (it prints as it goes).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace envoy {

// envoyctl with `args` (without the program name); returns the exit status (ControlProtocol.h).
int RunEnvoyCtl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace envoy
