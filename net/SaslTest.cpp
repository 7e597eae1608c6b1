/*
 * Runs the free sign-in functions over tables of inputs and expected results, without a server or
 * a token source. Inputs that must fail sit beside those that pass, and output arguments start
 * with a known value so that a failing call can be seen to leave them alone. Base64Codec turns
 * clear text into what would cross the wire, for the challenges read and for one message sent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/Base64Codec.h"
#include "net/Sasl.h"

namespace envoy {
namespace {

TEST(SaslTest, InitialResponses) {
  const struct {
    const char* why;
    SaslMechanism mechanism;
    std::string user, token, host;
    int port;
    bool ok;
    // Left empty by the failing cases, where the message must stay as it was. In the table a
    // literal is split between \x01 and "auth" because a hex escape takes in every hex digit that
    // follows it, and 'a' is one.
    std::string want = {};
  } cases[] = {
      {.why = "XOAUTH2: user, then the bearer token",
       .mechanism = SaslMechanism::kXOAuth2,
       .user = "someone@example.com",
       .token = "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg",
       .host = "imap.example.com",
       .port = 993,
       .ok = true,
       .want = "user=someone@example.com\x01"
               "auth=Bearer "
               "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg\x01\x01"},
      {.why = "OAUTHBEARER: the GS2 header, host and port, the token (RFC 7628 example)",
       .mechanism = SaslMechanism::kOAuthBearer,
       .user = "user@example.com",
       .token = "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==",
       .host = "server.example.com",
       .port = 143,
       .ok = true,
       .want = "n,a=user@example.com,\x01host=server.example.com\x01port=143\x01"
               "auth=Bearer vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==\x01\x01"},
      {.why = "OAUTHBEARER: ',' and '=' of the user are escaped; no host, no port",
       .mechanism = SaslMechanism::kOAuthBearer,
       .user = "a,b=c",
       .token = "t",
       .host = "",
       .port = 0,
       .ok = true,
       .want = "n,a=a=2Cb=3Dc,\x01"
               "auth=Bearer t\x01\x01"},
      {.why = "a ^A in the token would end its field",
       .mechanism = SaslMechanism::kXOAuth2,
       .user = "u",
       .token = "bad\x01token",
       .host = "",
       .port = 0,
       .ok = false},
      {.why = "a line end in the user",
       .mechanism = SaslMechanism::kOAuthBearer,
       .user = "u\r\nx",
       .token = "t",
       .host = "",
       .port = 0,
       .ok = false},
      {.why = "no token",
       .mechanism = SaslMechanism::kXOAuth2,
       .user = "u",
       .token = "",
       .host = "",
       .port = 0,
       .ok = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string message = "unchanged";
    // The first case passes a host and port 993 with XOAUTH2 and expects neither in the message:
    // only OAUTHBEARER carries them.
    EXPECT_EQ(SaslInitialResponse(c.mechanism, c.user, c.token, c.host, c.port, &message), c.ok);
    EXPECT_EQ(message, c.ok ? c.want : "unchanged");
  }
  // The XOAUTH2 example of its published description, base64 as sent.
  std::string message, encoded;
  ASSERT_TRUE(SaslInitialResponse(SaslMechanism::kXOAuth2, "someuser@example.com",
                                  "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg", "", 0,
                                  &message));
  Base64Codec::Encode(message, &encoded);
  EXPECT_EQ(encoded,
            "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSb"
            "GNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
  EXPECT_EQ(SaslFailureAcknowledgement(SaslMechanism::kXOAuth2), "");
  EXPECT_EQ(SaslFailureAcknowledgement(SaslMechanism::kOAuthBearer), "\x01");
}

TEST(SaslTest, MechanismChoice) {
  const struct {
    // The second row lists XOAUTH2 first and in lower case, so it shows that the mechanism's rank
    // counts, not the server's order. "XOAUTH" shows that a name must match in its full length.
    std::vector<std::string> offered;
    bool ok;
    SaslMechanism want;
  } cases[] = {
      {{"PLAIN", "XOAUTH2"}, true, SaslMechanism::kXOAuth2},
      {{"xoauth2", "oauthbearer"}, true, SaslMechanism::kOAuthBearer},
      {{"OAUTHBEARER"}, true, SaslMechanism::kOAuthBearer},
      {{"PLAIN", "LOGIN", "XOAUTH"}, false, SaslMechanism::kXOAuth2},
      {{}, false, SaslMechanism::kXOAuth2},
  };
  for (const auto& c : cases) {
    // Starts as kXOAuth2, which the failing rows also expect, so a call that chose the other
    // mechanism without a match would show.
    SaslMechanism chosen = SaslMechanism::kXOAuth2;
    EXPECT_EQ(ChooseOAuthMechanism(c.offered, &chosen), c.ok);
    EXPECT_EQ(chosen, c.want);
  }
}

TEST(SaslTest, LoopbackHosts) {
  const struct {
    // The near misses fail at different tests: "127.0.0.1.example" at a letter, "127.0.0" for
    // having only two dots, and "127.0.0.1000" for a last group of four digits.
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"LocalHost", true},
      {"[::1]", true},
      {"127.0.0.1.example", false},
      {"127.0.0", false},
      {"127.0.0.1000", false},
      {"10.0.0.1", false},
      {"mail.example", false},
      {"[::2]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(SaslTest, ChallengeStatus) {
  auto b64 = [](const std::string& clear) {
    std::string out;
    Base64Codec::Encode(clear, &out);
    return out;
  };
  const struct {
    // Already encoded, except in the last row, which is passed raw so that the decoding itself
    // fails: neither the blank nor '!' belongs to the base64 alphabet.
    std::string challenge;
    // Empty stands both for a challenge without a status and for a status that is refused; the
    // caller cannot tell them apart.
    std::string want;
    const char* why;
  } cases[] = {
      {b64("{\"status\":\"401\",\"schemes\":\"bearer\",\"scope\":\"mail\"}"), "401", "as sent"},
      {b64("{\"status\": \"invalid_token\"}"), "invalid_token", "a blank after the colon"},
      {b64("{\"schemes\":\"bearer\"}"), "", "no status"},
      {b64("{\"status\":\"a\x01\"}"), "", "a control character is not put in a report"},
      {b64("{\"status\":\"open"), "", "unterminated"},
      {"not base64!", "", "not base64"},
  };
  for (const auto& c : cases) EXPECT_EQ(SaslChallengeStatus(c.challenge), c.want) << c.why;
}

}  // namespace
}  // namespace envoy
