/*
 * Signs an entry in by the device authorization grant and stores the refresh token that results.
 * RunDeviceAuthorization checks the settings and both URLs, asks the device endpoint for a code,
 * prints the instructions, then polls the token endpoint until a token, a refusal or the deadline.
 * Both kinds of request go through PostForm, which hands back the HTTP status and the parsed JSON
 * and leaves judging them to the caller. One answer object is reused throughout, so pointers into
 * it hold only until it is next assigned. Secrets are registered with the SecretScrubber before
 * server text is quoted through it.
 */
#include "reg/DeviceAuthorization.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <thread>

#include "mime/Base64Codec.h"
#include "net/HttpClient.h"
#include "net/JsonText.h"
#include "net/OAuthTokenSource.h"
#include "net/Sasl.h"
#include "net/SecretScrubber.h"
#include "platform/AsciiCase.h"

namespace envoy {

namespace {

constexpr const char* kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr int kDefaultIntervalSeconds = 5;
// Added to the interval at each slow_down, so a 5 s interval becomes 10 s, then 15 s.
constexpr int64_t kSlowDownSeconds = 5;
// A device answer that names no lifetime: the codes of the common servers live 15 minutes.
constexpr int64_t kDefaultLifetimeSeconds = 900;
// The server's interval is taken as 1 s at least and this at most, slow_down or not.
constexpr int64_t kLongestIntervalSeconds = 60;
// The run waits for the sign-in no longer than this, whatever lifetime the server names.
constexpr int64_t kLongestWaitSeconds = 30 * 60;
// Server texts printed or put in an error are cut here.
constexpr size_t kShownTextLimit = 300;

// Only the text is lowered, so the prefix must be given in lower case. The size test comes first
// because a shorter text cannot match.
bool StartsWithIgnoringCase(const std::string& text, const char* prefix) {
  std::string_view p(prefix);
  return text.size() >= p.size() && AsciiLowered(text.substr(0, p.size())) == p;
}

// A text of ours (an entry's name, a setting), fit to print.
std::string Shown(const std::string& text) { return EscapedText(text, kShownTextLimit); }

// `secret` as SecretScrubber looks for it: as it is, and as it is sent in a form or inside the
// Basic value.
void AddSecret(const std::string& secret, SecretScrubber* secrets) {
  // A secret such as "a+b" travels as "a%2Bb" in a form, and a server may echo either spelling, so
  // both are registered.
  secrets->Add(secret);
  secrets->Add(FormEncode(secret));
}

// Overwrites a secret before its memory is given back.
void Wipe(std::string* secret) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeros as stores nobody
  // reads. The string is empty afterwards and can be filled again, as the polling loop does with
  // its form.
  volatile char* p = secret->data();
  for (size_t i = 0; i < secret->size(); ++i) p[i] = '\0';
  secret->clear();
}

// One POST of a form; *json is the answer when it is a JSON object. false with *err when the
// exchange failed; an answer that is not a JSON object gives *status and an empty *json.
// A client with a secret authenticates with HTTP Basic (the id and the secret form-encoded, as
// RFC 6749 asks of servers), as the service's token requests do; one without names its
// client_id in the form (ClientField).
bool PostForm(const OAuthEndpoint& endpoint, const OAuthClientSettings& client, const char* what,
              const std::string& form, int* status, JsonValue* json, std::string* err) {
  // A new client for each exchange, so no state passes from one poll to the next. The size cap has
  // to be set before the request.
  HttpClient http;
  http.SetMaxResponseBytes(kOAuthMaxAnswerBytes);
  std::string host_line = endpoint.host;
  // Port 0 means the URL named none; the Host line then carries the host alone. A bracketed IPv6
  // host keeps its brackets here.
  if (endpoint.port > 0) host_line += ":" + std::to_string(endpoint.port);
  std::string headers =
      "Host: " + host_line + "\r\n" + "Content-Type: application/x-www-form-urlencoded\r\n" +
      "Accept: application/json\r\n" + "Content-Length: " + std::to_string(form.size()) + "\r\n";
  // Id and secret are encoded before they are joined, so a ':' inside either becomes %3A and the
  // one plain ':' is the separator. Without a secret no Authorization line is sent, and the
  // caller's form must carry the client_id instead.
  if (!client.client_secret.empty()) {
    std::string basic;
    Base64Codec::Encode(FormEncode(client.client_id) + ":" + FormEncode(client.client_secret),
                        &basic);
    headers += "Authorization: Basic " + basic + "\r\n";
    Wipe(&basic);
  }
  bool sent = http.Request(endpoint.port, "POST", endpoint.host, endpoint.path, endpoint.query,
                           headers, form, endpoint.tls);
  // Wiped before the outcome is looked at, so that the failure returns below are covered too.
  Wipe(&headers);
  if (!sent) {
    // The most specific cause is tested first; the last branch takes whatever is neither an
    // oversized answer nor a TLS failure.
    if (http.ResponseTooLarge()) {
      *err = std::string("the ") + what + " sent too large an answer";
    } else if (endpoint.tls && http.TlsFailed()) {
      *err = std::string("the TLS connection to the ") + what + " failed: " + http.TlsFailure();
    } else {
      *err = std::string("the ") + what + " at " + endpoint.host + " could not be reached";
    }
    // *status and *json are not written on this path, so callers must not read them after false.
    return false;
  }
  *status = http.StatusCode();
  *json = JsonValue();
  // Parsed into a local first, so that a text that breaks off halfway, or a JSON array, leaves
  // *json empty rather than half filled.
  JsonValue read;
  std::string ignored;
  if (ParseJson(http.ResponseBody(), &read, &ignored) && read.type == JsonType::kObject) {
    *json = std::move(read);
  }
  // True means that an answer came, not that it was a good one: a 400 with an OAuth error in it
  // returns true as well.
  return true;
}

// "the token endpoint refused: invalid_grant (the description)" from an OAuth error answer,
// quoted through `secrets`.
std::string ServerError(const char* what, int status, const JsonValue& json,
                        const SecretScrubber& secrets) {
  // An answer that was not a JSON object arrives here empty and has no such member, so the HTTP
  // status is all there is to report.
  const std::string* code = json.StringMember("error");
  if (code == nullptr) {
    return std::string("the ") + what + " answered HTTP status " + std::to_string(status);
  }
  std::string text =
      std::string("the ") + what + " refused: " + secrets.Quote(*code, kShownTextLimit);
  const std::string* description = json.StringMember("error_description");
  if (description != nullptr && !description->empty()) {
    text += " (" + secrets.Quote(*description, kShownTextLimit) + ")";
  }
  return text;
}

// Reads a member as an integer, with the fallback for one that is missing or not an integer. The
// range is not checked here; callers limit the result themselves.
int64_t IntegerMember(const JsonValue& json, const char* name, int64_t fallback) {
  const JsonValue* member = json.Member(name);
  int64_t number = 0;
  if (member != nullptr && member->AsInteger(&number)) return number;
  // Some servers send the number as a string.
  if (member != nullptr && member->type == JsonType::kString) {
    // The string's content is read as a JSON text of its own: "900" gives 900, while "soon" does
    // not parse and yields the fallback.
    JsonValue inner;
    std::string ignored;
    if (ParseJson(member->text, &inner, &ignored) && inner.AsInteger(&number)) return number;
  }
  return fallback;
}

// "&client_id=..." for a client without a secret; nothing for one with (PostForm).
std::string ClientField(const OAuthClientSettings& client) {
  // The leading '&' means this can only follow another field. It must test the same condition as
  // PostForm, so that the client is named exactly once, in the form or in the header.
  return client.client_secret.empty() ? "&client_id=" + FormEncode(client.client_id) : "";
}

}  // namespace

bool ParseOAuthEndpoint(const std::string& url, OAuthEndpoint* endpoint, std::string* err) {
  // This runs before any splitting. It also keeps CR and LF out of the host, path and query, which
  // end up in the request's lines.
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7e) {
      *err = "the URL '" + Shown(url) +
             "' holds a blank, a control character or a non-ASCII "
             "byte";
      return false;
    }
  }
  // Built aside and moved out at the very end, so *endpoint is unchanged when the URL is refused.
  OAuthEndpoint parsed;
  std::string rest;
  if (StartsWithIgnoringCase(url, "https://")) {
    parsed.tls = true;
    rest = url.substr(8);
  } else if (StartsWithIgnoringCase(url, "http://")) {
    rest = url.substr(7);
  } else {
    *err = "the URL '" + Shown(url) + "' is neither https:// nor http://";
    return false;
  }
  if (rest.find('#') != std::string::npos) {
    *err = "the URL '" + Shown(url) + "' has a fragment";
    return false;
  }
  size_t end = rest.find_first_of("/?");
  std::string authority = rest.substr(0, end);
  std::string tail = end == std::string::npos ? "" : rest.substr(end);
  // Only the authority is searched, so an '@' in the path or query is allowed.
  if (authority.find('@') != std::string::npos) {
    *err = "the URL '" + Shown(url) + "' has a user part; credentials do not go in URLs";
    return false;
  }
  size_t host_end = 0;
  // The colons inside an IPv6 literal are not port separators, so the host runs to the closing
  // bracket: "[::1]:8080" gives "[::1]" and ":8080".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) {
      *err = "the URL '" + Shown(url) + "' has an unclosed IPv6 address";
      return false;
    }
    host_end = close + 1;
  } else {
    host_end = authority.find(':');
    if (host_end == std::string::npos) host_end = authority.size();
  }
  parsed.host = authority.substr(0, host_end);
  std::string port_text = authority.substr(host_end);
  if (parsed.host.empty() || parsed.host == "[]") {
    *err = "the URL '" + Shown(url) + "' has no host";
    return false;
  }
  if (!port_text.empty()) {
    // Text after the host must be a colon and one to five digits. "host:" fails for having no
    // digit, and "[::1]x" for having no colon.
    bool good = port_text[0] == ':' && port_text.size() >= 2 && port_text.size() <= 6;
    int port = 0;
    for (size_t i = 1; good && i < port_text.size(); ++i) {
      // Five digits make 99999 at most, so the sum cannot overflow an int before the range test
      // below.
      if (port_text[i] < '0' || port_text[i] > '9')
        good = false;
      else
        port = port * 10 + (port_text[i] - '0');
    }
    if (!good || port < 1 || port > 65535) {
      *err = "the URL '" + Shown(url) + "' has a bad port";
      return false;
    }
    parsed.port = port;
  }
  size_t question = tail.find('?');
  parsed.path = tail.substr(0, question);
  if (parsed.path.empty()) parsed.path = "/";
  if (question != std::string::npos) parsed.query = tail.substr(question + 1);
  // Checked last because it needs the host already split from its port.
  if (!parsed.tls && !IsLoopbackHost(parsed.host)) {
    *err = "the URL '" + Shown(url) +
           "' is plain http:// to a host that is not a loopback "
           "address; use https://";
    return false;
  }
  *endpoint = std::move(parsed);
  return true;
}

std::string FormEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    // Taken as unsigned so that octets from 0x80 up give a table index of 0 to 15 below, not a
    // negative one.
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '.' || u == '_' || u == '*') {
      encoded += c;
    } else if (u == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      // The high four bits come first: '/' is 0x2F and becomes "%2F".
      encoded += kHex[u >> 4];
      encoded += kHex[u & 15];
    }
  }
  return encoded;
}

bool RunDeviceAuthorization(const DeviceAuthorizationRun& run, std::string* err) {
  const OAuthClientSettings& client = run.sign_in.oauth;
  const std::string prefix = "entry '" + Shown(run.entry) + "': ";
  // Holds references to the client's own strings, which outlive the loop; the first empty one is
  // reported by its setting's name.
  struct Required {
    const std::string& text;
    const char* name;
  };
  for (const Required& required : {Required{client.device_url, kOAuthDeviceUrlValue},
                                   Required{client.token_url, kOAuthTokenUrlValue},
                                   Required{client.client_id, kOAuthClientIdValue}}) {
    if (required.text.empty()) {
      *err = prefix + "no " + required.name + " is set";
      return false;
    }
  }
  // Both URLs are parsed before anything is sent, so a bad token URL shows up before the user is
  // given a code to enter.
  OAuthEndpoint device_endpoint;
  OAuthEndpoint token_endpoint;
  std::string why;
  if (!ParseOAuthEndpoint(client.device_url, &device_endpoint, &why) ||
      !ParseOAuthEndpoint(client.token_url, &token_endpoint, &why)) {
    *err = prefix + why;
    return false;
  }
  // wait and now must be replaced together: a test's wait that does not move its now would leave
  // the deadline out of reach.
  auto wait = run.wait ? run.wait : [](int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  };
  auto now = run.now_seconds ? run.now_seconds : [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
  };
  SecretScrubber secrets;
  AddSecret(client.client_secret, &secrets);

  // The form starts with a field of its own, so that ClientField can follow.
  std::string form = "scope=" + FormEncode(client.scope) + ClientField(client);
  int status = 0;
  JsonValue answer;
  bool posted = PostForm(device_endpoint, client, "device authorization endpoint", form, &status,
                         &answer, &why);
  Wipe(&form);
  if (!posted) {
    *err = prefix + why;
    return false;
  }
  // These pointers lead into answer, so they are used up before it is cleared below.
  const std::string* device_code = answer.StringMember("device_code");
  const std::string* user_code = answer.StringMember("user_code");
  const std::string* address = answer.StringMember("verification_uri");
  if (address == nullptr) address = answer.StringMember("verification_url");  // an older name
  if (status != 200 || device_code == nullptr || user_code == nullptr || address == nullptr) {
    *err = prefix + (status == 200
                         ? "the device authorization endpoint's answer lacks "
                           "device_code, user_code or verification_uri"
                         : ServerError("device authorization endpoint", status, answer, secrets));
    return false;
  }
  // Copied out and registered before the first line is printed, since a server could repeat the
  // device code in an address.
  std::string code = *device_code;
  AddSecret(code, &secrets);
  int64_t interval = IntegerMember(answer, "interval", kDefaultIntervalSeconds);
  // An interval of 0 becomes 1 and 600 becomes 60, so the loop neither spins nor sleeps for long
  // stretches.
  interval = std::clamp<int64_t>(interval, 1, kLongestIntervalSeconds);
  int64_t lifetime = IntegerMember(answer, "expires_in", kDefaultLifetimeSeconds);
  // A lifetime of zero or less counts as not given and becomes 900; one of 7200 is cut to 1800.
  // Limiting it first also keeps the deadline sum from overflowing.
  if (lifetime < 1) lifetime = kDefaultLifetimeSeconds;
  lifetime = std::min(lifetime, kLongestWaitSeconds);
  const int64_t deadline = now() + lifetime;

  std::ostream& out = *run.out;
  out << "To connect the entry '" << Shown(run.entry) << "', open "
      << secrets.Quote(*address, kShownTextLimit) << "\nand enter the code "
      << secrets.Quote(*user_code, kShownTextLimit) << "\n";
  if (const std::string* complete = answer.StringMember("verification_uri_complete")) {
    out << "(or open " << secrets.Quote(*complete, kShownTextLimit) << ")\n";
  }
  out << "The code is valid for " << lifetime << " seconds. Waiting for the sign-in...\n";
  // Flushed now because the thread is about to sleep; the user must see the code while it can
  // still be entered.
  out.flush();
  answer = JsonValue();  // the device code is in `code` alone from here on

  for (;;) {
    // Each turn waits first and polls after. With an interval of 5 and a lifetime of 12, and
    // requests that take no time, the polls come at 5, 10 and 12, and the next turn finds nothing
    // left.
    const int64_t left = deadline - now();
    if (left <= 0) {
      Wipe(&code);
      *err = prefix + "the code expired before the sign-in was completed";
      return false;
    }
    // The last poll comes at the deadline, not an interval after it.
    wait(static_cast<int>(std::min(interval, left)));
    // Built anew on each turn, since the form is wiped after each request.
    form = "grant_type=" + FormEncode(kDeviceCodeGrant) + "&device_code=" + FormEncode(code) +
           ClientField(client);
    posted = PostForm(token_endpoint, client, "token endpoint", form, &status, &answer, &why);
    Wipe(&form);
    // A failed exchange ends the run at once; only an answer from the server can lead to another
    // poll.
    if (!posted) {
      Wipe(&code);
      *err = prefix + why;
      return false;
    }
    // Both are needed: a 200 without an access_token falls through to the error below.
    if (status == 200 && answer.StringMember("access_token") != nullptr) break;
    const std::string* error = answer.StringMember("error");
    if (status != 200 && error != nullptr && *error == "authorization_pending") continue;
    if (status != 200 && error != nullptr && *error == "slow_down") {
      // The raised interval stays for the later turns. From 58 it goes to 60, not 63.
      interval = std::min(interval + kSlowDownSeconds, kLongestIntervalSeconds);
      continue;
    }
    *err =
        prefix + (status == 200 ? "the token endpoint's answer holds no access_token"
                                : ServerError("token endpoint", status, answer, secrets));
    Wipe(&code);
    return false;
  }
  Wipe(&code);
  const std::string* refresh = answer.StringMember("refresh_token");
  // An empty token counts as none. Nothing has been stored yet at this point, so the store is as
  // it was.
  if (refresh == nullptr || refresh->empty()) {
    *err = prefix +
           "the token endpoint issued no refresh token (the scope may have to ask for "
           "one, such as offline_access)";
    return false;
  }
  // Copied because clearing answer, which drops the access token, would take this string with it.
  std::string refresh_token = *refresh;
  answer = JsonValue();
  bool stored = StoreRefreshToken(run.store_path, run.entry, refresh_token, &why);
  // Wiped before the result is tested, so a failed store does not leave it behind.
  Wipe(&refresh_token);
  if (!stored) {
    *err = prefix + why;
    return false;
  }
  out << "The refresh token of the entry '" << Shown(run.entry) << "' is stored.\n";
  out.flush();
  return true;
}

}  // namespace envoy
