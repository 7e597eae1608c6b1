#include "service/InstanceLock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/ConfigTestRoot.h"

namespace envoy {
namespace {

class InstanceLockTest : public ScratchRootTest {};

// Two holders in one process are two open files, so flock keeps them apart as it keeps two
// processes apart; the lock goes with its holder.
TEST_F(InstanceLockTest, OneHolderAtATime) {
  const std::string path = InstanceLock::DefaultPath();
  EXPECT_TRUE(path.ends_with("/var/lib/envoy/envoyd.lock")) << path;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  bool held = true;
  std::string err;
  auto first = std::make_unique<InstanceLock>();
  ASSERT_TRUE(first->Take(path, &held, &err)) << err;
  EXPECT_FALSE(held);

  InstanceLock second;
  EXPECT_FALSE(second.Take(path, &held, &err));
  EXPECT_TRUE(held);

  first.reset();
  EXPECT_TRUE(second.Take(path, &held, &err)) << err;

  InstanceLock nowhere;
  EXPECT_FALSE(nowhere.Take("/dev/null/envoyd.lock", &held, &err));
  EXPECT_FALSE(held) << "a file that cannot be made is no other envoyd";
  EXPECT_FALSE(err.empty());
}

}  // namespace
}  // namespace envoy
