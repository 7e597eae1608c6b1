#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "mime/Base64Codec.h"
#include "net/DeviceAuthorization.h"
#include "net/OAuthTokenSource.h"
#include "net/StopSignal.h"
#include "net/testing/ScriptedServer.h"

namespace envoy {
namespace {

TEST(DeviceAuthorizationTest, EndpointAddresses) {
  struct Case {
    std::string url;
    OAuthEndpoint want = {};
    std::string err = {};  // empty: accepted
  };
  const Case cases[] = {
      {.url = "https://login.example/tenant/oauth2/v2.0/devicecode",
       .want = {.tls = true, .host = "login.example", .path = "/tenant/oauth2/v2.0/devicecode"}},
      {.url = "HTTPS://login.example:8443",
       .want = {.tls = true, .host = "login.example", .port = 8443, .path = "/"}},
      {.url = "https://login.example?tenant=a&x=y",
       .want = {.tls = true, .host = "login.example", .path = "/", .query = "tenant=a&x=y"}},
      {.url = "http://127.0.0.1:5000/token",
       .want = {.host = "127.0.0.1", .port = 5000, .path = "/token"}},
      {.url = "http://127.8.9.10/token", .want = {.host = "127.8.9.10", .path = "/token"}},
      {.url = "http://[::1]:80/t", .want = {.host = "[::1]", .port = 80, .path = "/t"}},
      {.url = "http://LocalHost/t", .want = {.host = "LocalHost", .path = "/t"}},
      {.url = "https://[2001:db8::1]/t",
       .want = {.tls = true, .host = "[2001:db8::1]", .path = "/t"}},
      {.url = "http://login.example/token",
       .err = "the URL 'http://login.example/token' is plain http:// to a host that is not a "
              "loopback address; use https://"},
      {.url = "http://127.0.0.1.example/t",
       .err = "the URL 'http://127.0.0.1.example/t' is plain http:// to a host that is not a "
              "loopback address; use https://"},
      {.url = "http://128.0.0.1/t",
       .err = "the URL 'http://128.0.0.1/t' is plain http:// to a host that is not a loopback "
              "address; use https://"},
      {.url = "http://[::2]/t",
       .err = "the URL 'http://[::2]/t' is plain http:// to a host that is not a loopback "
              "address; use https://"},
      {.url = "ftp://login.example/t",
       .err = "the URL 'ftp://login.example/t' is neither https:// nor http://"},
      {.url = "login.example/t",
       .err = "the URL 'login.example/t' is neither https:// nor http://"},
      {.url = "https://user:pw@login.example/t",
       // The user part may hold a password: it is not quoted.
       .err = "the URL 'https://[secret]@login.example/t' has a user part; credentials do not go "
              "in URLs"},
      {.url = "https:///t", .err = "the URL 'https:///t' has no host"},
      {.url = "https://h:0/t", .err = "the URL 'https://h:0/t' has a bad port"},
      {.url = "https://h:65536/t", .err = "the URL 'https://h:65536/t' has a bad port"},
      {.url = "https://h:/t", .err = "the URL 'https://h:/t' has a bad port"},
      {.url = "https://h:8x/t", .err = "the URL 'https://h:8x/t' has a bad port"},
      {.url = "https://[::1/t", .err = "the URL 'https://[::1/t' has an unclosed IPv6 address"},
      {.url = "https://h/t#frag", .err = "the URL 'https://h/t#frag' has a fragment"},
      {.url = "https://h/a b",
       .err = "the URL 'https://h/a b' holds a blank, a control character or a non-ASCII byte"},
      {.url = "https://h/\r\nX: y",
       .err = "the URL 'https://h/\\x0d\\x0aX: y' holds a blank, a control character or a "
              "non-ASCII byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    OAuthEndpoint got;
    got.host = "unchanged";
    std::string err;
    ASSERT_EQ(ParseOAuthEndpoint(c.url, &got, &err), c.err.empty());
    EXPECT_EQ(err, c.err);
    if (!c.err.empty()) {
      EXPECT_EQ(got.host, "unchanged");
      continue;
    }
    EXPECT_EQ(got.tls, c.want.tls);
    EXPECT_EQ(got.host, c.want.host);
    EXPECT_EQ(got.port, c.want.port);
    EXPECT_EQ(got.path, c.want.path);
    EXPECT_EQ(got.query, c.want.query);
  }
}

TEST(DeviceAuthorizationTest, FormEncoding) {
  EXPECT_EQ(FormEncode("AZaz09-._*"), "AZaz09-._*");
  EXPECT_EQ(FormEncode("mail.read offline_access"), "mail.read+offline_access");
  EXPECT_EQ(FormEncode("a&b=c+d/e%f~"), "a%26b%3Dc%2Bd%2Fe%25f%7E");
  EXPECT_EQ(FormEncode(std::string("\0\xff", 2)), "%00%FF");
  EXPECT_EQ(FormEncode("urn:ietf:params:oauth:grant-type:device_code"),
            "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
}

TEST(DeviceAuthorizationTest, MissingSettingsRefusedBeforeAnyRequest) {
  DeviceAuthorizationRun run;
  run.entry = "box";
  std::string err;
  EXPECT_FALSE(RunDeviceAuthorization(run, &err));
  EXPECT_EQ(err, "entry 'box': no OAuthDeviceUrl is set");
  run.sign_in.oauth.device_url = "https://login.example/device";
  run.sign_in.oauth.token_url = "https://login.example/token";
  EXPECT_FALSE(RunDeviceAuthorization(run, &err));
  EXPECT_EQ(err, "entry 'box': no OAuthClientId is set");
  run.sign_in.oauth.client_id = "c";
  run.sign_in.oauth.token_url = "http://login.example/token";
  run.sign_in.oauth.client_secret = "client-s3cret";
  EXPECT_FALSE(RunDeviceAuthorization(run, &err));
  EXPECT_EQ(err,
            "entry 'box': the OAuthTokenUrl 'http://login.example/token' is plain http:// to a "
            "host that is not a loopback address; use https://");
}

// A hostile authorization server: one scripted endpoint for both paths, answering the device
// request with `device` and each poll with `poll`. The clock is the test's: each
// wait moves it, and nothing sleeps.
class HostileEndpointTest : public ::testing::Test {
 protected:
  static constexpr char kSecret[] = "Qx7!zK9#pW2$ vR";
  static constexpr char kDeviceCode[] = "Dv5%cD8~eQ1";

  // The answer to poll n (from 0), whose request's head is `head`.
  using Poll = std::function<std::string(int n, const std::string& head)>;

  static std::string Answer(int status, const std::string& body) {
    return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n\r\n" +
           body;
  }

  static std::string Device(const std::string& members) {
    return Answer(200, "{\"device_code\":\"Dv5%cD8~eQ1\",\"user_code\":\"WDJB-MJHT\"," + members +
                           "}");
  }

  // Runs the grant against `device` and `poll`; returns whether it succeeded.
  bool Run(const std::string& device, Poll poll) {
    server_ = std::make_unique<testing::ScriptedServer>(
        [this, device, poll](testing::ScriptedConnection& c) {
          std::string head = c.ReadUntil("\r\n\r\n");
          const size_t at = head.find("Content-Length: ");
          if (at != std::string::npos) c.ReadExactly(std::stoul(head.substr(at + 16)));
          if (head.rfind("POST /device ", 0) == 0) {
            c.Send(device);
          } else {
            c.Send(poll(polls_++, head));
          }
          c.Close();
        },
        1000);
    const std::string base = "http://127.0.0.1:" + std::to_string(server_->port());
    DeviceAuthorizationRun run;
    run.entry = "box";
    run.sign_in.oauth = {.token_url = base + "/token",
                         .client_id = "envoy app",
                         .client_secret = kSecret,
                         .scope = "mail",
                         .refresh_token = "",
                         .device_url = base + "/device"};
    run.store_path = "/nonexistent/store";
    run.out = &out_;
    run.wait = [this](int seconds) {
      waits_.push_back(seconds);
      now_ += seconds;
    };
    run.now_seconds = [this] { return now_.load(); };
    return RunDeviceAuthorization(run, &err_);
  }

  std::unique_ptr<testing::ScriptedServer> server_;
  std::atomic<int> polls_{0};
  std::atomic<int64_t> now_{5000};
  std::vector<int> waits_;
  std::ostringstream out_;
  std::string err_;
};

std::string Error(const std::string& code, const std::string& description = "") {
  std::string body = "{\"error\":\"" + code + "\"";
  if (!description.empty()) body += ",\"error_description\":\"" + description + "\"";
  return body + "}";
}

// Controls, C1 controls and bidi overrides in the texts shown reach the terminal escaped; a
// lifetime of 10^18 s ends the wait after 30 minutes, polling at the interval named.
TEST_F(HostileEndpointTest, TextsAreShownEscapedAndTheWaitEndsAfterHalfAnHour) {
  const std::string device = Device(
      "\"verification_uri\":\"https://login.example/\\u009b31m\\u009d0;x\\u0007\\u202eved\","
      "\"verification_uri_complete\":\"https://a.example/\\u001b[2J\\u2066\","
      "\"expires_in\":1000000000000000000,\"interval\":60");
  EXPECT_FALSE(Run(device, [](int, const std::string&) { return Answer(400, Error("authorization_pending")); }));
  EXPECT_EQ(out_.str(),
            "To connect the entry 'box', open https://login.example/\\u009b31m\\u009d0;x\\x07"
            "\\u202eved\nand enter the code WDJB-MJHT\n"
            "(or open https://a.example/\\x1b[2J\\u2066)\n"
            "The code is valid for 1800 seconds. Waiting for the sign-in...\n");
  EXPECT_EQ(err_, "entry 'box': the code expired before the sign-in was completed");
  EXPECT_EQ(waits_, std::vector<int>(30, 60));
  EXPECT_EQ(polls_.load(), 30);
}

// Endless slow_down: 5 s more each time up to 60 s, and the same end. An interval named beyond
// the ceiling is taken as 60 s, and a code's own shorter lifetime ends the wait sooner, with the
// last poll at its end.
TEST_F(HostileEndpointTest, SlowDownAndIntervalsHaveACeiling) {
  const struct {
    std::string members;
    std::string answer;
    std::vector<int> waits;
    const char* why;
  } cases[] = {
      {.members = "\"expires_in\":1000000000000000000",
       .answer = Error("slow_down"),
       .waits = {5,  10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 60, 60, 60, 60, 60, 60, 60, 60,
                 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 30},
       .why = "endless slow_down"},
      {.members = "\"expires_in\":150,\"interval\":1000000000000000000",
       .answer = Error("authorization_pending"),
       .waits = {60, 60, 30},
       .why = "an interval of 10^18 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    server_.reset();
    waits_.clear();
    polls_ = 0;
    ASSERT_FALSE(Run(Device("\"verification_uri\":\"https://login.example/d\"," + c.members),
                     [&](int, const std::string&) { return Answer(400, c.answer); }));
    EXPECT_EQ(err_, "entry 'box': the code expired before the sign-in was completed");
    EXPECT_EQ(waits_, c.waits);
  }
}

// A device answer that never ends is cut at the cap, not buffered.
TEST_F(HostileEndpointTest, AnEndlessDeviceAnswerIsCutAtTheCap) {
  std::atomic<size_t> sent{0};
  server_ = std::make_unique<testing::ScriptedServer>([&](testing::ScriptedConnection& c) {
    c.ReadUntil("\r\n\r\n");
    c.Send("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"user_code\":\"");
    const std::string chunk(64 * 1024, 'x');
    while (sent < (size_t{1} << 30) && c.Send(chunk)) sent += chunk.size();
    c.Close();
  });
  DeviceAuthorizationRun run;
  run.entry = "box";
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->port());
  run.sign_in.oauth = {.token_url = base + "/token",
                       .client_id = "c",
                       .client_secret = "",
                       .scope = "",
                       .refresh_token = "",
                       .device_url = base + "/device"};
  run.out = &out_;
  EXPECT_FALSE(RunDeviceAuthorization(run, &err_));
  EXPECT_EQ(err_,
            "entry 'box': the answer of the device authorization endpoint <127.0.0.1> is too "
            "large");
  server_.reset();
  // The sockets' buffers hold a few MiB at most; the rest was never asked for.
  EXPECT_LT(sent.load(), size_t{64} << 20);
  EXPECT_EQ(out_.str(), "");
}

// A token endpoint that quotes the request it was sent, its Authorization header and the device
// code among it, and the secret raw across the cut: nothing of a secret is printed.
TEST_F(HostileEndpointTest, AnEndpointThatEchoesItsRequestGetsNoSecretPrinted) {
  std::string basic;
  Base64Codec::Encode(std::string("envoy+app:") + FormEncode(kSecret), &basic);
  const std::string device = Device("\"verification_uri\":\"https://login.example/d\"");
  const struct {
    std::string description;  // "{authorization}": the request's Authorization line
    std::string err;
    const char* why;
  } cases[] = {
      {.description = "{authorization} for Dv5%25cD8%7EeQ1",
       .err = "entry 'box': the token endpoint <127.0.0.1> refused: invalid_grant "
              "(Authorization: [secret] for [secret])",
       .why = "the Authorization header and the form-encoded device code"},
      {.description = std::string(150, '.') + kSecret,
       .err = "entry 'box': the token endpoint <127.0.0.1> refused: invalid_grant (" +
              std::string(150, '.') + "[secret])",
       .why = "the raw secret across the cut"},
      {.description = "Basic " + basic,
       .err = "entry 'box': the token endpoint <127.0.0.1> refused: invalid_grant (Basic "
              "[secret])",
       .why = "the Basic value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    server_.reset();
    EXPECT_FALSE(Run(device, [&](int, const std::string& head) {
      std::string description = c.description;
      const size_t at = description.find("{authorization}");
      if (at != std::string::npos) {
        const size_t line = head.find("Authorization: ");
        description.replace(at, 15, head.substr(line, head.find('\r', line) - line));
      }
      return Answer(400, Error("invalid_grant", description));
    }));
    EXPECT_EQ(err_, c.err);
    for (const std::string& leaked : {std::string(kSecret), std::string(kDeviceCode), basic}) {
      for (size_t i = 0; i + 4 <= leaked.size(); ++i) {
        EXPECT_EQ(err_.find(leaked.substr(i, 4)), std::string::npos) << leaked.substr(i, 4);
      }
    }
  }
}

// The run as envoycfg drives it: the prompt comes to a callback, the refresh token goes to the
// caller's store instead of the settings store, and a raised stop ends the run in its wait
// (the default wait, on the stop signal: the 60 s interval is never waited out).
TEST(DeviceAuthorizationTest, PromptStoreAndStopForACallerOfItsOwn) {
  for (const bool stop_at_prompt : {false, true}) {
    SCOPED_TRACE(stop_at_prompt ? "stopped at the prompt" : "granted");
    std::atomic<int> polls{0};
    testing::ScriptedServer server(
        [&](testing::ScriptedConnection& c) {
          std::string head = c.ReadUntil("\r\n\r\n");
          const size_t at = head.find("Content-Length: ");
          if (at != std::string::npos) c.ReadExactly(std::stoul(head.substr(at + 16)));
          std::string body =
              head.rfind("POST /device ", 0) == 0
                  ? R"({"device_code":"dc","user_code":"U-1","verification_uri":"https://v.example/",)"
                    R"("verification_uri_complete":"https://v.example/?c=U-1","expires_in":120,)" +
                        std::string(stop_at_prompt ? R"("interval":60})" : R"("interval":1})")
                  : R"({"access_token":"a","token_type":"Bearer","refresh_token":"rt-1"})";
          if (head.rfind("POST /token ", 0) == 0) ++polls;
          c.Send("HTTP/1.0 200 OK\r\n\r\n" + body);
          c.Close();
        },
        3);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    StopSignal stop;
    DeviceAuthorizationRun run;
    run.entry = "box";
    run.sign_in.oauth = {.token_url = base + "/token",
                         .client_id = "c",
                         .client_secret = "",
                         .scope = "mail",
                         .refresh_token = "",
                         .device_url = base + "/device"};
    run.stop = &stop;
    std::vector<DeviceAuthorizationPrompt> prompts;
    run.on_prompt = [&](const DeviceAuthorizationPrompt& prompt) {
      prompts.push_back(prompt);
      if (stop_at_prompt) stop.Raise();
    };
    std::string stored;
    run.store = [&](const std::string& refresh_token, std::string*) {
      stored = refresh_token;
      return true;
    };
    std::string err;
    EXPECT_EQ(RunDeviceAuthorization(run, &err), !stop_at_prompt) << err;
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].address, "https://v.example/");
    EXPECT_EQ(prompts[0].user_code, "U-1");
    EXPECT_EQ(prompts[0].complete_address, "https://v.example/?c=U-1");
    EXPECT_EQ(prompts[0].lifetime_seconds, 120);
    EXPECT_EQ(err,
              stop_at_prompt ? std::string("entry 'box': ") + kDeviceAuthorizationStopped : "");
    EXPECT_EQ(stored, stop_at_prompt ? "" : "rt-1");
    EXPECT_EQ(polls.load(), stop_at_prompt ? 0 : 1);
  }
}

}  // namespace
}  // namespace envoy
