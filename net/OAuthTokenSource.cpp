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

bool StartsWithIgnoringCase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

// application/x-www-form-urlencoded (RFC 6749 appendix B).
std::string FormEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

void AddField(std::string* body, std::string_view name, std::string_view value) {
  if (!body->empty()) body->push_back('&');
  body->append(name).append("=").append(FormEncode(value));
}

// The parts of the token endpoint's address. false with *err when it is not one to use.
struct Endpoint {
  std::string host;
  int port = 0;
  std::string path;
  std::string query;
  bool tls = false;
};

bool SplitEndpoint(const std::string& url, Endpoint* endpoint, std::string* err) {
  if (url.empty()) {
    *err = "no token endpoint (OAuthTokenUrl) is set";
    return false;
  }
  const bool https = StartsWithIgnoringCase(url, "https://");
  if (!https && !StartsWithIgnoringCase(url, "http://")) {
    *err = "the token endpoint (OAuthTokenUrl) is not an https:// address";
    return false;
  }
  const size_t authority = url.find("://") + 3;
  const size_t authority_end = url.find_first_of("/?#", authority);
  if (url.substr(authority, authority_end - authority).find('@') != std::string::npos) {
    *err = "the token endpoint (OAuthTokenUrl) is not a usable address";
    return false;
  }
  // SplitServiceUrl looks for the scheme in lower case.
  std::string lowered = url;
  for (size_t i = 0; i < (https ? 8u : 7u); ++i) lowered[i] = Lower(lowered[i]);
  std::string path;
  bool tls = false;
  if (!SplitServiceUrl(lowered, &endpoint->host, &endpoint->port, &path, &tls) ||
      endpoint->host.empty() || endpoint->host.find('@') != std::string::npos) {
    *err = "the token endpoint (OAuthTokenUrl) is not a usable address";
    return false;
  }
  endpoint->tls = tls;
  if (!tls && !IsLoopbackHost(endpoint->host)) {
    *err = "the token endpoint <" + endpoint->host +
           "> is not an https:// address, and plain http:// is allowed only to this machine";
    return false;
  }
  const size_t question = path.find('?');
  endpoint->path = path.substr(0, question);
  if (question != std::string::npos) endpoint->query = path.substr(question + 1);
  const size_t hash = endpoint->query.find('#');
  if (hash != std::string::npos) endpoint->query.resize(hash);
  if (endpoint->path.empty()) endpoint->path = "/";
  return true;
}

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
      http_(kHttpDefaultPort, options_.timeout_ms) {
  refresh_token_ = client_.refresh_token;
  http_.SetMaxResponseBytes(kOAuthMaxAnswerBytes);
}

OAuthTokenSource::~OAuthTokenSource() = default;

int64_t OAuthTokenSource::Now() const {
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
      std::string host;
      Endpoint endpoint;
      std::string ignored;
      if (SplitEndpoint(client_.token_url, &endpoint, &ignored)) host = endpoint.host;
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

void OAuthTokenSource::Rejected(const std::string& token) {
  std::lock_guard<std::mutex> guard(mutex_);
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
  Endpoint endpoint;
  if (!SplitEndpoint(client_.token_url, &endpoint, err)) return false;
  const std::string& host = endpoint.host;

  std::string body;
  if (!refresh_token.empty()) {
    AddField(&body, "grant_type", "refresh_token");
    AddField(&body, "refresh_token", refresh_token);
  } else {
    AddField(&body, "grant_type", "client_credentials");
  }
  if (!scope.empty()) AddField(&body, "scope", scope);
  std::string headers;
  headers += "Host: " + host;
  if (endpoint.port > 0) headers += ":" + std::to_string(endpoint.port);
  headers += "\r\n";
  headers += std::string("User-Agent: ") + kUserAgent + "\r\n";
  headers += "Accept: application/json\r\n";
  headers += "Content-Type: application/x-www-form-urlencoded\r\n";
  if (!client_.client_secret.empty()) {
    std::string basic;
    Base64Codec::Encode(FormEncode(client_.client_id) + ":" + FormEncode(client_.client_secret),
                        &basic);
    headers += "Authorization: Basic " + basic + "\r\n";
  } else {
    AddField(&body, "client_id", client_.client_id);
  }
  headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (headers.find_first_of(std::string("\0", 1)) != std::string::npos ||
      host.find_first_of("\r\n") != std::string::npos) {
    *err = "the token endpoint (OAuthTokenUrl) is not a usable address";
    return false;
  }

  http_.SetStopSignal(stop);
  const bool done = http_.Request(endpoint.port, "POST", host, endpoint.path, endpoint.query,
                                  headers, body, endpoint.tls);
  http_.SetStopSignal(nullptr);
  if (!done) {
    if (http_.ResponseTooLarge()) {
      *err = "the answer of the token endpoint <" + host + "> is too large";
    } else if (http_.LastError() == kErrorStopped) {
      *err = "stopped while waiting for the token endpoint <" + host + ">";
    } else if (endpoint.tls && http_.TlsFailed()) {
      *err = "TLS with the token endpoint <" + host + "> failed: " + http_.TlsFailure();
    } else if (http_.LastError() == kErrorWaitTimeout) {
      *err = "the token endpoint <" + host + "> did not answer in time (timed out)";
    } else if (http_.LastError() == kErrorAddressNotAvailable) {
      *err = "the token endpoint <" + host + "> does not resolve";
    } else {
      *err = "the token endpoint <" + host + "> cannot be reached";
    }
    return false;
  }

  const int status = http_.StatusCode();
  JsonValue answer;
  std::string json_error;
  const bool parsed =
      ParseJson(http_.ResponseBody(), &answer, &json_error) && answer.type == JsonType::kObject;
  if (status != 200) {
    const std::string* code = parsed ? answer.StringMember("error") : nullptr;
    if (code == nullptr) {
      *err = "the token endpoint <" + host + "> answered HTTP " + std::to_string(status);
      return false;
    }
    const SecretScrubber secrets = Secrets(refresh_token);
    std::string text = "the token endpoint <" + host + "> refused: " + secrets.Quote(*code, 64);
    const std::string* description = answer.StringMember("error_description");
    if (description != nullptr && !description->empty()) {
      text += " (" + secrets.Quote(*description, 160) + ")";
    }
    *err = text;
    return false;
  }
  if (!parsed) {
    *err = "the answer of the token endpoint <" + host + "> is not a JSON object";
    return false;
  }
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
           Secrets(refresh_token).Quote(type != nullptr ? *type : std::string(), 32) +
           "', not Bearer";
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
