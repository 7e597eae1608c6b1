// DeviceAuthorization: the device authorization grant (RFC 8628) behind "envoyreg authorize
// ENTRY", which gives an entry its first refresh token from a server without a browser.
//
// The run, against the entry's OAuthDeviceUrl and OAuthTokenUrl with its OAuthClientId (and
// OAuthClientSecret when set: then by HTTP Basic, as the service's token requests, else the
// client_id in the form), asking for its OAuthScope:
//   1. POST the scope to the device endpoint; its JSON answer (at most kOAuthMaxAnswerBytes,
//      as every answer of the run) names the device code, the user code, the verification
//      address, the code's lifetime and the polling interval (5 s when it names none; taken as
//      1 s to 60 s).
//   2. Print the verification address and the user code (and the complete address when the
//      server gives one): the only things printed that come from the server, besides its error
//      code and description.
//   3. Wait the interval, then POST the device-code grant to the token endpoint, until it
//      answers: authorization_pending polls again; slow_down adds 5 s to the interval for good,
//      up to 60 s; any other error (expired_token, access_denied, ...) ends the run with the
//      server's error code and description. The run also ends when the code's lifetime has
//      passed, or 30 minutes, whichever comes first (the last poll comes at that time); the
//      lifetime printed is that one.
//   4. A token answer must hold a refresh token; it is stored at once, protected, as the entry's
//      OAuthRefreshToken (StoreRefreshToken). The access token that comes with it is dropped.
//
// Endpoints are https:// URLs, verified against the system's CAs and the gateway's TlsCaFile,
// or http:// to a loopback address (127.0.0.0/8, [::1], localhost) only: a client secret or a
// device code never crosses a network in the clear. Requests are HTTP/1.0 through HttpClient
// with its caps and time-outs; answers are read by the strict JSON reader (net/JsonText.h).
//
// No secret (client secret, device code, tokens) is printed, put in an error text, a command
// line or the environment: the client secret goes only in the Authorization header, the device
// code only in the form. Texts from the server are printed only through a SecretScrubber
// (net/SecretScrubber.h) that knows the client secret and the device code: scrubbed of them in
// every form and of any Authorization value (each becomes "[secret]"), with control characters
// and bidirectional overrides shown escaped so that they cannot steer the terminal, and cut
// last. The entry's name and the settings are printed escaped too. envoyreg runs authorize (and
// protect) with no core file and not dumpable, so that no core file holds them either.
//
// Threads: the calling thread only; it is blocked for the whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "config/EntrySignIn.h"

namespace envoy {

// An endpoint address: scheme "https" or "http" (ignoring case), a host (a name, a dotted IPv4
// address or a bracketed IPv6 literal), an optional decimal port, a path and an optional query.
struct OAuthEndpoint {
  bool tls = false;
  std::string host = {};   // as written, brackets kept
  int port = 0;            // 0: the scheme's default
  std::string path = {};   // "/" when the URL has none
  std::string query = {};  // after '?', without it
};

// Splits `url` by the rules above. false, with *err, for another scheme, an empty host, a bad
// port, a user part ("user@host"), a fragment, a character below 0x21 or above 0x7e, or a plain
// http:// URL whose host is not a loopback address (IsLoopbackHost, net/Sasl.h).
bool ParseOAuthEndpoint(const std::string& url, OAuthEndpoint* endpoint, std::string* err);

// application/x-www-form-urlencoded: letters, digits and "-._*" stay, a space becomes '+',
// every other octet '%' and two upper-case hex digits.
std::string FormEncode(const std::string& text);

struct DeviceAuthorizationRun {
  std::string entry;            // the entry's name
  EntrySignIn sign_in;          // its settings (OAuthDeviceUrl, OAuthTokenUrl, client, scope)
  std::string store_path;       // where the refresh token is stored
  std::ostream* out = nullptr;  // the user's instructions and the outcome
  // Waits so many seconds; tests may pass a faster clock. Default: sleeps.
  std::function<void(int seconds)> wait;
  // Seconds on a clock that does not jump, which `wait` moves; tests pass their own with theirs.
  // Default: std::chrono::steady_clock.
  std::function<int64_t()> now_seconds;
};

// Runs the grant. true once the refresh token is stored; false with *err (one line: the
// server's error code and description, a time-out, a refused URL, ...) otherwise.
bool RunDeviceAuthorization(const DeviceAuthorizationRun& run, std::string* err);

}  // namespace envoy
