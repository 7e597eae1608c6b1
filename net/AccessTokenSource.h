// AccessTokenSource: OAuth 2.0 access tokens for the connections of one entry.
//
// One source per entry is shared by every connection of that entry (its mailbox, SMTP and SOAP
// connections): a token is fetched from the token endpoint once and kept in memory for the safe
// part of its lifetime (OAuthTokenSource.h). A connection whose server rejects a token says so (Rejected), and the next
// Token call fetches a new one.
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
};

}  // namespace envoy
