// The STARTTLS exchange of the SMTP client against scripted plain servers: how the EHLO reply
// is read, and that every refusal ends the conversation before anything but EHLO, STARTTLS and
// QUIT was sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/SmtpClient.h"
#include "net/testing/CapturingLogSink.h"
#include "net/testing/ScriptedServer.h"

namespace envoy {
namespace {

using testing::CapturingLogSink;
using testing::ScriptedConnection;
using testing::ScriptedServer;

// Builds the full log line around a reason, so the table holds only the part that differs. The
// address is the one each test connects to.
std::string Report(const std::string& reason) {
  return "Error: TLS handshake with server <127.0.0.1> failed: " + reason + ".";
}

// Plays one refusal per row and checks the log, the bytes sent and the final state. STARTTLS
// counts as offered only when a line after the first names it as a whole word, in either case:
// "0-starttls" completes an offer, "250-STARTTLSX" does not.
TEST(SmtpStartTlsTest, RefusalsEndTheConversationBeforeHelo) {
  const struct {
    const char* why;
    // The first row cuts a line after "25", so the client has to join partial lines across reads
    // before it looks for the offer.
    std::vector<std::string> ehlo_reply;  // sent in these pieces, a pause between them
    // The last row sends two lines at once. SwitchToTls wants exactly one line and nothing
    // pending, so it refuses although the first line is a 220.
    const char* starttls_reply;           // nullptr: STARTTLS must not be sent
    const char* reason;
  } cases[] = {
      {"offered in a continuation line, reply split across reads, then refused",
       {"250-peer.test\r\n250-SIZE 100\r\n25", "0-starttls\r\n250-8BI", "TMIME\r\n250 HELP\r\n"},
       "454 4.7.0 TLS not available\r\n",
       "the server refused STARTTLS"},
      {"offered in the last line, then refused",
       {"250-peer.test\r\n250 STARTTLS\r\n"},
       "501 no\r\n",
       "the server refused STARTTLS"},
      {"not offered",
       {"250-peer.test\r\n250-STARTTLSX\r\n250 HELP\r\n"},
       nullptr,
       "the server does not offer STARTTLS"},
      {"only the greeting line names it",
       {"250 STARTTLS\r\n"},
       nullptr,
       "the server does not offer STARTTLS"},
      {"EHLO refused", {"502 5.5.1 no EHLO\r\n"}, nullptr, "the server refused EHLO"},
      {"text after the go-ahead",
       {"250-peer.test\r\n250 STARTTLS\r\n"},
       "220 go ahead\r\n250 smuggled\r\n",
       "the server sent more text after its reply to the TLS "
       "request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Capturing by reference works because the server is joined before the row goes out of scope.
    ScriptedServer server([&](ScriptedConnection& s) {
      s.Send("220 peer.test ESMTP\r\n");
      s.ReadUntil();  // EHLO
      for (const std::string& piece : c.ehlo_reply) {
        s.Send(piece);
        s.Pause(20);
      }
      // Waiting for a STARTTLS that never comes would take the QUIT in its place and put the
      // script out of step.
      if (c.starttls_reply != nullptr) {
        s.ReadUntil();  // STARTTLS
        s.Send(c.starttls_reply);
      }
      s.ReadUntil();  // QUIT
      s.Send("221 bye\r\n");
      s.Close();
    });
    CapturingLogSink log;
    SmtpClient client(kSmtpDefaultPort, 2000);
    EXPECT_FALSE(client.SendMail("smtp+starttls://127.0.0.1", std::to_string(server.port()),
                                 "gateway@example.org", "bob@example.com", "me", "secret text"));
    server.Join();
    // Comparing the whole list also proves that the failure is reported once, with no second
    // message.
    EXPECT_EQ(log.Texts(), std::vector<std::string>{Report(c.reason)});
    // The exact transcript shows that no HELO, sender or message text went out in plain form after
    // the refusal.
    EXPECT_EQ(server.Transcript(), c.starttls_reply != nullptr ? "EHLO me\r\nSTARTTLS\r\nQUIT\r\n"
                                                               : "EHLO me\r\nQUIT\r\n");
    EXPECT_EQ(client.CurrentState(), SmtpClient::State::kDone);
  }
}

// The conversation fails at the greeting, before TLS is a topic, so the report is the plain
// greeting error and not the handshake text.
TEST(SmtpStartTlsTest, BadGreetingIsReportedAsForAPlainEntry) {
  ScriptedServer server([](ScriptedConnection& s) {
    s.Send("554 go away\r\n");
    s.ReadUntil();
    s.Send("221 bye\r\n");
    s.Close();
  });
  CapturingLogSink log;
  SmtpClient client(kSmtpDefaultPort, 2000);
  EXPECT_FALSE(client.SendMail("smtp+starttls://127.0.0.1", std::to_string(server.port()), "a@b",
                               "c@d", "me", "text"));
  // A 554 is a 5xx reply, which SMTP defines as a permanent failure.
  EXPECT_EQ(client.LastOutcome(), MailOutcome::kPermanent);
  server.Join();
  EXPECT_EQ(log.Texts(),
            std::vector<std::string>{"Error: bad connection greeting from server <127.0.0.1>."});
  // Not even EHLO is sent after a bad greeting.
  EXPECT_EQ(server.Transcript(), "QUIT\r\n");
}

}  // namespace
}  // namespace envoy
