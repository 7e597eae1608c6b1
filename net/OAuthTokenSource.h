// OAuthTokenSource: the access tokens of one entry, from its OAuth 2.0 token endpoint
// (RFC 6749), shared by every connection of the entry.
//
// Grants: with a refresh token (OAuthRefreshToken) the refresh-token grant, else the
// client-credentials grant; both POST an application/x-www-form-urlencoded body (grant_type,
// refresh_token, scope) to OAuthTokenUrl through the endpoint client that the device grant uses
// too (OAuthEndpoint.h): its endpoint check (https://, or http:// to a loopback address; any
// other address is refused before anything is sent), its form encoding, its client
// authentication (HTTP Basic for a client with a secret, else client_id in the form) and its
// error texts.
//
// The answer: a 200 with a JSON object holding access_token, token_type "Bearer" (any case) and
// expires_in (seconds; a number, or a string of digits as some servers send it; missing:
// kOAuthDefaultLifetimeSeconds; more than kOAuthLongestLifetimeSeconds: that). A token is kept
// for each scope for the safe part of its lifetime: its lifetime less a margin of a tenth of it,
// at most kOAuthExpiryMarginSeconds (a token of 30 s is used for 27 s, one of an hour until a
// minute before its end), and every Token call for that scope gets it; Rejected forgets it. Only
// one token request runs at a time: a caller that finds one running waits for its answer (and
// shares its failure, so that N waiting connections do not make N failing requests), giving up
// when its own stop signal is raised.
//
// A refresh token that comes back other than the one sent (rotation) is stored at once, through
// `store_refresh_token` (StoreRefreshToken for envoyd: protected, its own transaction), before
// the new access token is handed out, and is used from then on. A store that fails is reported
// (kOAuthRotatedNotStored); the new refresh token is still used while the service runs.
//
// Failures are one-line texts for the caller's report: the endpoint's error code and its
// description (invalid_client, invalid_grant, ...), an HTTP status, a time-out, a TLS or
// connection failure, an answer that is not a token. They name the endpoint's host, never a
// secret: the endpoint's texts are quoted through a SecretScrubber (net/SecretScrubber.h) that
// knows the client secret and the refresh token, so that the whole text is scrubbed of them in
// every form (and of any Authorization value) before it is cut; nothing else of an answer is
// quoted.
//
// The requests go through an OAuthEndpointClient of the source's own, with its caps (an answer
// over kOAuthMaxAnswerBytes is refused), its wait limit (the options' timeout_ms) and pace, and
// the caller's stop signal.
//
// Threads: Token, CachedToken and Rejected may be called from any thread; the cache, the refresh
// token and the request in hand are guarded by one mutex, which is never held across the request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/EntrySignIn.h"
#include "net/AccessTokenSource.h"
#include "net/HttpClient.h"
#include "net/OAuthEndpoint.h"
#include "net/SecretScrubber.h"

namespace envoy {

class SettingsStore;

inline constexpr int64_t kOAuthExpiryMarginSeconds = 60;
inline constexpr int64_t kOAuthExpiryMarginFraction = 10;  // the margin: a tenth of the lifetime
// Longer lifetimes are taken as this one: no sum with the clock overflows, and a token is fetched
// again at least once a day.
inline constexpr int64_t kOAuthLongestLifetimeSeconds = 24 * 3600;
inline constexpr int64_t kOAuthDefaultLifetimeSeconds = 3600;

// Reported when a rotated refresh token could not be stored; the last %s says why.
inline constexpr const char kOAuthRotatedNotStored[] =
    "Error: the new refresh token of entry <%s> from <%s> could not be stored (%s); it is used "
    "until envoyd stops, and the entry must be authorized again after that.";

struct OAuthTokenSourceOptions {
  uint32_t timeout_ms = kHttpTimeoutMs;  // each wait of a token request
  // Stores a rotated refresh token; false with *err (no secret in it) when it could not.
  // Empty: rotated tokens are kept in memory only.
  std::function<bool(const std::string& refresh_token, std::string* err)> store_refresh_token;
  // Reports of the source (kOAuthRotatedNotStored). Empty: ReportText.
  std::function<void(const std::string& text)> report;
  // Seconds on a clock that does not jump (tests move it). Empty: std::chrono::steady_clock.
  std::function<int64_t()> now_seconds;
};

class OAuthTokenSource : public AccessTokenSource {
 public:
  // `entry_name` names the entry in reports; `client` is its OAuth client.
  OAuthTokenSource(std::string entry_name, OAuthClientSettings client,
                   OAuthTokenSourceOptions options = {});
  ~OAuthTokenSource() override;

  bool Token(const std::string& scope, const StopSignal* stop, std::string* token,
             std::string* err) override;
  void Rejected(const std::string& token) override;
  // The fresh token kept for `scope` (empty: OAuthScope), under the mutex; never a request.
  bool CachedToken(const std::string& scope, std::string* token) override;

  // Token requests made so far: each time the source set out to fetch a token, whatever the
  // outcome (an address refused before sending counts too).
  int Requests() const;
  // The refresh token in use now (after any rotation); tests.
  std::string RefreshToken() const;

 private:
  struct Cached {
    std::string token;
    int64_t fresh_until = 0;  // seconds of now_seconds
  };

  int64_t Now() const;
  // One token request for `scope`, without the lock. true with *token and *lifetime, and
  // *rotated when a new refresh token came; false with *err.
  bool Fetch(const std::string& scope, const std::string& refresh_token, const StopSignal* stop,
             std::string* token, int64_t* lifetime, std::string* rotated, std::string* err);
  // The secrets of the client (its secret and `refresh_token`), for quoting the endpoint.
  SecretScrubber Secrets(const std::string& refresh_token) const;

  const std::string entry_name_;
  const OAuthClientSettings client_;
  const OAuthTokenSourceOptions options_;
  // The token endpoint; null when OAuthTokenUrl is not one to use (endpoint_error_ says why).
  // Only the thread whose request is in hand uses it.
  std::unique_ptr<OAuthEndpointClient> endpoint_;
  std::string endpoint_error_;

  mutable std::mutex mutex_;
  std::condition_variable done_;         // a request has ended
  std::map<std::string, Cached> cache_;  // by scope; guarded by mutex_
  std::string refresh_token_;            // guarded by mutex_
  bool fetching_ = false;                // guarded by mutex_: a request is in hand
  uint64_t fetches_ended_ = 0;           // guarded by mutex_
  std::string last_error_;               // guarded by mutex_: of the last request that failed
  std::string last_failed_scope_;        // guarded by mutex_: its scope
  bool last_failed_ = false;             // guarded by mutex_: the last request failed
  int requests_ = 0;                     // guarded by mutex_
};

// The sign-in of entry `name` as envoyd runs it. Reads its EntrySignIn from the store at
// `store_path` into *sign_in and returns the entry's one token source, whose rotated refresh
// tokens go back to that store (StoreRefreshToken); nullptr when no connection of the entry uses
// OAuth. Settings that cannot be read are reported (kOAuthSettingsUnreadable) and give a source
// whose every Token call fails with that reason, with *sign_in asking OAuth for the mailbox: the
// entry then sends no password and logs in nowhere, and the other entries run.
inline constexpr const char kOAuthSettingsUnreadable[] =
    "Error: the sign-in settings of entry <%s> cannot be read (%s); its mailbox is not logged "
    "in to.";
// `open_store`, when given, is that store already open: the settings are read through it, so
// that making the sessions of many entries opens the store once, not once an entry.
std::shared_ptr<AccessTokenSource> MakeEntryTokenSource(const std::string& store_path,
                                                        const std::string& name,
                                                        EntrySignIn* sign_in,
                                                        SettingsStore* open_store = nullptr);

}  // namespace envoy
