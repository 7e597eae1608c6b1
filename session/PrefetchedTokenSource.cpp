#include "session/PrefetchedTokenSource.h"

#include <utility>

#include "platform/SecretWipe.h"

namespace envoy {

PrefetchedTokenSource::PrefetchedTokenSource(std::shared_ptr<AccessTokenSource> source,
                                             std::string scope)
    : source_(std::move(source)), scope_(std::move(scope)) {}

bool PrefetchedTokenSource::TakeSlotWithToken(SessionHost* host, PolledSession* session,
                                              const StopSignal* stop,
                                              std::chrono::milliseconds deadline_after) {
  WipeSecret(&token_);
  error_.clear();
  in_hand_ = true;
  token_ok_ = source_->CachedToken(scope_, &token_);
  if (!token_ok_) {
    // A request (or a wait for one in hand) holds no slot of the mail server: its other
    // mailboxes go on meanwhile.
    host->GiveBackServerSlot(session);
    token_ok_ = source_->Token(scope_, stop, &token_, &error_);
  }
  return host->TakeServerSlot(session, stop, host->Now() + deadline_after);
}

bool PrefetchedTokenSource::Token(const std::string& scope, const StopSignal* stop,
                                  std::string* token, std::string* err) {
  if (!in_hand_ || scope != scope_) return source_->Token(scope, stop, token, err);
  in_hand_ = false;
  if (!token_ok_) {
    *err = error_;
    return false;
  }
  *token = token_;
  WipeSecret(&token_);
  return true;
}

void PrefetchedTokenSource::Rejected(const std::string& token) {
  in_hand_ = false;
  WipeSecret(&token_);
  source_->Rejected(token);
}

bool PrefetchedTokenSource::CachedToken(const std::string& scope, std::string* token) {
  return source_->CachedToken(scope, token);
}

}  // namespace envoy
