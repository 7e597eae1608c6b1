// DeviceAuthorization: the device authorization grant (RFC 8628) behind "envoyreg authorize
// ENTRY" and envoycfg's Authorize button, which gives an entry its first refresh token from a
// server without a browser.
//
// The run, against the entry's OAuthDeviceUrl and OAuthTokenUrl with its OAuthClientId and
// OAuthClientSecret, through the endpoint client that the service's token requests use too
// (OAuthEndpoint.h: endpoint check, form, client authentication, error texts), asking for its
// OAuthScope:
//   1. POST the scope to the device endpoint; its JSON answer (at most kOAuthMaxAnswerBytes,
//      as every answer of the run) names the device code, the user code, the verification
//      address, the code's lifetime and the polling interval (5 s when it names none; taken as
//      1 s to 60 s).
//   2. Print the verification address and the user code (and the complete address when the
//      server gives one), and hand them to `on_prompt`: the only things shown that come from
//      the server, besides its error code and description.
//   3. Wait the interval, then POST the device-code grant to the token endpoint, until it
//      answers: authorization_pending polls again; slow_down adds 5 s to the interval for good,
//      up to 60 s; any other error (expired_token, access_denied, ...) ends the run with the
//      server's error code and description. The run also ends when the code's lifetime has
//      passed, or 30 minutes, whichever comes first (the last poll comes at that time); the
//      lifetime printed is that one.
//   4. A token answer must hold a refresh token; it is stored at once through `store` (by
//      default protected, as the entry's OAuthRefreshToken: StoreRefreshToken). The access token
//      that comes with it is dropped.
// A raised `stop` ends the run at its next wait or exchange.
//
// Endpoints are checked by ParseOAuthEndpoint (OAuthEndpoint.h): a client secret or a device
// code never crosses a network in the clear. Requests are HTTP/1.0 through HttpClient with its
// caps and time-outs; answers are read by the strict JSON reader (net/JsonText.h).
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
// Threads: the calling thread runs the grant and is blocked for the whole run; `on_prompt` and
// `store` are called on it. Only `stop` may be touched by another thread (Raise).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "config/EntrySignIn.h"
#include "net/OAuthEndpoint.h"

namespace envoy {

class StopSignal;

// What the user is asked to do, as shown (scrubbed and escaped; see above).
struct DeviceAuthorizationPrompt {
  std::string address;           // the verification address
  std::string user_code;         // the code to enter there
  std::string complete_address;  // the address with the code in it; empty: none given
  int64_t lifetime_seconds = 0;  // how long the run waits for the sign-in
};

struct DeviceAuthorizationRun {
  std::string entry;            // the entry's name
  EntrySignIn sign_in;          // its settings (OAuthDeviceUrl, OAuthTokenUrl, client, scope)
  std::string store_path;       // where the refresh token is stored (the default `store`)
  std::ostream* out = nullptr;  // the user's instructions and the outcome; null: none printed
  // Called once the device endpoint has answered, before the first poll. Empty: nothing.
  std::function<void(const DeviceAuthorizationPrompt&)> on_prompt;
  // Stores the refresh token; false with *err (no secret in it). Empty: StoreRefreshToken at
  // store_path for the entry.
  std::function<bool(const std::string& refresh_token, std::string* err)> store;
  // Ends the run when raised (not owned; null: none).
  const StopSignal* stop = nullptr;
  std::string user_agent = "envoyreg";  // the requests' User-Agent
  // Waits so many seconds; tests may pass a faster clock. Default: waits on `stop`, or sleeps.
  std::function<void(int seconds)> wait;
  // Seconds on a clock that does not jump, which `wait` moves; tests pass their own with theirs.
  // Default: std::chrono::steady_clock.
  std::function<int64_t()> now_seconds;
};

// The end of a run that `stop` ended, after the "entry '...': " prefix.
inline constexpr const char kDeviceAuthorizationStopped[] =
    "stopped before the sign-in was completed";

// Runs the grant. true once the refresh token is stored; false with *err (one line: the
// server's error code and description, a time-out, a refused URL, ...) otherwise.
bool RunDeviceAuthorization(const DeviceAuthorizationRun& run, std::string* err);

}  // namespace envoy
