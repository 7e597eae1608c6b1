// CapturingLogSink: collects every LogEvent text while it is installed (tests only).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/LogEvent.h"

namespace envoy::testing {

// Installs itself as the log sink on construction and puts the previous one back on destruction,
// so nested sinks must be destroyed in reverse order; Write and Texts share one mutex, and Texts
// returns a copy.
class CapturingLogSink : public LogSink {
 public:
  CapturingLogSink() { previous_ = SetLogSink(this); }
  ~CapturingLogSink() override { SetLogSink(previous_); }

  void Write(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.emplace_back(text);
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  LogSink* previous_;
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace envoy::testing
