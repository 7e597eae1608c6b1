// Fixed file locations of the Linux build.
//
// Every fixed path of the platform stand-ins (the settings store, the machine key, the unit
// file, the spool) lives below one root, taken from the ENVOY_ROOT environment variable. It is
// empty by default, so the paths are the usual system ones; tests and packaging point it at a
// scratch directory. Thread-safe: the variable is read on each call and never written.
#pragma once

#include <string>
#include <string_view>

namespace envoy {

// The value of ENVOY_ROOT without trailing slashes; empty when unset.
std::string EnvoyRoot();

// `absolute_path` (which starts with '/') placed below EnvoyRoot().
std::string RootedPath(std::string_view absolute_path);

// Creates `directory` and its missing parents with `mode`. true when it exists afterwards;
// false with *err set otherwise.
bool MakeDirectories(const std::string& directory, unsigned mode, std::string* err);

// For a file the process has just created in `directory`: when the process runs as root and
// the directory belongs to another user, the file is given to that user and the directory's
// group. So envoyreg and envoycfg run by root keep the daemon's files (the store in
// /var/lib/envoy, the machine key) the daemon's, as SQLite does for its own journal files; in
// root's directories nothing changes. A failure leaves the file as it is.
void GiveNewFileToDirectoryOwner(int fd, const std::string& directory);

}  // namespace envoy
