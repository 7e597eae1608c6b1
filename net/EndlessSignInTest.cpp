// Servers that never let a sign-in end: every line the client sends after AUTH or AUTHENTICATE
// is answered with another challenge. The SMTP, POP3 and IMAP clients give the mechanism's
// responses, then one cancel, and cut the conversation at the next challenge: the exact lines
// sent, one report naming the server and the mailbox, and a temporary failure.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mime/Base64Codec.h"
#include "net/ImapClient.h"
#include "net/Pop3Client.h"
#include "net/Sasl.h"
#include "net/SmtpClient.h"
#include "net/testing/CapturingLogSink.h"
#include "net/testing/FixedTokenSource.h"
#include "net/testing/ScriptedServer.h"

namespace envoy {
namespace {

using testing::AnswerEveryLine;
using testing::CapturingLogSink;
using testing::FixedTokenSource;
using testing::ScriptedServer;

// More challenges than any client answers: a client that kept answering would fill its
// transcript with them.
constexpr int kServerChallenges = 1000;

std::string B64(const std::string& octets) {
  std::string text;
  Base64Codec::Encode(octets, &text);
  return text;
}

// The first message of XOAUTH2, as it goes on the wire.
std::string XOAuth2(const std::string& user, const std::string& token) {
  // The literal is split after \x01 because a hex escape takes every hex digit that follows:
  // joined to "auth", the 'a' would become part of it.
  return B64("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01");
}

// One sign-in against the looping server. `sent` is the whole expected transcript, not an extract,
// and `token` matters only where `oauth` is set.
struct EndlessCase {
  const char* why;
  bool oauth;
  std::string token = "tok";
  std::string sent;
  std::string report;
};

// Runs each mechanism against a server that replies 334 to everything after EHLO. Each case gets
// its own server, log and client, so the transcript and the single report belong to that case
// alone.
TEST(EndlessSignInTest, SmtpCutsTheExchangeAfterTheCancel) {
  const std::string user = "gw@example.org";
  const std::string ehlo = "EHLO client.example\r\n";
  // Makes an XOAUTH2 message of 634 octets, 848 in Base64, more than the 512 octets of an SMTP
  // command line; with "tok" it is 52.
  const std::string long_token(600, 't');
  const std::string cut =
      " again after the cancel; the conversation was ended, for mailbox <soap>.";
  // For XOAUTH2 the first 334 draws the empty acknowledgement, the second the "*", and the third
  // ends the conversation; the long token needs one 334 more, to fetch its message. The PLAIN text
  // is given its length, 1 + 14 + 1 + 6 = 22, because its leading NUL would otherwise end it at
  // once.
  const std::vector<EndlessCase> cases = {
      {.why = "PLAIN: its message on the AUTH line, then only the cancel",
       .oauth = false,
       .sent =
           ehlo + "AUTH PLAIN " + B64(std::string("\0gw@example.org\0s3cret", 22)) + "\r\n*\r\n",
       .report = "Error: SMTP server <127.0.0.1> challenged the sign-in of <gw@example.org> with "
                 "PLAIN" +
                 cut},
      {.why = "LOGIN: user and password, then the cancel",
       .oauth = false,
       .sent =
           ehlo + "AUTH LOGIN\r\n" + B64("gw@example.org") + "\r\n" + B64("s3cret") + "\r\n*\r\n",
       .report = "Error: SMTP server <127.0.0.1> challenged the sign-in of <gw@example.org> with "
                 "LOGIN" +
                 cut},
      {.why = "XOAUTH2: the acknowledgement of the error, then the cancel",
       .oauth = true,
       .sent = ehlo + "AUTH XOAUTH2 " + XOAuth2(user, "tok") + "\r\n\r\n*\r\n",
       .report = "Error: SMTP server <127.0.0.1> challenged the sign-in of <gw@example.org> with "
                 "XOAUTH2" +
                 cut},
      {.why = "XOAUTH2 with a long token: the message after the empty challenge counts too",
       .oauth = true,
       .token = long_token,
       .sent = ehlo + "AUTH XOAUTH2\r\n" + XOAuth2(user, long_token) + "\r\n\r\n*\r\n",
       .report = "Error: SMTP server <127.0.0.1> challenged the sign-in of <gw@example.org> with "
                 "XOAUTH2" +
                 cut},
  };
  for (const EndlessCase& c : cases) {
    SCOPED_TRACE(c.why);
    // The LOGIN case is recognised by its expected transcript and is offered nothing else. The
    // PLAIN case is offered both, so it also shows that PLAIN is preferred.
    const char* mechanisms = c.oauth ? "250-peer.test\r\n250 AUTH XOAUTH2\r\n"
                             : c.sent.find("LOGIN") != std::string::npos
                                 ? "250-peer.test\r\n250 AUTH LOGIN\r\n"
                                 : "250-peer.test\r\n250 AUTH PLAIN LOGIN\r\n";
    ScriptedServer server(
        AnswerEveryLine("220 hi\r\n", {mechanisms}, "334 \r\n", kServerChallenges));
    CapturingLogSink log;
    FixedTokenSource tokens({c.token});
    SmtpClient client(kSmtpDefaultPort, 20000);
    // The client gets a plain pointer to `tokens`, which is declared before it and so outlives it.
    client.SetSignIn({.user = "gw@example.org",
                      .password = "s3cret",
                      .oauth = c.oauth,
                      .tokens = &tokens,
                      .mailbox = "soap"});
    EXPECT_FALSE(client.SendMail("127.0.0.1", std::to_string(server.port()), "gateway@example.org",
                                 "bob@example.com", "client.example",
                                 "Subject: x\r\n\r\nbody\r\n"));
    server.Join();
    // Exact equality also proves that nothing follows the "*": neither QUIT nor MAIL FROM.
    EXPECT_EQ(server.Transcript(), c.sent);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{c.report});
    EXPECT_EQ(client.LastOutcome(), MailOutcome::kTemporary);
    EXPECT_TRUE(tokens.RejectedTokens().empty()) << "a server that loops refused no token";
  }
}

// The same loop over POP3, where the server's challenge is a bare "+ ". The transcripts end at the
// "*", so a QUIT, or a fallback to USER and PASS with the password given to Connect, would fail
// the test.
TEST(EndlessSignInTest, Pop3CutsTheExchangeWithoutQuit) {
  const std::string user = "alice";
  // With this token the message is 325 octets, 436 in Base64; with "tok" it is 40 and fits on the
  // AUTH line.
  const std::string long_token(300, 'L');
  const std::string report =
      "Error: server <127.0.0.1> challenged the sign-in of mailbox <alice> with XOAUTH2 again "
      "after the cancel; the conversation was ended.";
  const std::vector<EndlessCase> cases = {
      {.why = "the message on the AUTH line: the acknowledgement, the cancel",
       .oauth = true,
       .sent = "CAPA\r\nAUTH XOAUTH2 " + XOAuth2(user, "tok") + "\r\n\r\n*\r\n",
       .report = report},
      {.why = "a message over 255 octets after the empty challenge, then as above",
       .oauth = true,
       .token = long_token,
       .sent = "CAPA\r\nAUTH XOAUTH2\r\n" + XOAuth2(user, long_token) + "\r\n\r\n*\r\n",
       .report = report},
  };
  for (const EndlessCase& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server(AnswerEveryLine("+OK ready\r\n", {"+OK\r\nSASL XOAUTH2\r\n.\r\n"},
                                          "+ \r\n", kServerChallenges));
    CapturingLogSink log;
    auto tokens = std::make_shared<FixedTokenSource>(std::vector<std::string>{c.token});
    Pop3Client client(kPop3DefaultPort, 20000);
    client.SetSignIn({tokens, ""});
    EXPECT_FALSE(client.Connect("127.0.0.1", std::to_string(server.port()), "alice", "pw"));
    server.Join();
    EXPECT_EQ(server.Transcript(), c.sent);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{c.report});
    EXPECT_EQ(client.LastFailure(), Pop3Failure::kEndlessSignIn);
  }
}

// The same loop over IMAP, with and without an initial response on the command line. Only the
// first command carries a tag: the responses and the "*" are bare lines.
TEST(EndlessSignInTest, ImapCutsTheExchangeWithoutLogout) {
  const std::string user = "alice";
  // LOGINDISABLED rules out the LOGIN command, leaving AUTHENTICATE for the password. Without
  // SASL-IR the client may not put its message on the command line, so the first continuation is
  // spent on asking for it.
  const struct {
    const char* why;
    std::string capabilities;
    std::string sent;
    const char* mechanism;
  } cases[] = {
      {"PLAIN: the response, then the cancel", "IMAP4rev1 AUTH=PLAIN LOGINDISABLED",
       "A1 AUTHENTICATE PLAIN\r\n" + B64(std::string("\0alice\0pw", 9)) + "\r\n*\r\n", "PLAIN"},
      {"XOAUTH2 with SASL-IR: the acknowledgement, then the cancel",
       "IMAP4rev1 SASL-IR AUTH=XOAUTH2",
       "A1 AUTHENTICATE XOAUTH2 " + XOAuth2(user, "tok") + "\r\n\r\n*\r\n", "XOAUTH2"},
      {"XOAUTH2 without SASL-IR: the message after the empty continuation counts too",
       "IMAP4rev1 AUTH=XOAUTH2",
       "A1 AUTHENTICATE XOAUTH2\r\n" + XOAuth2(user, "tok") + "\r\n\r\n*\r\n", "XOAUTH2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const bool oauth = std::string(c.mechanism) != "PLAIN";
    // The greeting already lists the capabilities, so no reply is scripted before the challenges
    // and the transcript opens with AUTHENTICATE.
    ScriptedServer server(AnswerEveryLine("* OK [CAPABILITY " + c.capabilities + "] ready\r\n", {},
                                          "+ \r\n", kServerChallenges));
    CapturingLogSink log;
    auto tokens = std::make_shared<FixedTokenSource>(std::vector<std::string>{"tok"});
    ImapClient client(20000);
    // Without a token source the client signs in with the password, as the PLAIN case needs.
    if (oauth) client.SetSignIn({tokens, ""});
    EXPECT_FALSE(
        client.Connect("imap://127.0.0.1/INBOX", std::to_string(server.port()), "alice", "pw"));
    server.Join();
    EXPECT_EQ(server.Transcript(), c.sent);
    EXPECT_EQ(log.Texts(),
              std::vector<std::string>{"Error: server <127.0.0.1> challenged the sign-in of "
                                       "mailbox <alice> with " +
                                       std::string(c.mechanism) +
                                       " again after the cancel; the conversation was ended."});
    // The cut leaves the session in neither state: the sign-in never succeeded, and no LOGOUT was
    // exchanged.
    EXPECT_FALSE(client.LoggedIn());
    EXPECT_FALSE(client.LoggedOut());
  }
}

}  // namespace
}  // namespace envoy
