// AccessTokenSource: OAuth 2.0 access tokens for the connections of one entry.
//
// One source per entry is shared by every connection of that entry (its mailbox, SMTP and SOAP
// connections): a token is fetched from the token endpoint once and kept in memory for the safe
// part of its lifetime (OAuthTokenSource.h). A connection whose server rejects a token says so
// (Rejected), and the next Token call fetches a new one. CachedToken tells, without waiting,
// whether Token would have to ask the endpoint: a mailbox fetches its token before it takes its
// server's slot.
//
// Threads: every member may be called from any thread.
#pragma once

#include <string>

namespace envoy {

class StopSignal;

class AccessTokenSource {
 public:
  virtual ~AccessTokenSource() = default;

  // An access token for `scope` (an empty scope: the entry's OAuthScope). false, with *err
  // saying why in one line (the endpoint's error code and description, a time-out, ...), when
  // none can be had; *err never holds a secret. `stop` (may be null) ends the wait at once.
  virtual bool Token(const std::string& scope, const StopSignal* stop, std::string* token,
                     std::string* err) = 0;

  // The server refused `token`: it is forgotten, and the next Token call fetches a new one.
  virtual void Rejected(const std::string& token) = 0;

  // The token that Token would hand out for `scope` without a request to the token endpoint:
  // true with *token when one is kept; false (*token unchanged) when Token would ask the
  // endpoint, or wait for a request in hand. Never waits, so a caller may ask it while it holds
  // a mail server's slot and fetch outside the slot when it says no. The default keeps none.
  virtual bool CachedToken(const std::string& scope, std::string* token) {
    (void)scope, (void)token;
    return false;
  }
};

}  // namespace envoy
