// ScratchDirectory: a fresh directory under /tmp for one test, removed with everything in it
// when the test ends (tests only).
//
// Its mode is 0755, so peers that run as other users (Dovecot's mail processes) reach the
// files inside. path() is empty when the directory could not be made; Made() says so.
#pragma once

#include <string>

namespace envoy::testing {

class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  bool Made() const { return !path_.empty(); }
  // path() + "/" + name
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace envoy::testing
