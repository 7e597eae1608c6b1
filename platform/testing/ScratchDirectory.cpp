/*
 * Creates the directory in the constructor and deletes it in the destructor, where errors are
 * ignored.
 */
#include "platform/testing/ScratchDirectory.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace envoy::testing {

ScratchDirectory::ScratchDirectory() {
  char pattern[] = "/tmp/envoy-test-XXXXXX";
  if (mkdtemp(pattern) != nullptr) path_ = pattern;
  // mkdtemp makes the directory with mode 0700, so it is widened here.
  if (!path_.empty()) chmod(path_.c_str(), 0755);
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace envoy::testing
