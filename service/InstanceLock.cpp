/*
 * Holds an exclusive, non-blocking file lock through one open descriptor: Take keeps the
 * descriptor in fd_ and the destructor closes it, which gives the lock up.
 */
#include "service/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/SettingsStore.h"

namespace envoy {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

std::string InstanceLock::DefaultPath() {
  std::string path = SettingsStore::DefaultPath();
  const size_t slash = path.rfind('/');
  path.resize(slash == std::string::npos ? 0 : slash + 1);
  return path + "envoyd.lock";
}

bool InstanceLock::Take(const std::string& path, bool* held_elsewhere, std::string* err) {
  *held_elsewhere = false;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *err = std::strerror(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may change errno.
    const int error = errno;
    close(fd);
    *held_elsewhere = error == EWOULDBLOCK;
    *err = std::strerror(error);
    return false;
  }
  // Reached only with the new lock held, so a failed Take leaves an earlier descriptor open.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  return true;
}

}  // namespace envoy
