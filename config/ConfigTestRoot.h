// A scratch ENVOY_ROOT for the configuration tests: each test gets an empty directory as the
// root of the store and the machine key, removed again afterwards.
#pragma once

#include <stdlib.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/testing/ScratchDirectory.h"

namespace envoy {

class ScratchRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("ENVOY_ROOT");
    had_root_ = old != nullptr;
    if (old) old_root_ = old;
    ASSERT_TRUE(scratch_.Made());
    root_ = scratch_.path();
    setenv("ENVOY_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    if (had_root_) {
      setenv("ENVOY_ROOT", old_root_.c_str(), 1);
    } else {
      unsetenv("ENVOY_ROOT");
    }
  }

  testing::ScratchDirectory scratch_;  // removed with the fixture
  bool had_root_ = false;
  std::string old_root_;
  std::string root_;
};

}  // namespace envoy
