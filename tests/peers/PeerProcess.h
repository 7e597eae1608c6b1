// PeerProcess: runs one of the real-peer launchers of tests/peers for a C++ test.
//
// Start runs `/usr/bin/python3 tests/peers/SCRIPT DIR ARGS...` in a process group of its own,
// reads its "READY <port>" line and keeps the port. The destructor (or Stop) asks the launcher
// to stop with SIGTERM, which ends the server it started, and kills the group if it lingers, so
// a failing test leaves nothing running.
//
// ScratchDirectory (platform/testing) makes a fresh directory under /tmp and removes it with
// everything in it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/testing/ScratchDirectory.h"

namespace envoy::testing {

class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts `script` (a file name in tests/peers) for `directory`; false, with *error set, when
  // it does not say READY within `timeout_ms`.
  bool Start(const std::string& script, const std::string& directory,
             const std::vector<std::string>& arguments, std::string* error, int timeout_ms = 20000);
  void Stop();
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The folder of the launcher scripts (from ENVOY_SOURCE_DIR, else the source tree at build time).
std::string PeersDirectory();

// Writes one message file into MAILDIR/new, readable by the mail user of the Dovecot peer.
// Files sort (and so are numbered by Dovecot) in the order they were written.
bool AddMaildirMessage(const std::string& maildir, const std::string& data);

// Makes the test CA and server certificates of test_ca.py in `directory` (see there).
bool MakeTestCertificates(const std::string& directory);

// Reads a whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace envoy::testing
