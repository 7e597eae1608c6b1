// The OAuth endpoint client that the token source and the device grant share: its form encoding,
// and both programs' requests built by it alike.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "mime/Base64Codec.h"
#include "net/DeviceAuthorization.h"
#include "net/OAuthEndpoint.h"
#include "net/OAuthTokenSource.h"
#include "net/testing/ScriptedServer.h"

namespace envoy {
namespace {

TEST(OAuthEndpointTest, FormEncodingFollowsRfc6749AppendixB) {
  const struct {
    std::string text;
    std::string want;
    const char* why;
  } cases[] = {
      {.text = " %&+\xc2\xa3\xe2\x82\xac",
       .want = "+%25%26%2B%C2%A3%E2%82%AC",
       .why = "the example of RFC 6749 appendix B"},
      {.text = "a~b", .want = "a%7Eb", .why = "'~' is unsafe in RFC 1738 and is escaped"},
      {.text = "a*b", .want = "a*b", .why = "'*' is safe in RFC 1738 and stays"},
      {.text = "Az09-._", .want = "Az09-._", .why = "letters, digits, '-', '.' and '_' stay"},
      {.text = "a\r\nb=c", .want = "a%0D%0Ab%3Dc", .why = "controls and '=' are escaped"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormEncode(c.text), c.want) << c.why;
}

// Reads one request, keeps its head and body, answers with `answer`.
struct RecordingEndpoint {
  explicit RecordingEndpoint(std::string answer)
      : server([this, answer](testing::ScriptedConnection& c) {
          std::string head = c.ReadUntil("\r\n\r\n");
          const size_t at = head.find("Content-Length: ");
          std::string body =
              at == std::string::npos ? "" : c.ReadExactly(std::stoul(head.substr(at + 16)));
          {
            std::lock_guard<std::mutex> guard(lock);
            heads.push_back(head);
            bodies.push_back(body);
          }
          c.Send("HTTP/1.0 400 X\r\nContent-Type: application/json\r\n\r\n" + answer);
          c.Close();
        }) {}
  std::string Authorization(size_t i) {
    std::lock_guard<std::mutex> guard(lock);
    const std::string& head = heads.at(i);
    const size_t line = head.find("Authorization: ");
    return line == std::string::npos ? "" : head.substr(line, head.find('\r', line) - line);
  }
  std::string Body(size_t i) {
    std::lock_guard<std::mutex> guard(lock);
    return bodies.at(i);
  }
  std::mutex lock;
  std::vector<std::string> heads;
  std::vector<std::string> bodies;
  testing::ScriptedServer server;
};

// The two programs once encoded '~' and '*' differently, so that one of them sent a Basic value
// that the other's scrubber would not have known. Both now send what FormEncode gives.
TEST(OAuthEndpointTest, TokenSourceAndDeviceGrantAuthenticateAndEncodeAlike) {
  const std::string id = "app~1*x";
  const std::string secret = "s~e*c ret";
  std::string basic;
  Base64Codec::Encode("app%7E1*x:s%7Ee*c+ret", &basic);

  RecordingEndpoint token_endpoint("{\"error\":\"invalid_grant\"}");
  OAuthClientSettings client;
  client.token_url = "http://127.0.0.1:" + std::to_string(token_endpoint.server.port()) + "/t";
  client.client_id = id;
  client.client_secret = secret;
  client.scope = "mail~read *";
  client.refresh_token = "r~1*";
  OAuthTokenSource source("entry", client);
  std::string token, err;
  EXPECT_FALSE(source.Token("", nullptr, &token, &err));
  EXPECT_EQ(err, "the token endpoint <127.0.0.1> refused: invalid_grant");
  EXPECT_EQ(token_endpoint.Authorization(0), "Authorization: Basic " + basic);
  EXPECT_EQ(token_endpoint.Body(0),
            "grant_type=refresh_token&refresh_token=r%7E1*&scope=mail%7Eread+*");

  RecordingEndpoint device_endpoint("{\"error\":\"invalid_scope\"}");
  DeviceAuthorizationRun run;
  run.entry = "box";
  run.sign_in.oauth = client;
  run.sign_in.oauth.device_url =
      "http://127.0.0.1:" + std::to_string(device_endpoint.server.port()) + "/device";
  EXPECT_FALSE(RunDeviceAuthorization(run, &err));
  EXPECT_EQ(err,
            "entry 'box': the device authorization endpoint <127.0.0.1> refused: "
            "invalid_scope");
  EXPECT_EQ(device_endpoint.Authorization(0), "Authorization: Basic " + basic);
  EXPECT_EQ(device_endpoint.Body(0), "scope=mail%7Eread+*");
}

}  // namespace
}  // namespace envoy
