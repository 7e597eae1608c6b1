#include "net/DeviceAuthorization.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <thread>

#include "net/JsonText.h"
#include "net/SecretScrubber.h"
#include "net/StopSignal.h"
#include "platform/SecretWipe.h"

namespace envoy {

namespace {

constexpr const char* kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr int kDefaultIntervalSeconds = 5;
constexpr int64_t kSlowDownSeconds = 5;
// A device answer that names no lifetime: the codes of the common servers live 15 minutes.
constexpr int64_t kDefaultLifetimeSeconds = 900;
// The server's interval is taken as 1 s at least and this at most, slow_down or not.
constexpr int64_t kLongestIntervalSeconds = 60;
// The run waits for the sign-in no longer than this, whatever lifetime the server names.
constexpr int64_t kLongestWaitSeconds = 30 * 60;
// Server texts shown to the user are cut here.
constexpr size_t kShownTextLimit = 300;

// A text of ours (an entry's name, a setting), fit to print.
std::string Shown(const std::string& text) { return EscapedText(text, kShownTextLimit); }

int64_t IntegerMember(const JsonValue& json, const char* name, int64_t fallback) {
  const JsonValue* member = json.Member(name);
  int64_t number = 0;
  if (member != nullptr && member->AsInteger(&number)) return number;
  // Some servers send the number as a string.
  if (member != nullptr && member->type == JsonType::kString) {
    JsonValue inner;
    std::string ignored;
    if (ParseJson(member->text, &inner, &ignored) && inner.AsInteger(&number)) return number;
  }
  return fallback;
}

// Waits `seconds`, or until `stop` is raised.
void WaitOrStop(const StopSignal* stop, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (stop != nullptr && stop->Raised()) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int fd = stop != nullptr ? stop->fd() : -1;
    if (fd < 0) {
      // No descriptor to wait on: the signal is looked at every tenth of a second.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(stop ? 100 : 60000)));
      continue;
    }
    pollfd watched = {.fd = fd, .events = POLLIN, .revents = 0};
    ::poll(&watched, 1, static_cast<int>(left.count()));
  }
}

}  // namespace

bool RunDeviceAuthorization(const DeviceAuthorizationRun& run, std::string* err) {
  const OAuthClientSettings& client = run.sign_in.oauth;
  const std::string prefix = "entry '" + Shown(run.entry) + "': ";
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
  OAuthEndpoint device_endpoint;
  OAuthEndpoint token_endpoint;
  std::string why;
  if (!ParseOAuthEndpoint(client.device_url, kOAuthDeviceUrlValue, &device_endpoint, &why) ||
      !ParseOAuthEndpoint(client.token_url, kOAuthTokenUrlValue, &token_endpoint, &why)) {
    *err = prefix + why;
    return false;
  }
  const StopSignal* stop = run.stop;
  auto wait = run.wait ? run.wait : [stop](int seconds) { WaitOrStop(stop, seconds); };
  auto now = run.now_seconds ? run.now_seconds : [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
  };
  auto stopped = [stop] { return stop != nullptr && stop->Raised(); };
  OAuthEndpointClient device("device authorization endpoint", device_endpoint, client,
                             run.user_agent);
  OAuthEndpointClient token("token endpoint", token_endpoint, client, run.user_agent);

  std::string form;
  AddFormField(&form, "scope", client.scope);
  OAuthAnswer reply;
  bool posted = device.Post(form, stop, &reply, &why);
  WipeSecret(&form);
  if (!posted) {
    *err = prefix + (stopped() ? kDeviceAuthorizationStopped : why);
    return false;
  }
  const JsonValue& answer = reply.json;
  const int status = reply.status;
  const std::string* device_code = answer.StringMember("device_code");
  const std::string* user_code = answer.StringMember("user_code");
  const std::string* address = answer.StringMember("verification_uri");
  if (address == nullptr) address = answer.StringMember("verification_url");  // an older name
  if (status != 200 || device_code == nullptr || user_code == nullptr || address == nullptr) {
    *err = prefix + (status == 200 ? "the device authorization endpoint's answer lacks "
                                     "device_code, user_code or verification_uri"
                                   : device.RefusalText(reply));
    return false;
  }
  std::string code = *device_code;
  device.AddSecret(code);
  token.AddSecret(code);
  const SecretScrubber& secrets = device.Secrets();
  int64_t interval = IntegerMember(answer, "interval", kDefaultIntervalSeconds);
  interval = std::clamp<int64_t>(interval, 1, kLongestIntervalSeconds);
  int64_t lifetime = IntegerMember(answer, "expires_in", kDefaultLifetimeSeconds);
  if (lifetime < 1) lifetime = kDefaultLifetimeSeconds;
  lifetime = std::min(lifetime, kLongestWaitSeconds);
  const int64_t deadline = now() + lifetime;

  DeviceAuthorizationPrompt prompt;
  prompt.address = secrets.Quote(*address, kShownTextLimit);
  prompt.user_code = secrets.Quote(*user_code, kShownTextLimit);
  if (const std::string* complete = answer.StringMember("verification_uri_complete")) {
    prompt.complete_address = secrets.Quote(*complete, kShownTextLimit);
  }
  prompt.lifetime_seconds = lifetime;
  reply = OAuthAnswer();  // the device code is in `code` alone from here on
  if (run.out != nullptr) {
    std::ostream& out = *run.out;
    out << "To connect the entry '" << Shown(run.entry) << "', open " << prompt.address
        << "\nand enter the code " << prompt.user_code << "\n";
    if (!prompt.complete_address.empty()) out << "(or open " << prompt.complete_address << ")\n";
    out << "The code is valid for " << lifetime << " seconds. Waiting for the sign-in...\n";
    out.flush();
  }
  if (run.on_prompt) run.on_prompt(prompt);

  for (;;) {
    const int64_t left = deadline - now();
    if (left <= 0) {
      WipeSecret(&code);
      *err = prefix + "the code expired before the sign-in was completed";
      return false;
    }
    // The last poll comes at the deadline, not an interval after it.
    wait(static_cast<int>(std::min(interval, left)));
    if (stopped()) {
      WipeSecret(&code);
      *err = prefix + kDeviceAuthorizationStopped;
      return false;
    }
    AddFormField(&form, "grant_type", kDeviceCodeGrant);
    AddFormField(&form, "device_code", code);
    posted = token.Post(form, stop, &reply, &why);
    WipeSecret(&form);
    if (!posted) {
      WipeSecret(&code);
      *err = prefix + (stopped() ? kDeviceAuthorizationStopped : why);
      return false;
    }
    const std::string* error = reply.json.StringMember("error");
    if (reply.status == 200 && reply.json.StringMember("access_token") != nullptr) break;
    if (reply.status != 200 && error != nullptr && *error == "authorization_pending") continue;
    if (reply.status != 200 && error != nullptr && *error == "slow_down") {
      interval = std::min(interval + kSlowDownSeconds, kLongestIntervalSeconds);
      continue;
    }
    *err = prefix + (reply.status == 200 ? "the token endpoint's answer holds no access_token"
                                         : token.RefusalText(reply));
    WipeSecret(&code);
    return false;
  }
  WipeSecret(&code);
  const std::string* refresh = reply.json.StringMember("refresh_token");
  if (refresh == nullptr || refresh->empty()) {
    *err = prefix +
           "the token endpoint issued no refresh token (the scope may have to ask for "
           "one, such as offline_access)";
    return false;
  }
  std::string refresh_token = *refresh;
  reply = OAuthAnswer();
  const bool stored = run.store ? run.store(refresh_token, &why)
                                : StoreRefreshToken(run.store_path, run.entry, refresh_token, &why);
  WipeSecret(&refresh_token);
  if (!stored) {
    *err = prefix + why;
    return false;
  }
  if (run.out != nullptr) {
    *run.out << "The refresh token of the entry '" << Shown(run.entry) << "' is stored.\n";
    run.out->flush();
  }
  return true;
}

}  // namespace envoy
