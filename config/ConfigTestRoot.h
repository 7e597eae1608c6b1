// A scratch ENVOY_ROOT for the configuration tests: each test gets an empty directory as the
// root of the store and the machine key, removed again afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "gtest/gtest.h"

namespace envoy {

class ScratchRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("ENVOY_ROOT");
    had_root_ = old != nullptr;
    if (old) old_root_ = old;
    char dir[] = "/tmp/envoy-config-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    setenv("ENVOY_ROOT", dir, 1);
  }
  void TearDown() override {
    if (had_root_) {
      setenv("ENVOY_ROOT", old_root_.c_str(), 1);
    } else {
      unsetenv("ENVOY_ROOT");
    }
    std::filesystem::remove_all(root_);
  }

  bool had_root_ = false;
  std::string old_root_;
  std::string root_;
};

}  // namespace envoy
