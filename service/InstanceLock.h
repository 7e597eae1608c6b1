// InstanceLock: one running envoyd per ENVOY_ROOT.
//
// A running envoyd (as a service or as a local run) holds an exclusive flock(2) on the lock
// file beside its settings store, $ENVOY_ROOT/var/lib/envoy/envoyd.lock, for as long as the
// process lives; the kernel drops it when the process ends, however it ends, so a crash leaves
// nothing to clean up. The file is opened close-on-exec, so no filter or other child keeps the
// lock after envoyd. The registration commands take no lock.
//
// Threads: Take is called once, on the main thread, before any other thread exists.
#pragma once

#include <string>

namespace envoy {

// Reported on standard error (after "envoyd: ") and to syslog when the lock is held elsewhere.
inline constexpr const char* kAlreadyRunningText =
    "another envoyd is already running on this root (it holds %s); not started";
inline constexpr const char* kLockFailedText = "cannot take the instance lock %s: %s";
// The exit status of a start refused for the lock.
inline constexpr int kAlreadyRunningExitCode = 3;

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // The lock file of the settings store at SettingsStore::DefaultPath().
  static std::string DefaultPath();

  // Takes the lock on `path` without waiting. false: *held_elsewhere says whether another
  // process holds it (else the file could not be made or locked, and *err says why).
  bool Take(const std::string& path, bool* held_elsewhere, std::string* err);

 private:
  int fd_ = -1;
};

}  // namespace envoy
