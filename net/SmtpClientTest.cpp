#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "net/HostLookup.h"
#include "net/NetErrors.h"
#include "net/SmtpClient.h"
#include "net/testing/CapturingLogSink.h"
#include "net/testing/ScriptedServer.h"

namespace envoy {
namespace {

using testing::CapturingLogSink;
using testing::ScriptedConnection;
using testing::ScriptedServer;

TEST(SmtpWireTextTest, CrLfLinesDotStuffedAndEndMarker) {
  const struct {
    const char* why;
    std::string text;
    std::string wire;
  } cases[] = {
      {"empty message: only the end marker", "", ".\r\n"},
      {"last line without line end is completed", "a", "a\r\n.\r\n"},
      {"text ending in CR LF gets no extra empty line", "a\r\n", "a\r\n.\r\n"},
      {"a line of one dot goes out as two", "x\r\n.\r\ny\r\n", "x\r\n..\r\ny\r\n.\r\n"},
      {"dot at the very start", ".start\r\n", "..start\r\n.\r\n"},
      {"dots inside a line stay", "a.b..\r\n", "a.b..\r\n.\r\n"},
      {"bare LF becomes CR LF and starts a line", "x\n.y", "x\r\n..y\r\n.\r\n"},
      {"bare CR becomes CR LF and starts a line", "a\r.b", "a\r\n..b\r\n.\r\n"},
      {"CR before CR LF", "a\r\r\n", "a\r\n\r\n.\r\n"},
      {"LF CR is two line ends", "a\n\rb", "a\r\n\r\nb\r\n.\r\n"},
      {"a smuggled end of data stays text", "a\n.\r\nMAIL FROM:<x>\r\n",
       "a\r\n..\r\nMAIL FROM:<x>\r\n.\r\n"},
      {"another smuggling form", "a\r\n.\nRCPT TO:<y>", "a\r\n..\r\nRCPT TO:<y>\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(SmtpWireText(c.text), c.wire);
  }
}

// An SMTP server answering each command from a table ("250 ok" by default). After a 3xx reply
// to DATA it reads the message up to the end marker and answers it with the "<message>" entry.
// A reply "<close>" closes the connection, "<silence>" waits without answering. The greeting
// is sent in the given pieces, with a pause between them.
ScriptedServer::Script SmtpScript(std::vector<std::string> greeting,
                                  std::map<std::string, std::string> replies) {
  return [=](ScriptedConnection& c) {
    for (const std::string& piece : greeting) {
      c.Send(piece);
      c.Pause(20);
    }
    auto answer = [&](const std::string& key, const std::string& fallback) -> bool {
      auto it = replies.find(key);
      std::string reply = it != replies.end() ? it->second : fallback;
      if (reply == "<close>") return false;
      if (reply == "<silence>") {
        c.Pause(600);
        return false;
      }
      c.Send(reply);
      return true;
    };
    for (;;) {
      std::string line = c.ReadUntil("\r\n");
      if (line.size() < 2) return;
      line.resize(line.size() - 2);
      std::string verb = line.substr(0, 4);
      if (!answer(verb, verb == "DATA" ? "354 go ahead\r\n" : "250 ok\r\n")) return;
      if (verb == "QUIT") return;
      auto it = replies.find("DATA");
      if (verb == "DATA" && (it == replies.end() || it->second[0] == '3')) {
        c.ReadUntil("\r\n.\r\n");
        if (!answer("<message>", "250 queued\r\n")) return;
      }
    }
  };
}

const char kMessage[] = "Subject: hi\r\n\r\n.\r\nbody\r\n";
const std::string kEnvelope =
    "HELO client.example\r\nMAIL FROM: <gateway@example.org>\r\nRCPT TO: <bob@example.com>\r\n";

struct Conversation {
  const char* why;
  std::vector<std::string> greeting;
  std::map<std::string, std::string> replies;
  std::string sent;
  std::vector<std::string> reports;
  MailOutcome outcome = MailOutcome::kPermanent;
  bool for_message = false;  // LastRefusalWasForMessage: a 4xx to RCPT, DATA or the text
};

TEST(SmtpClientTest, ConversationsAsTheServerAnswers) {
  const std::string data = "DATA\r\n" + SmtpWireText(kMessage);
  const std::vector<Conversation> cases = {
      {"accepted", {"220 hi\r\n"}, {}, kEnvelope + data + "QUIT\r\n", {}, MailOutcome::kDelivered},
      {"multi-line greeting split across reads is judged once, by its final line",
       {"220-first line\r\n22", "0-second\r\n220", " ready\r\n"},
       {},
       kEnvelope + data + "QUIT\r\n",
       {},
       MailOutcome::kDelivered},
      {"accepted, then the server closes instead of answering QUIT",
       {"220 hi\r\n"},
       {{"QUIT", "<close>"}},
       kEnvelope + data + "QUIT\r\n",
       {},
       MailOutcome::kDelivered},
      {"greeting rejected",
       {"554 no\r\n"},
       {},
       "QUIT\r\n",
       {"Error: bad connection greeting from server <127.0.0.1>."}},
      {"multi-line rejection",
       {"554-no\r\n554 really not\r\n"},
       {},
       "QUIT\r\n",
       {"Error: bad connection greeting from server <127.0.0.1>."}},
      {"HELO rejected",
       {"220 hi\r\n"},
       {{"HELO", "501 bad name\r\n"}},
       "HELO client.example\r\nQUIT\r\n",
       {"Error: HELO command fails for client <client.example> on server <127.0.0.1>."}},
      {"MAIL rejected",
       {"220 hi\r\n"},
       {{"MAIL", "550 not you\r\n"}},
       "HELO client.example\r\nMAIL FROM: <gateway@example.org>\r\nQUIT\r\n",
       {"Error: MAIL command fails on server <127.0.0.1> for mail from <gateway@example.org>."}},
      {"RCPT 5xx: no DATA",
       {"220 hi\r\n"},
       {{"RCPT", "550 no such user\r\n"}},
       kEnvelope + "QUIT\r\n",
       {"Error: RCPT command fails on server <127.0.0.1> for mail to <bob@example.com>."}},
      {"DATA answered 2xx: the message is not sent",
       {"220 hi\r\n"},
       {{"DATA", "250 what\r\n"}},
       kEnvelope + "DATA\r\nQUIT\r\n",
       {"Error: DATA command fails on server <127.0.0.1>."}},
      {"message refused",
       {"220 hi\r\n"},
       {{"<message>", "554 spam\r\n"}},
       kEnvelope + data + "QUIT\r\n",
       {"Error: Data transfer to server <127.0.0.1> failed."}},
      {"MAIL answered 451: temporary",
       {"220 hi\r\n"},
       {{"MAIL", "451 try later\r\n"}},
       "HELO client.example\r\nMAIL FROM: <gateway@example.org>\r\nQUIT\r\n",
       {"Error: MAIL command fails on server <127.0.0.1> for mail from <gateway@example.org>."},
       MailOutcome::kTemporary},
      {"message answered 451: temporary, for this message",
       {"220 hi\r\n"},
       {{"<message>", "451 4.3.0 queue full\r\n"}},
       kEnvelope + data + "QUIT\r\n",
       {"Error: Data transfer to server <127.0.0.1> failed."},
       MailOutcome::kTemporary,
       true},
      {"RCPT answered 450: temporary, for this message",
       {"220 hi\r\n"},
       {{"RCPT", "450 mailbox busy\r\n"}},
       kEnvelope + "QUIT\r\n",
       {"Error: RCPT command fails on server <127.0.0.1> for mail to <bob@example.com>."},
       MailOutcome::kTemporary,
       true},
      {"DATA answered 451: temporary, for this message",
       {"220 hi\r\n"},
       {{"DATA", "451 not now\r\n"}},
       kEnvelope + "DATA\r\nQUIT\r\n",
       {"Error: DATA command fails on server <127.0.0.1>."},
       MailOutcome::kTemporary,
       true},
      {"greeting 421: temporary, for the whole conversation",
       {"421 busy\r\n"},
       {},
       "QUIT\r\n",
       {"Error: bad connection greeting from server <127.0.0.1>."},
       MailOutcome::kTemporary},
      {"server closes after RCPT",
       {"220 hi\r\n"},
       {{"RCPT", "<close>"}},
       kEnvelope,
       {"Error: server <127.0.0.1> closed the connection before accepting the message."},
       MailOutcome::kTemporary},
      {"server closes after the message without a final reply",
       {"220 hi\r\n"},
       {{"<message>", "<close>"}},
       kEnvelope + data,
       {"Error: server <127.0.0.1> closed the connection before accepting the message."},
       MailOutcome::kTemporary},
  };
  for (const Conversation& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server(SmtpScript(c.greeting, c.replies));
    CapturingLogSink log;
    SmtpClient client(kSmtpDefaultPort, 2000);
    EXPECT_EQ(client.SendMail("127.0.0.1", std::to_string(server.port()), "gateway@example.org",
                              "bob@example.com", "client.example", kMessage),
              c.outcome == MailOutcome::kDelivered);
    server.Join();
    EXPECT_EQ(server.Transcript(), c.sent);
    EXPECT_EQ(log.Texts(), c.reports);
    EXPECT_EQ(client.LastOutcome(), c.outcome);
    EXPECT_EQ(client.LastRefusalWasForMessage(), c.for_message);
  }
}

TEST(SmtpClientTest, SilenceAfterTheMessageFailsAfterOneTimeout) {
  ScriptedServer server(SmtpScript({"220 hi\r\n"}, {{"<message>", "<silence>"}}));
  SmtpClient client(kSmtpDefaultPort, 200);
  EXPECT_FALSE(
      client.SendMail("127.0.0.1", std::to_string(server.port()), "a@b", "c@d", "me", kMessage));
  EXPECT_EQ(client.LastError(), kErrorWaitTimeout);
  EXPECT_EQ(client.LastOutcome(), MailOutcome::kTemporary);
  EXPECT_FALSE(client.LastRefusalWasForMessage()) << "a time-out is the conversation's";
  EXPECT_EQ(client.CurrentState(), SmtpClient::State::kAwaitDataAccepted);
}

TEST(SmtpClientTest, LineBreakInAnAddressIsRefusedBeforeConnecting) {
  ScriptedServer server(SmtpScript({"220 hi\r\n"}, {}));
  SmtpClient client(kSmtpDefaultPort, 500);
  for (const std::string& recipient : {std::string("bob@example.com>\r\nRCPT TO: <eve@evil"),
                                       std::string("bob\n@x"), std::string("bob\0x", 5)}) {
    EXPECT_FALSE(client.SendMail("127.0.0.1", std::to_string(server.port()), "a@b", recipient, "me",
                                 kMessage));
    EXPECT_EQ(client.LastOutcome(), MailOutcome::kConnectFailed);
  }
  EXPECT_EQ(server.Accepted(), 0);
}

TEST(SmtpClientTest, UnresolvableHostAndRefusedConnection) {
  SmtpClient client(kSmtpDefaultPort, 1000);
  EXPECT_FALSE(client.SendMail("no-such-host.invalid", "25", "a@b", "c@d", "me", kMessage));
  EXPECT_EQ(client.LastError(), kErrorAddressNotAvailable);
  EXPECT_EQ(client.LastOutcome(), MailOutcome::kConnectFailed);
  EXPECT_FALSE(client.SendMail("127.0.0.1", std::to_string(testing::UnusedPort()), "a@b", "c@d",
                               "me", kMessage));
  EXPECT_EQ(client.LastOutcome(), MailOutcome::kConnectFailed);
}

std::atomic<int> lookups{0};
int CountingLookup(const char* host, const char* service, const addrinfo* hints,
                   addrinfo** result) {
  ++lookups;
  return getaddrinfo(host, service, hints, result);
}

// A session mails every reply to the same server: its name is looked up once a minute, not
// once a reply. Another name, or another port, is looked up afresh.
TEST(SmtpClientTest, ServerNameIsLookedUpOnceForRepliesInARow) {
  SetNameLookupForTesting(&CountingLookup);
  ScriptedServer server(SmtpScript({"220 hi\r\n"}, {}), 3);
  SmtpClient client(kSmtpDefaultPort, 2000);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(client.SendMail("localhost", std::to_string(server.port()), "a@b", "c@d", "me",
                                kMessage));
  }
  server.Join();
  EXPECT_EQ(lookups, 1);
  EXPECT_FALSE(client.SendMail("localhost", std::to_string(testing::UnusedPort()), "a@b", "c@d",
                               "me", kMessage));
  EXPECT_EQ(lookups, 2);
  SetNameLookupForTesting(nullptr);
}

}  // namespace
}  // namespace envoy
