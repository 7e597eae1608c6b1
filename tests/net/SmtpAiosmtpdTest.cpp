// SmtpClient against a real SMTP server (aiosmtpd) that keeps each message's exact bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "net/SmtpClient.h"
#include "net/TlsContext.h"
#include "net/testing/CapturingLogSink.h"
#include "net/testing/FixedTokenSource.h"
#include "net/testing/LocalAddresses.h"
#include "tests/peers/PeerProcess.h"
#include "tests/peers/WireTap.h"

namespace envoy {
namespace {

using testing::CapturingLogSink;
using testing::FixedTokenSource;
using testing::MakeTestCertificates;
using testing::NonLoopbackAddress;
using testing::PeerProcess;
using testing::ReadWholeFile;
using testing::ScratchDirectory;
using testing::WireTap;

// Sends mail with SmtpClient to a peer running a real server and judges each send from both ends:
// the client's result, LastOutcome and log reports, and the files the server wrote. Stored mails
// are numbered from 0001 in each peer's directory, with .eml for the text, .env for the addresses
// and .auth for the sign-in. The fixture serves the tests without sign-in; the sign-in tests start
// their own peers, as they need other arguments. Where files cannot tell enough, WireTap shows the
// client's exact bytes and connections.log whether it connected.
class SmtpAiosmtpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(smtp_.Start("smtp_peer.py", scratch_.path() + "/smtp",
                            {"--reject=nobody@example.com"}, &error))
        << error;
    messages_ = scratch_.path() + "/smtp/messages/";
  }
  std::string Port() const { return std::to_string(smtp_.port()); }

  ScratchDirectory scratch_;
  PeerProcess smtp_;
  std::string messages_;
};

TEST_F(SmtpAiosmtpdTest, ReplyArrivesByteForByteAsComposed) {
  // Lines that begin with a dot test the stuffing: the client has to double the first dot and the
  // server takes it off again, so the stored text equals this one only if both agree. The empty
  // line at the end must survive too.
  const std::string composed =
      "From: <gateway@example.org>\r\nTo: <bob@example.com>\r\nSubject: reply\r\n\r\n"
      ".\r\n..\r\n.leading dot\r\n<soap:Envelope/>\r\n\r\n";
  CapturingLogSink log;
  SmtpClient client;
  ASSERT_TRUE(client.SendMail("127.0.0.1", Port(), "gateway@example.org", "bob@example.com",
                              "gateway.example.org", composed));
  EXPECT_TRUE(log.Texts().empty());
  EXPECT_EQ(ReadWholeFile(messages_ + "0001.eml"), composed);
  EXPECT_EQ(ReadWholeFile(messages_ + "0001.env"), "gateway@example.org\nbob@example.com\n");

  // A text whose last line has no line end gets exactly one.
  ASSERT_TRUE(client.SendMail("localhost", Port(), "gateway@example.org", "bob@example.com",
                              "gateway.example.org", "Subject: x\r\n\r\nno line end"));
  // This is the second mail to the same peer, hence 0002. The client has to add the missing CR LF
  // itself, because the dot that ends DATA must stand on a line of its own.
  EXPECT_EQ(ReadWholeFile(messages_ + "0002.eml"), "Subject: x\r\n\r\nno line end\r\n");
}

// The text holds a lone dot between bare line feeds, followed by what looks like an SMTP command.
// Both must arrive as text of one mail, which works only if line ends are turned into CR LF before
// dots are stuffed.
TEST_F(SmtpAiosmtpdTest, BareLineFeedsReachTheServerAsCrLf) {
  SmtpClient client;
  ASSERT_TRUE(client.SendMail("127.0.0.1", Port(), "a@example.org", "bob@example.com", "me",
                              "Subject: x\n\nline\n.\nMAIL FROM:<eve@example.net>\n"));
  EXPECT_EQ(ReadWholeFile(messages_ + "0001.eml"),
            "Subject: x\r\n\r\nline\r\n.\r\nMAIL FROM:<eve@example.net>\r\n");
}

TEST_F(SmtpAiosmtpdTest, RejectedRecipientIsReportedAndNothingIsDelivered) {
  CapturingLogSink log;
  SmtpClient client;
  // The peer refuses this recipient because SetUp named it in --reject; the sender is accepted, so
  // the conversation gets as far as RCPT.
  EXPECT_FALSE(client.SendMail("127.0.0.1", Port(), "gateway@example.org", "nobody@example.com",
                               "me", "Subject: x\r\n\r\nbody\r\n"));
  EXPECT_EQ(client.LastOutcome(), MailOutcome::kPermanent);
  EXPECT_EQ(
      log.Texts(),
      std::vector<std::string>{
          "Error: RCPT command fails on server <127.0.0.1> for mail to <nobody@example.com>."});
  // The client has finished the conversation after the refusal rather than staying in the middle
  // of it.
  EXPECT_EQ(client.CurrentState(), SmtpClient::State::kDone);
  EXPECT_TRUE(std::filesystem::is_empty(messages_));
}

// SMTP AUTH against aiosmtpd with an authenticator: the user gw@example.org, the password
// s3cret and the bearer token tok-good.
const char kUser[] = "gw@example.org";
const char kPassword[] = "s3cret";

std::string SignedIn(const std::string& mechanism) {
  return "Signed in to SMTP server <127.0.0.1> as <gw@example.org> with " + mechanism + ".";
}

// Each row pairs what the server offers with what the client holds. When there is a choice, the
// client takes PLAIN before LOGIN, and OAUTHBEARER before XOAUTH2. A refused token is replaced
// once: tok-old then tok-good delivers, tok-old then tok-older ends as permanent. A missing common
// mechanism counts as temporary, unlike a refused password.
TEST(SmtpAiosmtpdSignInTest, EachMechanismAndItsRefusal) {
  const struct {
    const char* why;
    std::vector<std::string> peer;  // arguments beside --auth and --token
    SmtpSignIn sign_in;
    // The tokens the source hands out, in this order; empty for password sign-ins.
    std::vector<std::string> tokens;
    MailOutcome outcome;
    // The complete log in order, so a first refused token that is followed by a good one must
    // leave no report of its own.
    std::vector<std::string> reports;
    std::string auth_file;  // what the server recorded of the sign-in
  } cases[] = {
      {"PLAIN, offered with LOGIN",
       {},
       {.user = kUser, .password = kPassword},
       {},
       MailOutcome::kDelivered,
       {SignedIn("PLAIN")},
       "PLAIN gw@example.org\n"},
      {"LOGIN, offered alone",
       {"--mechanisms=LOGIN"},
       {.user = kUser, .password = kPassword},
       {},
       MailOutcome::kDelivered,
       {SignedIn("LOGIN")},
       "LOGIN gw@example.org\n"},
      {"OAUTHBEARER, offered beside XOAUTH2",
       {},
       {.user = kUser, .password = "", .oauth = true},
       {"tok-good"},
       MailOutcome::kDelivered,
       {SignedIn("OAUTHBEARER")},
       "OAUTHBEARER gw@example.org\n"},
      {"OAUTHBEARER: a refused token, then a fresh one",
       {},
       {.user = kUser, .password = "", .oauth = true},
       {"tok-old", "tok-good"},
       MailOutcome::kDelivered,
       {SignedIn("OAUTHBEARER")},
       "OAUTHBEARER gw@example.org\n"},
      {"XOAUTH2 with a good token",
       {"--mechanisms=PLAIN,XOAUTH2"},
       {.user = kUser, .password = "", .oauth = true},
       {"tok-good"},
       MailOutcome::kDelivered,
       {SignedIn("XOAUTH2")},
       "XOAUTH2 gw@example.org\n"},
      {"XOAUTH2: a refused token, then a fresh one",
       {"--mechanisms=XOAUTH2"},
       {.user = kUser, .password = "", .oauth = true},
       {"tok-old", "tok-good"},
       MailOutcome::kDelivered,
       {SignedIn("XOAUTH2")},
       "XOAUTH2 gw@example.org\n"},
      {"XOAUTH2: refused twice",
       {"--mechanisms=XOAUTH2"},
       {.user = kUser, .password = "", .oauth = true},
       {"tok-old", "tok-older"},
       MailOutcome::kPermanent,
       {"Error: SMTP server <127.0.0.1> refused the sign-in of <gw@example.org> with XOAUTH2 "
        "(reply 535 5.7.8)."},
       ""},
      {"a wrong password: 535, permanent",
       {},
       {.user = kUser, .password = "wrong"},
       {},
       MailOutcome::kPermanent,
       {"Error: SMTP server <127.0.0.1> refused the sign-in of <gw@example.org> with PLAIN "
        "(reply 535 5.7.8)."},
       ""},
      {"another user: 535",
       {},
       {.user = "eve@example.org", .password = kPassword},
       {},
       MailOutcome::kPermanent,
       {"Error: SMTP server <127.0.0.1> refused the sign-in of <eve@example.org> with PLAIN "
        "(reply 535 5.7.8)."},
       ""},
      {"no mechanism in common",
       {"--mechanisms=LOGIN"},
       {.user = kUser, .password = "", .oauth = true},
       {"tok-good"},
       MailOutcome::kTemporary,
       {"Error: SMTP server <127.0.0.1> offers no sign-in mechanism for <gw@example.org> "
        "(OAUTHBEARER or XOAUTH2 is needed)."},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new directory and peer for each case, so the first mail is 0001 every time and no file
    // from an earlier case can satisfy a check.
    ScratchDirectory scratch;
    PeerProcess smtp;
    std::vector<std::string> arguments = {"--auth=gw@example.org:s3cret", "--token=tok-good"};
    // The case's arguments are added to the common ones. A row without any gets the peer's own
    // choice of mechanisms, one with --mechanisms a narrower offer.
    arguments.insert(arguments.end(), c.peer.begin(), c.peer.end());
    std::string error;
    ASSERT_TRUE(smtp.Start("smtp_peer.py", scratch.path() + "/smtp", arguments, &error)) << error;
    FixedTokenSource tokens(c.tokens);
    // The rows are const and hold no token source, so a copy is completed with the one made for
    // this case.
    SmtpSignIn sign_in = c.sign_in;
    sign_in.tokens = &tokens;
    CapturingLogSink log;
    SmtpClient client;
    client.SetSignIn(sign_in);
    EXPECT_EQ(
        client.SendMail("127.0.0.1", std::to_string(smtp.port()), "gateway@example.org",
                        "bob@example.com", "gateway.example.org", "Subject: x\r\n\r\nbody\r\n"),
        c.outcome == MailOutcome::kDelivered);
    EXPECT_EQ(client.LastOutcome(), c.outcome);
    EXPECT_EQ(log.Texts(), c.reports);
    const std::string messages = scratch.path() + "/smtp/messages/";
    // Checked for refused sign-ins as well: the messages directory is then empty, the file does
    // not exist, and the expected text is empty.
    EXPECT_EQ(ReadWholeFile(messages + "0001.auth"), c.auth_file);
    if (c.outcome == MailOutcome::kDelivered) {
      EXPECT_EQ(ReadWholeFile(messages + "0001.eml"), "Subject: x\r\n\r\nbody\r\n");
    } else {
      EXPECT_TRUE(std::filesystem::is_empty(messages));
    }
  }
}

// The peer puts off the first AUTH with a 454 and accepts the next. Both sends use one client, so
// this also shows that a failed sign-in leaves nothing behind that would disturb a later send.
TEST(SmtpAiosmtpdSignInTest, A454IsTemporaryAndTheNextTrySignsIn) {
  ScratchDirectory scratch;
  PeerProcess smtp;
  std::string error;
  ASSERT_TRUE(smtp.Start("smtp_peer.py", scratch.path() + "/smtp",
                         {"--auth=gw@example.org:s3cret", "--defer-auth=1"}, &error))
      << error;
  CapturingLogSink log;
  SmtpClient client;
  client.SetSignIn({.user = kUser, .password = kPassword});
  const std::string port = std::to_string(smtp.port());
  EXPECT_FALSE(client.SendMail("127.0.0.1", port, "gateway@example.org", "bob@example.com", "me",
                               "Subject: x\r\n\r\nbody\r\n"));
  // Temporary is what sets a 454 apart from the 535 above, which is permanent: the same mail with
  // the same password may succeed later, as the next call shows.
  EXPECT_EQ(client.LastOutcome(), MailOutcome::kTemporary);
  EXPECT_TRUE(client.SendMail("127.0.0.1", port, "gateway@example.org", "bob@example.com", "me",
                              "Subject: x\r\n\r\nbody\r\n"));
  EXPECT_EQ(log.Texts(),
            (std::vector<std::string>{
                "Error: SMTP server <127.0.0.1> cannot sign in <gw@example.org> with PLAIN for now "
                "(reply 454 4.7.0).",
                SignedIn("PLAIN")}));
  // The number is 0001 although this was the second send, because the first one stored no mail.
  EXPECT_EQ(ReadWholeFile(scratch.path() + "/smtp/messages/0001.auth"), "PLAIN gw@example.org\n");
}

// What crosses the wire: HELO and no AUTH without a user, byte for byte as always; EHLO and AUTH
// with one.
TEST(SmtpAiosmtpdSignInTest, EhloOnlyWithAUser) {
  ScratchDirectory scratch;
  PeerProcess plain, signing;
  std::string error;
  // Two peers, one that asks for no sign-in and one that does, so each kind of client can complete
  // its delivery and the whole conversation can be compared.
  ASSERT_TRUE(plain.Start("smtp_peer.py", scratch.path() + "/plain", {}, &error)) << error;
  ASSERT_TRUE(signing.Start("smtp_peer.py", scratch.path() + "/auth",
                            {"--auth=gw@example.org:s3cret"}, &error))
      << error;
  const std::string message = "Subject: x\r\n\r\nbody\r\n";
  // Both conversations must end with these same bytes, so signing in may change the greeting and
  // add AUTH but nothing after that.
  const std::string rest =
      "MAIL FROM: <gateway@example.org>\r\nRCPT TO: <bob@example.com>\r\nDATA\r\n"
      "Subject: x\r\n\r\nbody\r\n.\r\nQUIT\r\n";
  CapturingLogSink log;
  {
    // The tap sits between the two: it is given the server's port, and the client connects to the
    // tap's port instead.
    WireTap tap(plain.port());
    SmtpClient client;
    ASSERT_TRUE(client.SendMail("127.0.0.1", std::to_string(tap.port()), "gateway@example.org",
                                "bob@example.com", "gw.example", message));
    EXPECT_EQ(tap.ClientBytes(), "HELO gw.example\r\n" + rest);
  }
  {
    WireTap tap(signing.port());
    SmtpClient client;
    client.SetSignIn({.user = kUser, .password = kPassword});
    ASSERT_TRUE(client.SendMail("127.0.0.1", std::to_string(tap.port()), "gateway@example.org",
                                "bob@example.com", "gw.example", message));
    // AUTH follows EHLO at once and carries the credentials on its own line, so PLAIN takes a
    // single command.
    EXPECT_EQ(tap.ClientBytes(),
              "EHLO gw.example\r\nAUTH PLAIN AGd3QGV4YW1wbGUub3JnAHMzY3JldA==\r\n" + rest);
  }
}

// Over TLS from the first byte, or after STARTTLS (where the server offers AUTH only inside
// TLS, so the client says EHLO again there), the client signs in inside TLS.
TEST(SmtpAiosmtpdSignInTest, SignsInInsideTls) {
  ScratchDirectory scratch;
  ASSERT_TRUE(MakeTestCertificates(scratch.path())) << "the openssl command is needed";
  // This setting belongs to no client object, so it is made before the first connection and put
  // back at the end of the test, where it could otherwise reach later tests.
  SetTlsCaFile(scratch.path() + "/ca.pem");
  // The peer takes certificate and key as one argument, with a colon between the two paths.
  const std::string key_pair = scratch.path() + "/good.pem:" + scratch.path() + "/good.key";
  for (const char* scheme : {"smtp+starttls", "smtps"}) {
    SCOPED_TRACE(scheme);
    // Chooses the server's side to match the client's scheme: smtps needs TLS from the first byte,
    // smtp+starttls a server that begins in plain text.
    const std::string mode = std::string(scheme) == "smtps" ? "--tls=" : "--starttls=";
    PeerProcess smtp;
    std::string error;
    // The scheme is part of the directory name, so each round has its own messages directory and
    // its mail is 0001 again.
    ASSERT_TRUE(smtp.Start("smtp_peer.py", scratch.path() + "/" + scheme,
                           {"--auth=gw@example.org:s3cret", mode + key_pair}, &error))
        << error;
    CapturingLogSink log;
    SmtpClient client;
    client.SetSignIn({.user = kUser, .password = kPassword});
    // The scheme is given in front of the host name, yet the report expected below names the
    // server as localhost without it.
    EXPECT_TRUE(client.SendMail(std::string(scheme) + "://localhost", std::to_string(smtp.port()),
                                "gateway@example.org", "bob@example.com", "me",
                                "Subject: x\r\n\r\nbody\r\n"));
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Signed in to SMTP server <localhost> as "
                                                    "<gw@example.org> with PLAIN."});
    EXPECT_EQ(ReadWholeFile(scratch.path() + "/" + scheme + "/messages/0001.auth"),
              "PLAIN gw@example.org\n");
  }
  SetTlsCaFile("");
}

// A server at a non-loopback address of this machine, reached without TLS: with a user the
// client does not even connect; without one it holds the old conversation (which this server,
// requiring AUTH, refuses at MAIL FROM).
TEST(SmtpAiosmtpdSignInTest, NoSignInWithoutTlsBeyondLoopback) {
  const std::string address = NonLoopbackAddress();
  // Without such an address the rule cannot be tried, since a loopback address is where signing in
  // without TLS is allowed.
  if (address.empty()) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  ScratchDirectory scratch;
  PeerProcess smtp;
  std::string error;
  ASSERT_TRUE(smtp.Start("smtp_peer.py", scratch.path() + "/smtp",
                         {"--auth=gw@example.org:s3cret", "--host=" + address}, &error))
      << error;
  const std::string port = std::to_string(smtp.port());
  const std::string connections = scratch.path() + "/smtp/connections.log";
  CapturingLogSink log;
  SmtpClient client;
  client.SetSignIn({.user = kUser, .password = kPassword});
  EXPECT_FALSE(client.SendMail(address, port, "gateway@example.org", "bob@example.com", "me",
                               "Subject: x\r\n\r\nbody\r\n"));
  // The outcome is that of a failed connection, although the server is up and reachable: the
  // client gave up by its own rule before trying.
  EXPECT_EQ(client.LastOutcome(), MailOutcome::kConnectFailed);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{
                             "Error: SMTP server <" + address +
                             "> is not a loopback address: no sign-in of <gw@example.org> "
                             "without TLS (smtps:// or smtp+starttls://)."});
  // The server's own record confirms it: no connection was opened, so neither the user name nor
  // the password can have left the client.
  EXPECT_EQ(ReadWholeFile(connections), "");

  // An empty sign-in has no user, which takes the same client back to sending without AUTH.
  client.SetSignIn({});
  EXPECT_FALSE(client.SendMail(address, port, "gateway@example.org", "bob@example.com", "me",
                               "Subject: x\r\n\r\nbody\r\n"));
  EXPECT_EQ(client.LastOutcome(), MailOutcome::kPermanent) << "530: authentication required";
  // One line after two sends. It belongs to the second, which shows that the log does record
  // connections and that its being empty before meant something.
  EXPECT_EQ(ReadWholeFile(connections), "connected\n");
}

}  // namespace
}  // namespace envoy
