/*
 * Places fixed paths below the root that ENVOY_ROOT names, creates directory chains one level at a
 * time, and hands a new file to its directory's owner.
 */
#include "platform/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace envoy {

std::string EnvoyRoot() {
  const char* root = std::getenv("ENVOY_ROOT");
  std::string text = root ? root : "";
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string RootedPath(std::string_view absolute_path) {
  return EnvoyRoot() + std::string(absolute_path);
}

bool MakeDirectories(const std::string& directory, unsigned mode, std::string* err) {
  std::string partial;
  size_t pos = 0;
  // For "/a/b" the prefixes are "", "/a" and "/a/b". The empty one is skipped, and a doubled slash
  // only repeats a directory that mkdir answers with EEXIST.
  while (pos <= directory.size()) {
    size_t slash = directory.find('/', pos);
    if (slash == std::string::npos) slash = directory.size();
    partial = directory.substr(0, slash);
    pos = slash + 1;
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      *err = "cannot create directory " + partial + ": " + std::strerror(errno);
      return false;
    }
  }
  // mkdir also reports EEXIST for a plain file of that name, so this check decides the result.
  struct stat st;
  if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *err = "not a directory: " + directory;
    return false;
  }
  return true;
}

void GiveNewFileToDirectoryOwner(int fd, const std::string& directory) {
  struct stat st;
  if (geteuid() != 0 || stat(directory.c_str(), &st) != 0 || st.st_uid == 0) return;
  if (fchown(fd, st.st_uid, st.st_gid) != 0) return;
}

}  // namespace envoy
