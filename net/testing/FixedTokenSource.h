// FixedTokenSource: an AccessTokenSource for tests that hands out the tokens it was given, in
// order (the last one again once they are used up), or fails with a given error, and counts
// what it was asked.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/AccessTokenSource.h"

namespace envoy::testing {

class FixedTokenSource : public AccessTokenSource {
 public:
  explicit FixedTokenSource(std::vector<std::string> tokens, std::string error = "")
      : tokens_(std::move(tokens)), error_(std::move(error)) {}

  bool Token(const std::string& scope, const StopSignal*, std::string* token,
             std::string* err) override {
    std::lock_guard<std::mutex> guard(lock_);
    scopes_.push_back(scope);
    if (tokens_.empty()) {
      *err = error_;
      return false;
    }
    *token = tokens_[next_ < tokens_.size() ? next_ : tokens_.size() - 1];
    ++next_;
    return true;
  }
  void Rejected(const std::string& token) override {
    std::lock_guard<std::mutex> guard(lock_);
    rejected_.push_back(token);
  }

  // The scopes of every Token call, in order.
  std::vector<std::string> Scopes() {
    std::lock_guard<std::mutex> guard(lock_);
    return scopes_;
  }
  std::vector<std::string> RejectedTokens() {
    std::lock_guard<std::mutex> guard(lock_);
    return rejected_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> tokens_;
  std::string error_;
  size_t next_ = 0;
  std::vector<std::string> scopes_;
  std::vector<std::string> rejected_;
};

}  // namespace envoy::testing
