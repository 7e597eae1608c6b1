#include "net/OAuthTokenSource.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "mime/Base64Codec.h"
#include "net/JsonText.h"
#include "net/NetErrors.h"
#include "net/ReportText.h"
#include "net/Sasl.h"
#include "net/SecretScrubber.h"
#include "net/SoapExchange.h"
#include "net/StopSignal.h"

namespace envoy {

namespace {

constexpr const char kUserAgent[] = "envoyd";
// How often a caller waiting for another's request looks at its own stop signal.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The digits of a whole number of seconds, at most kOAuthLongestLifetimeSeconds; false for
// anything but digits.
bool ReadSeconds(std::string_view digits, int64_t* seconds) {
  if (digits.empty()) return false;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = std::min<int64_t>(value * 10 + (c - '0'), kOAuthLongestLifetimeSeconds);
  }
  *seconds = value;
  return true;
}

// expires_in as a number of seconds (a number, or a string of digits), at most
// kOAuthLongestLifetimeSeconds, however large the server's.
bool ReadLifetime(const JsonValue& answer, int64_t* lifetime) {
  const JsonValue* expires = answer.Member("expires_in");
  if (expires == nullptr || expires->type == JsonType::kNull) {
    *lifetime = kOAuthDefaultLifetimeSeconds;
    return true;
  }
  if (expires->type != JsonType::kNumber && expires->type != JsonType::kString) return false;
  return ReadSeconds(expires->text, lifetime);
}

// How long a token of `lifetime` seconds (0 to kOAuthLongestLifetimeSeconds) is handed out.
int64_t UsableSeconds(int64_t lifetime) {
  return lifetime - std::min(lifetime / kOAuthExpiryMarginFraction, kOAuthExpiryMarginSeconds);
}

}  // namespace

OAuthTokenSource::OAuthTokenSource(std::string entry_name, OAuthClientSettings client,
                                   OAuthTokenSourceOptions options)
    : entry_name_(std::move(entry_name)),
      client_(std::move(client)),
      options_(std::move(options)),
      refresh_token_(client_.refresh_token) {
  OAuthEndpoint endpoint;
  if (ParseOAuthEndpoint(client_.token_url, kOAuthTokenUrlValue, &endpoint, &endpoint_error_)) {
    endpoint_ = std::make_unique<OAuthEndpointClient>("token endpoint", std::move(endpoint),
                                                      client_, kUserAgent, options_.timeout_ms);
  }
}

OAuthTokenSource::~OAuthTokenSource() = default;

int64_t OAuthTokenSource::Now() const {
  // Token calls this with mutex_ held, so the hook must not call back into this object's locking
  // methods. The steady clock does not jump when the system time is set; only differences of its
  // values matter here.
  if (options_.now_seconds) return options_.now_seconds();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int OAuthTokenSource::Requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_;
}

std::string OAuthTokenSource::RefreshToken() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return refresh_token_;
}

bool OAuthTokenSource::Token(const std::string& scope, const StopSignal* stop, std::string* token,
                             std::string* err) {
  const std::string& wanted = scope.empty() ? client_.scope : scope;
  std::string refresh_token;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ended_before = fetches_ended_;
    for (;;) {
      auto cached = cache_.find(wanted);
      if (cached != cache_.end() && Now() < cached->second.fresh_until) {
        *token = cached->second.token;
        return true;
      }
      // A request for this scope that failed while this caller waited answers it too.
      if (fetches_ended_ != ended_before && last_failed_ && last_failed_scope_ == wanted) {
        *err = last_error_;
        return false;
      }
      if (!fetching_) break;
      if (stop != nullptr && stop->Raised()) {
        *err = "stopped while waiting for the token endpoint";
        return false;
      }
      done_.wait_for(lock, kWaitSlice);
    }
    fetching_ = true;
    ++requests_;
    refresh_token = refresh_token_;
  }

  std::string fetched;
  std::string rotated;
  std::string failure;
  int64_t lifetime = 0;
  const bool ok = Fetch(wanted, refresh_token, stop, &fetched, &lifetime, &rotated, &failure);
  // Only a refresh grant rotates; a refresh token with a client-credentials answer is not used.
  if (refresh_token.empty() || rotated == refresh_token) rotated.clear();
  if (ok && !rotated.empty()) {
    // Stored before the access token is handed out: the server may have retired the old one.
    std::string store_error;
    if (options_.store_refresh_token && !options_.store_refresh_token(rotated, &store_error)) {
      const std::string host = endpoint_ != nullptr ? endpoint_->endpoint().host : "";
      SecretScrubber secrets = Secrets(refresh_token);
      secrets.Add(rotated);
      const std::string text = FormatText(kOAuthRotatedNotStored, entry_name_.c_str(), host.c_str(),
                                          secrets.Scrubbed(store_error).c_str());
      if (options_.report) {
        options_.report(text);
      } else {
        ReportText(text);
      }
    }
  }

  std::lock_guard<std::mutex> guard(mutex_);
  fetching_ = false;
  ++fetches_ended_;
  last_failed_ = !ok;
  last_failed_scope_ = wanted;
  if (ok) {
    if (!rotated.empty()) refresh_token_ = rotated;
    // The sum cannot overflow with a clock that is not near its end; a clock that is saturates.
    const int64_t now = Now();
    const int64_t usable = UsableSeconds(lifetime);
    const int64_t fresh_until =
        now > std::numeric_limits<int64_t>::max() - usable ? std::numeric_limits<int64_t>::max()
                                                           : now + usable;
    cache_[wanted] = Cached{fetched, fresh_until};
    last_error_.clear();
    *token = fetched;
  } else {
    last_error_ = failure;
    *err = failure;
  }
  done_.notify_all();
  return ok;
}

bool OAuthTokenSource::CachedToken(const std::string& scope, std::string* token) {
  const std::string& wanted = scope.empty() ? client_.scope : scope;
  std::lock_guard<std::mutex> guard(mutex_);
  auto cached = cache_.find(wanted);
  if (cached == cache_.end() || Now() >= cached->second.fresh_until) return false;
  *token = cached->second.token;
  return true;
}

void OAuthTokenSource::Rejected(const std::string& token) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Compares the token's text across all scopes. A late refusal of a token that has since been
  // replaced matches nothing, so the newer one stays cached.
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.token == token) {
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
}

SecretScrubber OAuthTokenSource::Secrets(const std::string& refresh_token) const {
  SecretScrubber secrets;
  // As sent, and as sent inside the Basic value and the form.
  for (const std::string* secret : {&client_.client_secret, &refresh_token}) {
    secrets.Add(*secret);
    secrets.Add(FormEncode(*secret));
  }
  return secrets;
}

bool OAuthTokenSource::Fetch(const std::string& scope, const std::string& refresh_token,
                             const StopSignal* stop, std::string* token, int64_t* lifetime,
                             std::string* rotated, std::string* err) {
  if (endpoint_ == nullptr) {
    *err = endpoint_error_;
    return false;
  }
  const std::string host = endpoint_->endpoint().host;
  std::string body;
  if (!refresh_token.empty()) {
    AddFormField(&body, "grant_type", "refresh_token");
    AddFormField(&body, "refresh_token", refresh_token);
  } else {
    AddFormField(&body, "grant_type", "client_credentials");
  }
  if (!scope.empty()) AddFormField(&body, "scope", scope);
  endpoint_->ForgetAddedSecrets();
  endpoint_->AddSecret(refresh_token);
  OAuthAnswer reply;
  if (!endpoint_->Post(body, stop, &reply, err)) return false;
  const SecretScrubber& secrets = endpoint_->Secrets();
  if (reply.status != 200) {
    *err = endpoint_->RefusalText(reply);
    return false;
  }
  if (!reply.object) {
    *err = "the answer of the token endpoint <" + host + "> is not a JSON object";
    return false;
  }
  const JsonValue& answer = reply.json;
  const std::string* access = answer.StringMember("access_token");
  const std::string* type = answer.StringMember("token_type");
  if (access == nullptr || access->empty()) {
    *err = "the answer of the token endpoint <" + host + "> holds no access_token";
    return false;
  }
  std::string lowered_type;
  if (type != nullptr) {
    for (char c : *type) lowered_type.push_back(Lower(c));
  }
  if (lowered_type != "bearer") {
    *err = "the token endpoint <" + host + "> gave a token of type '" +
           secrets.Quote(type != nullptr ? *type : std::string(), 32) + "', not Bearer";
    return false;
  }
  if (!ReadLifetime(answer, lifetime)) {
    *err = "the answer of the token endpoint <" + host + "> holds no usable expires_in";
    return false;
  }
  const std::string* next_refresh = answer.StringMember("refresh_token");
  rotated->clear();
  if (next_refresh != nullptr && !next_refresh->empty()) *rotated = *next_refresh;
  *token = *access;
  return true;
}

}  // namespace envoy
