/*
 * These tests pin how the SASL helpers turn credentials into wire text, pick a mechanism from a
 * server's offer, answer challenges, recognise loopback hosts and read the status out of an error
 * challenge. Each test runs a table of rows through one loop, and a failing row is named by its
 * `why` text or its host. Helpers that return a bool are given an output preset to a known value,
 * so the rows also pin what a refusal leaves in it. Expected base64 is mostly computed with
 * Base64Codec; one literal ties message and encoding to fixed text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/Base64Codec.h"
#include "net/Sasl.h"

namespace envoy {
namespace {

// Messages are compared as raw octets, before any base64. The refused rows share one rule: a ^A
// separates fields, so user and token may not carry octets that would break the framing, and an
// empty token is refused too.
TEST(SaslTest, InitialResponses) {
  const struct {
    const char* why;
    SaslMechanism mechanism;
    std::string user, token, host;
    int port;
    bool ok;
    // Refused rows leave this out, since the loop compares them with the preset text instead. In
    // the rows, the literals are split after \x01 where "auth" follows, because a hex escape takes
    // in every hex digit after it and 'a' is one.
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
    // Set afresh for each row, so a refused call that writes part of a message shows up as a
    // changed text.
    std::string message = "unchanged";
    EXPECT_EQ(SaslInitialResponse(c.mechanism, c.user, c.token, c.host, c.port, &message), c.ok);
    EXPECT_EQ(message, c.ok ? c.want : "unchanged");
  }
  // The XOAUTH2 example of its published description, base64 as sent.
  std::string message, encoded;
  // ASSERT rather than EXPECT: the encoding below means nothing if no message was built.
  ASSERT_TRUE(SaslInitialResponse(SaslMechanism::kXOAuth2, "someuser@example.com",
                                  "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg", "", 0,
                                  &message));
  Base64Codec::Encode(message, &encoded);
  // The message has 85 octets (5 + 20 for the user field, 1 for ^A, 12 + 45 for the token field, 2
  // for the closing ^A pair). That is one more than a multiple of three, hence the "==" at the
  // end.
  EXPECT_EQ(encoded,
            "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSb"
            "GNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
  // The acknowledgement is given in clear; the exchange rows further down expect it base64-encoded
  // on the wire, where the empty one stays an empty line.
  EXPECT_EQ(SaslFailureAcknowledgement(SaslMechanism::kXOAuth2), "");
  EXPECT_EQ(SaslFailureAcknowledgement(SaslMechanism::kOAuthBearer), "\x01");
}

// The second row lists OAUTHBEARER last and in lower case and still expects it, so preference
// beats the server's order and case is ignored. "XOAUTH" shows that a prefix of a name does not
// match.
TEST(SaslTest, MechanismChoice) {
  const struct {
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
    // Refused rows name this preset as their `want`, so the two must be changed together.
    SaslMechanism chosen = SaslMechanism::kXOAuth2;
    EXPECT_EQ(ChooseOAuthMechanism(c.offered, &chosen), c.ok);
    EXPECT_EQ(chosen, c.want);
  }
}

TEST(SaslTest, PasswordMechanismChoice) {
  const struct {
    std::vector<std::string> offered;
    bool ok;
    SaslMechanism want;
    const char* why;
  } cases[] = {
      {{"LOGIN", "plain"}, true, SaslMechanism::kPlain, "PLAIN before LOGIN, in any case"},
      {{"CRAM-MD5", "LOGIN"}, true, SaslMechanism::kLogin, "LOGIN alone"},
      {{"XOAUTH2", "OAUTHBEARER"}, false, SaslMechanism::kLogin, "a password never goes to OAuth"},
      {{"PLAINX"}, false, SaslMechanism::kLogin, "whole names only"},
  };
  for (const auto& c : cases) {
    // LOGIN is the preset because the refused rows expect it back; the first row must move it to
    // PLAIN.
    SaslMechanism chosen = SaslMechanism::kLogin;
    EXPECT_EQ(ChooseSaslMechanism(c.offered, SaslCredential::kPassword, &chosen), c.ok) << c.why;
    EXPECT_EQ(chosen, c.want) << c.why;
  }
  // The reverse of the OAuth row above: both offered names suit a password, but the credential
  // kind rules them out.
  SaslMechanism chosen = SaslMechanism::kPlain;
  EXPECT_FALSE(ChooseSaslMechanism({"PLAIN", "LOGIN"}, SaslCredential::kAccessToken, &chosen))
      << "a token never goes to PLAIN";
}

// One exchange per row: the command line, then each challenge's answer ("<end>" when the
// client gives up), as SMTP, POP3 and IMAP put them on the wire.
TEST(SaslTest, ExchangesAnswerEachChallengeThenCancelThenEnd) {
  auto b64 = [](const std::string& clear) {
    std::string out;
    Base64Codec::Encode(clear, &out);
    return out;
  };
  const std::string oauth_message = "n,a=u,\x01auth=Bearer tok\x01\x01";
  const std::string error = b64("{\"status\":\"invalid_token\"}");
  const struct {
    const char* why;
    // The last row's limit of 20 fits "AUTH XOAUTH2" (12 octets) but not a space and 32 octets of
    // base64 after it, 45 in all. The command then goes out alone and the message waits for the
    // first challenge.
    SaslProtocol protocol;
    SaslMechanism mechanism;
    // The password for PLAIN and LOGIN; for the OAuth mechanisms, the whole text that is encoded
    // as the response.
    std::string secret;
    // Permission, not a demand: LOGIN sends a bare command even when this is true, as its user
    // name answers the first challenge.
    bool initial;
    // The PLAIN rows pass the length 5 (NUL, u, NUL, p, w) because a std::string made from the
    // bare literal would stop at the first NUL.
    std::string command;
    std::vector<std::string> challenges;
    // Paired by index with `challenges`. "*" is the cancel line and is not base64; an empty answer
    // is a real line to send, unlike "<end>".
    std::vector<std::string> answers;
    std::string status = {};
  } cases[] = {
      {.why = "PLAIN on the AUTH line; a challenge after it is cancelled",
       .protocol = {.command = "AUTH", .longest_command_line = 512},
       .mechanism = SaslMechanism::kPlain,
       .secret = "pw",
       .initial = true,
       .command = "AUTH PLAIN " + b64(std::string("\0u\0pw", 5)),
       .challenges = {"", ""},
       .answers = {"*", "<end>"}},
      {.why = "PLAIN without an initial response (IMAP): the message answers the continuation",
       .protocol = {.command = "AUTHENTICATE", .longest_command_line = 512},
       .mechanism = SaslMechanism::kPlain,
       .secret = "pw",
       .initial = false,
       .command = "AUTHENTICATE PLAIN",
       .challenges = {"", "", ""},
       .answers = {b64(std::string("\0u\0pw", 5)), "*", "<end>"}},
      {.why = "LOGIN: the user, then the password",
       .protocol = {.command = "AUTH", .longest_command_line = 512},
       .mechanism = SaslMechanism::kLogin,
       .secret = "pw",
       .initial = true,
       .command = "AUTH LOGIN",
       .challenges = {b64("Username:"), b64("Password:"), ""},
       .answers = {b64("u"), b64("pw"), "*"}},
      {.why = "OAUTHBEARER on the line; the error challenge is acknowledged and its status kept",
       .protocol = {.command = "AUTH", .longest_command_line = 512},
       .mechanism = SaslMechanism::kOAuthBearer,
       .secret = oauth_message,
       .initial = true,
       .command = "AUTH OAUTHBEARER " + b64(oauth_message),
       .challenges = {error, ""},
       .answers = {b64("\x01"), "*"},
       .status = "invalid_token"},
      {.why = "XOAUTH2 too long for the line: it answers the empty challenge",
       .protocol = {.command = "AUTH", .longest_command_line = 20},
       .mechanism = SaslMechanism::kXOAuth2,
       .secret = oauth_message,
       .initial = true,
       .command = "AUTH XOAUTH2",
       .challenges = {"", error, "", ""},
       .answers = {b64(oauth_message), "", "*", "<end>"},
       .status = "invalid_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SaslExchange exchange;
    EXPECT_EQ(exchange.Begin(c.protocol, c.mechanism, "u", c.secret, c.initial), c.command);
    // The loop indexes `answers` by challenge, so a row with unequal lists must stop the test
    // here.
    ASSERT_EQ(c.challenges.size(), c.answers.size());
    for (size_t i = 0; i < c.challenges.size(); ++i) {
      std::string line;
      // One exchange serves the whole row: the same empty challenge gets the message, "*" or the
      // end depending on what came before it.
      const SaslRounds::Next next = exchange.Challenge(c.challenges[i], &line);
      EXPECT_EQ(next == SaslRounds::Next::kEnd ? "<end>" : line, c.answers[i]) << i;
    }
    // Read after the last challenge, so a status must survive the cancel and the end that follow
    // the error.
    EXPECT_EQ(exchange.Status(), c.status);
  }
}

TEST(SaslTest, LoopbackHosts) {
  const struct {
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

// An empty result covers every failure alike: bad base64, no status member, an unterminated value
// or a control character in it. Nothing partial comes back, so "open" is dropped rather than
// returned.
TEST(SaslTest, ChallengeStatus) {
  auto b64 = [](const std::string& clear) {
    std::string out;
    Base64Codec::Encode(clear, &out);
    return out;
  };
  const struct {
    std::string challenge;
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
