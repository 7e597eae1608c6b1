// OAuthEndpoint: the client of one OAuth 2.0 endpoint of an entry's authorization server, the
// one that the token source (OAuthTokenSource.h, in envoyd) and the device grant
// (DeviceAuthorization.h, in envoyreg and envoycfg) both use: the endpoint check, the form, the
// client authentication, the POST and the error texts.
//
// The endpoint check (ParseOAuthEndpoint): an https:// URL, verified as every TLS connection is
// (the system's CAs and TlsCaFile, TlsContext.h), or http:// to a loopback address
// (127.0.0.0/8, [::1], localhost) only: a client secret, a refresh token or a device code never
// crosses a network in the clear. Anything else is refused before anything is sent.
//
// The form (FormEncode, RFC 6749 appendix B): application/x-www-form-urlencoded as HTML 4.01
// defines it by reference to RFC 1738: letters, digits and "-._*" stay, a space becomes '+',
// every other octet '%' and two upper-case hex digits. '~' is escaped ("%7E"): RFC 1738 counts it
// among the unsafe characters, and the form serialisers of the browsers escape it too; '*' is
// one of RFC 1738's safe characters and stays. A server decodes either form, but the scrubber
// must look for a secret in the very form in which it was sent, so there is one encoder.
//
// Client authentication: a client with a secret authenticates with HTTP Basic, the client id and
// the secret each form-encoded before they are joined (RFC 6749, 2.3.1); one without a secret
// names its client_id at the end of the form.
//
// Error texts (one line, for a report or a terminal) name the endpoint by its kind and host
// ("the token endpoint <login.example>"), and quote the server only through a SecretScrubber
// that knows the client secret and whatever else the caller sent (AddSecret): an error code cut
// at kOAuthQuotedCodeLimit octets, its description at kOAuthQuotedDescriptionLimit.
//
// Threads: a client is used by one thread at a time; Post blocks that thread for the exchange
// (each wait at most the client's time-out; a raised stop signal ends it at once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/EntrySignIn.h"
#include "net/HttpClient.h"
#include "net/JsonText.h"
#include "net/SecretScrubber.h"

namespace envoy {

class StopSignal;

inline constexpr size_t kOAuthMaxAnswerBytes = 64 * 1024;
inline constexpr size_t kOAuthQuotedCodeLimit = 64;
inline constexpr size_t kOAuthQuotedDescriptionLimit = 160;

// An endpoint address: scheme "https" or "http" (ignoring case), a host (a name, a dotted IPv4
// address or a bracketed IPv6 literal), an optional decimal port, a path and an optional query.
struct OAuthEndpoint {
  bool tls = false;
  std::string host = {};   // as written, brackets kept
  int port = 0;            // 0: the scheme's default
  std::string path = {};   // "/" when the URL has none
  std::string query = {};  // after '?', without it
};

// Splits `url`, the value of the setting named `setting` (OAuthTokenUrl, OAuthDeviceUrl), by the
// rules above. false, with *err and *endpoint unchanged, for an empty URL ("no OAuthTokenUrl is
// set"; the other texts name the setting and quote the URL: "the OAuthTokenUrl 'ftp://h/t' is
// neither https:// nor http://"), another scheme, an empty host, a bad port, a user part
// ("user@host"; the URL is then quoted with that part as [secret]), a fragment, a character below
// 0x21 or above 0x7e, or a plain http:// URL whose host is not a loopback address (IsLoopbackHost,
// net/Sasl.h).
bool ParseOAuthEndpoint(const std::string& url, const char* setting, OAuthEndpoint* endpoint,
                        std::string* err);
// As above, for a URL whose setting is not named ("the URL 'ftp://h/t' ...").
bool ParseOAuthEndpoint(const std::string& url, OAuthEndpoint* endpoint, std::string* err);

// application/x-www-form-urlencoded, as above.
std::string FormEncode(std::string_view text);
// Appends "name=value" (the value form-encoded), with '&' before it unless *form is empty.
void AddFormField(std::string* form, std::string_view name, std::string_view value);

// The answer of a completed exchange: its status, and its body when that is a JSON object.
struct OAuthAnswer {
  int status = 0;
  bool object = false;  // the body is a JSON object, in `json`
  JsonValue json;
};

class OAuthEndpointClient {
 public:
  // A client of the endpoint at `endpoint`, which `what` names in texts ("token endpoint",
  // "device authorization endpoint"), for `client`'s id and secret (both copied). The secret is
  // known to the scrubber from the start.
  OAuthEndpointClient(const char* what, OAuthEndpoint endpoint, const OAuthClientSettings& client,
                      std::string user_agent, uint32_t timeout_ms = kHttpTimeoutMs);
  ~OAuthEndpointClient();

  // The scrubber also looks for `secret` (as it is and form-encoded) from now on.
  void AddSecret(std::string_view secret);
  // The scrubber forgets the secrets added, and knows the client secret alone again.
  void ForgetAddedSecrets();
  const SecretScrubber& Secrets() const { return secrets_; }

  // POSTs `form` (the client_id appended for a client without a secret). true when the exchange
  // completed, whatever the status, with *answer; false with *err (too large an answer, a stop,
  // a TLS failure, a time-out, a name that does not resolve, no connection). `stop` may be null.
  bool Post(const std::string& form, const StopSignal* stop, OAuthAnswer* answer, std::string* err);

  // "the token endpoint <login.example>", for texts of the caller's own.
  std::string Named() const;
  // The text of a refusal: "the token endpoint <h> refused: invalid_grant (the description)",
  // quoted through the scrubber, or "the token endpoint <h> answered HTTP 503" when the answer
  // names no error.
  std::string RefusalText(const OAuthAnswer& answer) const;

  const OAuthEndpoint& endpoint() const { return endpoint_; }

 private:
  const char* what_;
  OAuthEndpoint endpoint_;
  std::string client_id_;
  std::string client_secret_;
  std::string user_agent_;
  SecretScrubber secrets_;
  HttpClient http_;
};

}  // namespace envoy
