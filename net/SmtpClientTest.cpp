/*
 * Runs an SMTP client against scripted servers in the same process and compares the exact bytes it
 * sends, the reports it logs and the outcome it keeps. A script plays the server's side of one
 * connection; the test hands it to a ScriptedServer and calls SendMail with that server's port.
 * SmtpScript and TransactionScript look up their answers by command, while SequenceScript gives
 * its replies in a fixed order for the sign-in tests. Where a conversation may still be kept open,
 * it has to end before Join, and the transcript is compared after Join. Expected transcripts are
 * built from shared pieces such as kEnvelope and kMailOn, with SmtpWireText for the message.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mime/Base64Codec.h"
#include "net/HostLookup.h"
#include "net/NetErrors.h"
#include "net/SmtpClient.h"
#include "net/testing/CapturingLogSink.h"
#include "net/testing/FixedTokenSource.h"
#include "net/testing/LocalAddresses.h"
#include "net/testing/ScriptedServer.h"

namespace envoy {
namespace {

using testing::CapturingLogSink;
using testing::FixedTokenSource;
using testing::NonLoopbackAddress;
using testing::ScriptedConnection;
using testing::ScriptedServer;

// The later tests build their expected transcripts with SmtpWireText, so its literal output is
// pinned here first. For "a\r\r\n" the first CR has no LF after it and ends the line "a" by
// itself; the CR LF that follows is then an empty line, which gives "a\r\n\r\n" before the end
// marker.
TEST(SmtpWireTextTest, CrLfLinesDotStuffedAndEndMarker) {
  const struct {
    const char* why;
    std::string text;
    // The complete text as sent after DATA, with the closing dot line included.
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
  // The trace names the row in a failure message, since the rows share one EXPECT line.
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
  // Captured by value, because the script runs on after SmtpScript has returned and its parameters
  // are gone.
  return [=](ScriptedConnection& c) {
    for (const std::string& piece : greeting) {
      c.Send(piece);
      // The pause lets the client read one piece before the next arrives, so a reply cut in the
      // middle of its code, such as "22" and then "0-second", has to be put together from several
      // reads.
      c.Pause(20);
    }
    // Sends the table's reply for the key, or the fallback if there is none. False means that the
    // conversation is over and the script has to return, which both callers below do.
    auto answer = [&](const std::string& key, const std::string& fallback) -> bool {
      auto it = replies.find(key);
      std::string reply = it != replies.end() ? it->second : fallback;
      if (reply == "<close>") return false;
      if (reply == "<silence>") {
        // This outlasts the 200 that the silence test gives its client, so there the client's own
        // time-out comes before the close that follows.
        c.Pause(600);
        return false;
      }
      c.Send(reply);
      return true;
    };
    for (;;) {
      std::string line = c.ReadUntil("\r\n");
      // A result shorter than a CR LF holds no command, as when the client has gone. Returning
      // here also keeps the subtraction in the next line from wrapping below zero.
      if (line.size() < 2) return;
      line.resize(line.size() - 2);
      std::string verb = line.substr(0, 4);
      if (!answer(verb, verb == "DATA" ? "354 go ahead\r\n" : "250 ok\r\n")) return;
      if (verb == "QUIT") return;
      auto it = replies.find("DATA");
      // The text is read only if the reply just sent was a 3xx, either the default 354 or a table
      // entry starting with '3'. After "250 what" the client sends no text, and waiting for an end
      // marker here would swallow its QUIT instead of answering it.
      if (verb == "DATA" && (it == replies.end() || it->second[0] == '3')) {
        // A line of one dot inside the message does not end this read, because it arrives as two
        // dots. The marker's leading CR LF is the line end of the last text line.
        c.ReadUntil("\r\n.\r\n");
        if (!answer("<message>", "250 queued\r\n")) return;
      }
    }
  };
}

// The body starts with a line of one dot, so each conversation that carries this message also
// depends on the dot being doubled; left single, it would end the text before "body".
const char kMessage[] = "Subject: hi\r\n\r\n.\r\nbody\r\n";
// What the client sends before DATA when it does not sign in. It holds the same addresses and
// client name that the conversation table's SendMail call passes.
const std::string kEnvelope =
    "HELO client.example\r\nMAIL FROM: <gateway@example.org>\r\nRCPT TO: <bob@example.com>\r\n";

// One row of the table below: what the server does, and what the client must send, log and
// remember. The last two members have defaults that fit a permanent refusal, so such rows stop
// after their reports.
struct Conversation {
  const char* why;
  std::vector<std::string> greeting;
  // Keyed as SmtpScript looks them up, by the four letters of a command or by "<message>"; a
  // command without an entry gets the default answer.
  std::map<std::string, std::string> replies;
  // The client's side of the whole conversation. A missing QUIT is part of the expectation: after
  // the server has closed, the client sends nothing more.
  std::string sent;
  std::vector<std::string> reports;
  // A 5xx leaves kPermanent. A 4xx or a connection closed too early gives kTemporary, and such
  // rows name it.
  MailOutcome outcome = MailOutcome::kPermanent;
  bool for_message = false;  // LastRefusalWasForMessage: a 4xx to RCPT, DATA or the text
};

// Walks a refusal through each stage of the conversation. The same 4xx code differs by place: 451
// to MAIL is temporary but not held against the message, while 451 to DATA or to the text also
// sets LastRefusalWasForMessage. A close in answer to QUIT changes nothing, as the message was
// accepted before.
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
    // The server's port goes to SendMail as text, so the default port given here is not the one
    // used.
    SmtpClient client(kSmtpDefaultPort, 2000);
    // SendMail returns true for kDelivered alone; both kinds of failure return false and are told
    // apart by LastOutcome below.
    EXPECT_EQ(client.SendMail("127.0.0.1", std::to_string(server.port()), "gateway@example.org",
                              "bob@example.com", "client.example", kMessage),
              c.outcome == MailOutcome::kDelivered);
    // Waits for the script to end. Before that the transcript could still lack the client's last
    // line, such as its QUIT.
    server.Join();
    EXPECT_EQ(server.Transcript(), c.sent);
    // Compares the whole list, so an unexpected extra report fails a row just as a missing one
    // does, and a delivered message must log nothing.
    EXPECT_EQ(log.Texts(), c.reports);
    EXPECT_EQ(client.LastOutcome(), c.outcome);
    EXPECT_EQ(client.LastRefusalWasForMessage(), c.for_message);
  }
}

// Several messages in one conversation. The server counts the MAIL FROM commands over all its
// connections; a reply keyed "VERB n" (or "<message> n", the reply to the text) answers that
// command of message n, a reply keyed "VERB" every such command. "<close>" at the end of a
// reply closes the connection after it.
ScriptedServer::Script TransactionScript(std::map<std::string, std::string> replies,
                                         std::shared_ptr<int> mails) {
  // The script starts afresh for each connection, so the count of messages cannot be one of its
  // locals; the shared pointer carries it from one connection to the next.
  return [=](ScriptedConnection& c) {
    auto answer = [&](const std::string& verb, const std::string& fallback) -> std::string {
      // The numbered key goes first, so "RCPT 2" can refuse one message while the others fall
      // through to a plain "RCPT" entry or the default. Before the first MAIL the count is 0, so
      // HELO is looked up as "HELO 0".
      auto it = replies.find(verb + " " + std::to_string(*mails));
      if (it == replies.end()) it = replies.find(verb);
      std::string reply = it != replies.end() ? it->second : fallback;
      const size_t close = reply.find("<close>");
      // Sends what stands before the "<close>" mark: "250 queued\r\n<close>" goes out as "250
      // queued\r\n" and the caller then hangs up. Without a mark, close is npos and substr takes
      // the whole reply.
      c.Send(reply.substr(0, close));
      return close == std::string::npos ? reply : "<close>";
    };
    c.Send("220 hi\r\n");
    for (;;) {
      std::string line = c.ReadUntil("\r\n");
      if (line.size() < 2) return;
      const std::string verb = line.substr(0, 4);
      // Counted before the answer is looked up, so a MAIL command already belongs to its own
      // message. A message tried again counts anew: after "MAIL 2" got its 421, the second try on
      // the new connection is number 3 and gets the default 250.
      if (verb == "MAIL") ++*mails;
      const std::string reply = answer(verb, verb == "DATA"   ? "354 go ahead\r\n"
                                             : verb == "QUIT" ? "221 bye\r\n"
                                                              : "250 ok\r\n");
      // QUIT is answered before the script returns, so the client can read its 221.
      if (reply == "<close>" || verb == "QUIT") return;
      // A refused DATA brings no text, so the script goes straight back to reading commands and
      // finds the RSET there.
      if (verb == "DATA" && reply[0] == '3') {
        c.ReadUntil("\r\n.\r\n");
        if (answer("<message>", "250 queued\r\n") == "<close>") return;
      }
    }
  };
}

// Follows up to three messages through shared conversations: where RSET, QUIT or a new HELO
// appears, and that a message which loses its conversation before its MAIL FROM is accepted gets a
// second try on a new one. With two messages allowed per conversation, three messages need two
// connections, and QUIT follows the second.
TEST(SmtpClientTest, SeveralMessagesInOneConversation) {
  const std::string helo = "HELO client.example\r\n";
  // The recipient carries the message number, so the transcript shows which message went out on
  // which connection.
  auto mail = [](int n) {
    return "MAIL FROM: <gateway@example.org>\r\nRCPT TO: <r" + std::to_string(n) +
           "@example.com>\r\n";
  };
  const std::string data = "DATA\r\n" + SmtpWireText(kMessage);
  const struct {
    const char* why;
    uint32_t per_conversation;
    std::map<std::string, std::string> replies;
    // Used twice: as the number of connections the server takes and as the number it must have
    // accepted in the end.
    int connections;
    // The client's bytes from all connections of the row, one after the other. A second HELO marks
    // a new connection; when the server closed the one before, no QUIT stands in front of it.
    std::string sent;
    // One entry per message, so its length also decides how many messages the row sends.
    std::vector<MailOutcome> outcomes;
    std::vector<std::string> reports;
  } cases[] = {
      {"one per conversation: the conversation of old, three times",
       1,
       {},
       3,
       helo + mail(1) + data + "QUIT\r\n" + helo + mail(2) + data + "QUIT\r\n" + helo + mail(3) +
           data + "QUIT\r\n",
       {MailOutcome::kDelivered, MailOutcome::kDelivered, MailOutcome::kDelivered},
       {}},
      {"three in one conversation, QUIT when it is closed",
       100,
       {},
       1,
       helo + mail(1) + data + mail(2) + data + mail(3) + data + "QUIT\r\n",
       {MailOutcome::kDelivered, MailOutcome::kDelivered, MailOutcome::kDelivered},
       {}},
      {"a refused RCPT in the middle: RSET, then the next message",
       100,
       {{"RCPT 2", "550 no such user\r\n"}},
       1,
       helo + mail(1) + data + mail(2) + "RSET\r\n" + mail(3) + data + "QUIT\r\n",
       {MailOutcome::kDelivered, MailOutcome::kPermanent, MailOutcome::kDelivered},
       {"Error: RCPT command fails on server <127.0.0.1> for mail to <r2@example.com>."}},
      {"a 4xx to DATA: RSET, then the next message",
       100,
       {{"DATA 2", "451 not now\r\n"}},
       1,
       helo + mail(1) + data + mail(2) + "DATA\r\nRSET\r\n" + mail(3) + data + "QUIT\r\n",
       {MailOutcome::kDelivered, MailOutcome::kTemporary, MailOutcome::kDelivered},
       {"Error: DATA command fails on server <127.0.0.1>."}},
      {"the server closes after the second message: the third goes on a new conversation",
       100,
       {{"<message> 2", "250 queued\r\n<close>"}},
       2,
       helo + mail(1) + data + mail(2) + data + helo + mail(3) + data + "QUIT\r\n",
       {MailOutcome::kDelivered, MailOutcome::kDelivered, MailOutcome::kDelivered},
       {}},
      {"a 421 to the next MAIL FROM: the message goes on a new conversation, unreported",
       100,
       {{"MAIL 2", "421 closing\r\n"}},
       2,
       helo + mail(1) + data + "MAIL FROM: <gateway@example.org>\r\nQUIT\r\n" + helo + mail(2) +
           data + "QUIT\r\n",
       {MailOutcome::kDelivered, MailOutcome::kDelivered},
       {}},
      {"two per conversation: QUIT after the second",
       2,
       {},
       2,
       helo + mail(1) + data + mail(2) + data + "QUIT\r\n" + helo + mail(3) + data + "QUIT\r\n",
       {MailOutcome::kDelivered, MailOutcome::kDelivered, MailOutcome::kDelivered},
       {}},
      {"a refusal of the text with 421 ends the conversation with QUIT",
       100,
       {{"<message> 1", "421 going down\r\n"}},
       2,
       helo + mail(1) + data + "QUIT\r\n" + helo + mail(2) + data + "QUIT\r\n",
       {MailOutcome::kTemporary, MailOutcome::kDelivered},
       {"Error: Data transfer to server <127.0.0.1> failed."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh counter for each row, because the numbered replies count from the row's first MAIL.
    auto mails = std::make_shared<int>(0);
    ScriptedServer server(TransactionScript(c.replies, mails), c.connections);
    CapturingLogSink log;
    SmtpClient client(kSmtpDefaultPort, 5000);
    client.SetMessagesPerConversation(c.per_conversation);
    client.SetKeptIdleLimit(60000);  // a busy machine does not end the test's conversation
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      // Counts from 1 to match mail(1), mail(2) and the "VERB n" keys.
      const std::string recipient = "r" + std::to_string(i + 1) + "@example.com";
      EXPECT_EQ(client.SendMail("127.0.0.1", std::to_string(server.port()), "gateway@example.org",
                                recipient, "client.example", kMessage),
                c.outcomes[i] == MailOutcome::kDelivered);
      EXPECT_EQ(client.LastOutcome(), c.outcomes[i]) << "message " << i + 1;
    }
    // A conversation with room for more messages stays open after the last SendMail. Closing it
    // sends the QUIT that the transcript expects and lets the script return; until then Join would
    // have nothing to wait for but the idle limit.
    client.CloseKeptConversation();
    EXPECT_FALSE(client.ConversationKept());
    server.Join();
    EXPECT_EQ(server.Accepted(), c.connections);
    EXPECT_EQ(server.Transcript(), c.sent);
    EXPECT_EQ(log.Texts(), c.reports);
  }
}

// A kept conversation is used again only within its idle limit, and only while no one else
// waits for a slot of its server; otherwise it ends with QUIT and the message opens a new one.
TEST(SmtpClientTest, AKeptConversationIdleTooLongOrWantedByAnotherIsClosed) {
  // One complete message on its own connection, without the QUIT. The messages in this test are
  // alike, so transcripts are built by repeating it.
  const std::string one =
      "HELO me\r\nMAIL FROM: <a@b>\r\nRCPT TO: <c@d>\r\nDATA\r\n" + SmtpWireText(kMessage);
  {
    SCOPED_TRACE("idle limit 0: each message on its own conversation");
    auto mails = std::make_shared<int>(0);
    ScriptedServer server(TransactionScript({}, mails), 2);
    SmtpClient client(kSmtpDefaultPort, 5000);
    client.SetMessagesPerConversation(100);
    // The limit of 0 wins over the 100 messages allowed above: the second message finds the first
    // conversation already too old and opens its own.
    client.SetKeptIdleLimit(0);
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(client.SendMail("127.0.0.1", std::to_string(server.port()), "a@b", "c@d", "me",
                                  kMessage));
    }
    client.CloseKeptConversation();
    server.Join();
    EXPECT_EQ(server.Transcript(), one + "QUIT\r\n" + one + "QUIT\r\n");
  }
  {
    SCOPED_TRACE("left idle, the conversation is closed without another call");
    auto mails = std::make_shared<int>(0);
    ScriptedServer server(TransactionScript({}, mails));
    // One slot per server. The share is declared before the client, which keeps a pointer to it,
    // so it is destroyed after the client.
    ServerShare share(1);
    SmtpClient client(kSmtpDefaultPort, 5000);
    client.SetServerShare(&share);
    client.SetMessagesPerConversation(100);
    client.SetKeptIdleLimit(50);
    EXPECT_TRUE(
        client.SendMail("127.0.0.1", std::to_string(server.port()), "a@b", "c@d", "me", kMessage));
    // No call to the client stands between SendMail and this Join, so the QUIT that ends the
    // script must come from the client's own idle timing.
    server.Join();  // the script ends with the QUIT
    EXPECT_EQ(server.Transcript(), one + "QUIT\r\n");
    // The server sees the QUIT before the client has finished putting the conversation away, so
    // the test polls for that. The deadline turns a conversation that stays open into a failed
    // check instead of an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (client.ConversationKept() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(client.ConversationKept());
    // Read after ConversationKept has turned false; right after Join the slot could still be
    // counted as in use.
    EXPECT_EQ(share.InUse(ServerShareKey("127.0.0.1", server.port())), 0u) << "slot given back";
  }
  {
    SCOPED_TRACE("another connection waits for the server's only slot");
    auto mails = std::make_shared<int>(0);
    // Three connections: the client's first message, the other client's message, and the client's
    // second message, which can no longer use the first conversation.
    ScriptedServer server(TransactionScript({}, mails), 3);
    const std::string port = std::to_string(server.port());
    ServerShare share(1);
    // A long time-out, because each of the two clients may have to wait for the slot while the
    // other finishes its conversation.
    SmtpClient client(kSmtpDefaultPort, 20000);
    client.SetServerShare(&share);
    client.SetMessagesPerConversation(100);
    client.SetKeptIdleLimit(60000);
    EXPECT_TRUE(client.SendMail("127.0.0.1", port, "a@b", "c@d", "me", kMessage));
    // Keeping a conversation also keeps its slot, which is what makes the second client below
    // wait.
    EXPECT_EQ(share.InUse(ServerShareKey("127.0.0.1", server.port())), 1u) << "kept: held";
    // A plain bool is enough: the thread writes it, and it is read after join, which orders the
    // two.
    bool other_sent = false;
    std::thread other([&] {
      SmtpClient second(kSmtpDefaultPort, 20000);
      second.SetServerShare(&share);
      other_sent = second.SendMail("127.0.0.1", port, "a@b", "c@d", "me", kMessage);
    });
    // The second SendMail must not start until the other client is queued. Without a waiter the
    // kept conversation would simply be used again, and the server would not see its third
    // connection.
    while (share.Waiting(ServerShareKey("127.0.0.1", server.port())) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The kept conversation gives way: QUIT, this message waits its turn for the slot, and its
    // conversation is not kept while the other still waits.
    EXPECT_TRUE(client.SendMail("127.0.0.1", port, "a@b", "c@d", "me", kMessage));
    other.join();
    EXPECT_TRUE(other_sent);
    // If the other client got the slot first, nobody was waiting when the second message ended,
    // and its conversation may be kept. This ends it, so that the last script can finish and the
    // slot count can return to 0.
    client.CloseKeptConversation();
    server.Join();
    EXPECT_EQ(server.Accepted(), 3);
    EXPECT_EQ(share.InUse(ServerShareKey("127.0.0.1", server.port())), 0u);
  }
}

// The server takes the whole text and then says nothing, so the client cannot know whether the
// message was accepted. That counts as temporary, and the state still names the reply it was
// waiting for.
TEST(SmtpClientTest, SilenceAfterTheMessageFailsAfterOneTimeout) {
  ScriptedServer server(SmtpScript({"220 hi\r\n"}, {{"<message>", "<silence>"}}));
  SmtpClient client(kSmtpDefaultPort, 200);
  EXPECT_FALSE(
      client.SendMail("127.0.0.1", std::to_string(server.port()), "a@b", "c@d", "me", kMessage));
  // Tells the time-out apart from the close that the script makes after its pause, which would
  // also be a temporary failure.
  EXPECT_EQ(client.LastError(), kErrorWaitTimeout);
  EXPECT_EQ(client.LastOutcome(), MailOutcome::kTemporary);
  EXPECT_FALSE(client.LastRefusalWasForMessage()) << "a time-out is the conversation's";
  EXPECT_EQ(client.CurrentState(), SmtpClient::State::kAwaitDataAccepted);
}

// CR, LF and NUL in a recipient are turned down before anything is sent. Left in, the first
// address would end its own RCPT line and add a second RCPT command to the conversation.
TEST(SmtpClientTest, LineBreakInAnAddressIsRefusedBeforeConnecting) {
  ScriptedServer server(SmtpScript({"220 hi\r\n"}, {}));
  SmtpClient client(kSmtpDefaultPort, 500);
  // The last value needs its length of 5: built from the literal alone, the string would stop at
  // the NUL and be a plain "bob".
  for (const std::string& recipient : {std::string("bob@example.com>\r\nRCPT TO: <eve@evil"),
                                       std::string("bob\n@x"), std::string("bob\0x", 5)}) {
    EXPECT_FALSE(client.SendMail("127.0.0.1", std::to_string(server.port()), "a@b", recipient, "me",
                                 kMessage));
    // The outcome is the one used for having no conversation at all, although no connection was
    // tried.
    EXPECT_EQ(client.LastOutcome(), MailOutcome::kConnectFailed);
  }
  EXPECT_EQ(server.Accepted(), 0);
}

// Two ways of not getting a connection lead to the same outcome. The top-level name "invalid" is
// reserved and does not resolve; the second address is valid, but nothing listens on its port.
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
// Has the parameters of getaddrinfo and passes them on unchanged, so the names still resolve as
// usual and just the number of calls is recorded.
int CountingLookup(const char* host, const char* service, const addrinfo* hints,
                   addrinfo** result) {
  ++lookups;
  return getaddrinfo(host, service, hints, result);
}

// A session mails every reply to the same server: its name is looked up once a minute, not
// once a reply. Another name, or another port, is looked up afresh.
TEST(SmtpClientTest, ServerNameIsLookedUpOnceForRepliesInARow) {
  // The hook is set by a free function and not on the client, so it would outlast this test; the
  // last line takes it out again.
  SetNameLookupForTesting(&CountingLookup);
  // The client is not told to share conversations, so the three messages make three connections
  // and have nothing but the lookup result in common.
  ScriptedServer server(SmtpScript({"220 hi\r\n"}, {}), 3);
  SmtpClient client(kSmtpDefaultPort, 2000);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(client.SendMail("localhost", std::to_string(server.port()), "a@b", "c@d", "me",
                                kMessage));
  }
  server.Join();
  EXPECT_EQ(lookups, 1);
  // Same name but another port, so the stored result does not serve and the count goes to 2. The
  // refused connection does not matter, as the lookup comes before it.
  EXPECT_FALSE(client.SendMail("localhost", std::to_string(testing::UnusedPort()), "a@b", "c@d",
                               "me", kMessage));
  EXPECT_EQ(lookups, 2);
  SetNameLookupForTesting(nullptr);
}

// SMTP AUTH. A server that sends `replies` in order: the first as its greeting, each later
// one in answer to the next line the client sends. After a 3xx to "DATA" it reads the message
// text up to the end marker before it sends the next reply. "<close>" closes the connection.
// `trickle`: each reply goes out one byte at a time.
ScriptedServer::Script SequenceScript(std::vector<std::string> replies, bool trickle = false) {
  return [=](ScriptedConnection& c) {
    // True when the next thing to read is message text and not a command line.
    bool data = false;
    for (size_t i = 0; i < replies.size(); ++i) {
      // The greeting goes out without reading first; from then on one read comes before each
      // reply.
      if (i > 0) {
        std::string line = data ? c.ReadUntil("\r\n.\r\n") : c.ReadUntil("\r\n");
        // An empty result means the client has gone. The bare "\r\n" with which it answers a 334
        // that carries an error is two characters long and counts as a line.
        if (line.empty()) return;
        // With the replies of kTakes, "354 go" answers DATA and sets this, so the next read runs
        // to the end marker and "250 queued" answers the text. A refused DATA leaves it false, and
        // the next line is read as a command.
        data = line == "DATA\r\n" && replies[i][0] == '3';
      }
      if (replies[i] == "<close>") return;
      if (trickle) {
        c.Trickle(replies[i], 1);
      } else {
        c.Send(replies[i]);
      }
    }
    // Reading on after the last reply leaves it to the client to close first, with a limit on the
    // wait.
    c.ReadToClose(2000);
  };
}

std::string B64(const std::string& octets) {
  std::string text;
  Base64Codec::Encode(octets, &text);
  return text;
}

const char kUser[] = "gw@example.org";
const char kPassword[] = "s3cret";
// The PLAIN response is an empty identity, the user and the password, with a NUL in front of the
// last two: 1 + 14 + 1 + 6 = 22 octets. The length has to be given, because a string built from
// the literal alone would end at the first NUL and be empty.
const std::string kPlainAuth =
    "AUTH PLAIN " + B64(std::string("\0gw@example.org\0s3cret", 22)) + "\r\n";
const std::string kEhlo = "EHLO client.example\r\n";
// What follows a successful sign-in up to the end of a conversation with one message. It makes
// five reads for a SequenceScript, MAIL, RCPT, DATA, the text and QUIT, and kTakes below has one
// reply for each.
const std::string kMailOn =
    "MAIL FROM: <gateway@example.org>\r\nRCPT TO: <bob@example.com>\r\nDATA\r\n" +
    SmtpWireText(kMessage) + "QUIT\r\n";
// The replies from MAIL FROM on, for a server that takes the message.
const std::vector<std::string> kTakes = {"250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n",
                                         "221 bye\r\n"};

// The literal is split after \x01 because a hex escape takes in as many hex digits as follow:
// joined to "auth", the 'a' would become part of the escape. The user is fixed to the value of
// kUser.
std::string XOAuth2(const std::string& token) {
  return "AUTH XOAUTH2 " +
         B64("user=gw@example.org\x01"
             "auth=Bearer " +
             token + "\x01\x01") +
         "\r\n";
}

// Takes the first list by value and appends to that copy, so the shared kTakes stays unchanged.
std::vector<std::string> Then(std::vector<std::string> first,
                              const std::vector<std::string>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// The report of a sign-in that worked, for a client without a mailbox name. A test with a mailbox
// replaces the final full stop.
std::string SignedIn(const char* mechanism) {
  return std::string("Signed in to SMTP server <127.0.0.1> as <gw@example.org> with ") + mechanism +
         ".";
}

// Checks the choice by itself, without a server. The kind of sign-in limits the candidates first
// and the strength decides after that: a password may use PLAIN or LOGIN, a token OAUTHBEARER or
// XOAUTH2, and the order in which the server lists them has no effect.
TEST(SmtpSignInTest, MechanismIsTheStrongestOfferedThatTheSignInAllows) {
  const struct {
    const char* why;
    // The lines of the EHLO reply without their line ends. The first one is the server's greeting
    // and is not searched for AUTH.
    std::vector<std::string> ehlo;
    bool oauth;
    // Empty when none of the offered mechanisms fits the sign-in.
    std::optional<SaslMechanism> want;
  } cases[] = {
      {"PLAIN before LOGIN",
       {"250-h", "250-AUTH LOGIN PLAIN", "250 8BITMIME"},
       false,
       SaslMechanism::kPlain},
      {"LOGIN alone, older AUTH= form, lower case",
       {"250-h", "250 auth=login"},
       false,
       SaslMechanism::kLogin},
      {"a password never picks a token mechanism",
       {"250-h", "250 AUTH XOAUTH2 OAUTHBEARER"},
       false,
       std::nullopt},
      {"OAUTHBEARER before XOAUTH2",
       {"250-h", "250-AUTH PLAIN XOAUTH2 OAUTHBEARER", "250 X"},
       true,
       SaslMechanism::kOAuthBearer},
      {"XOAUTH2 alone", {"250-h", "250 AUTH LOGIN XOAUTH2"}, true, SaslMechanism::kXOAuth2},
      {"a token never picks PLAIN", {"250-h", "250 AUTH PLAIN LOGIN"}, true, std::nullopt},
      {"no AUTH line", {"250-h", "250 AUTHX PLAIN"}, false, std::nullopt},
      {"the greeting line does not count", {"250 AUTH PLAIN"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(SmtpClient::ChooseMechanism(c.ehlo, c.oauth), c.want);
  }
}

// Runs complete sign-ins against a server that answers in order. A refused password ends the
// conversation at once, whereas a refused token is reported to its source and tried once more with
// a new token on a new connection; the failure is logged after the second refusal and not before.
TEST(SmtpSignInTest, ConversationsWithAUser) {
  const std::string plain_ehlo = "250-peer.test\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n";
  const std::string oauth_ehlo = "250-peer.test\r\n250 AUTH XOAUTH2\r\n";
  const struct {
    const char* why;
    bool oauth;
    std::vector<std::string> replies;  // greeting, EHLO reply, ...
    std::string sent;
    std::vector<std::string> reports;
    MailOutcome outcome;
    // These two defaults fit the rows without a retry. A row with rejected tokens has to name
    // both, as the loop takes the second connection's script and the number of tokens fetched from
    // them.
    int connections = 1;
    std::vector<std::string> rejected_tokens = {};
  } cases[] = {
      {"PLAIN with the initial response",
       false,
       Then({"220 hi\r\n", plain_ehlo, "235 2.7.0 ok\r\n"}, kTakes),
       kEhlo + kPlainAuth + kMailOn,
       {SignedIn("PLAIN")},
       MailOutcome::kDelivered},
      {"LOGIN: user and password answer the two challenges",
       false,
       Then({"220 hi\r\n", "250-peer.test\r\n250 AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n",
             "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"},
            kTakes),
       kEhlo + "AUTH LOGIN\r\n" + B64(kUser) + "\r\n" + B64(kPassword) + "\r\n" + kMailOn,
       {SignedIn("LOGIN")},
       MailOutcome::kDelivered},
      {"LOGIN: a third challenge is cancelled",
       false,
       {"220 hi\r\n", "250-peer.test\r\n250 AUTH LOGIN\r\n", "334 a\r\n", "334 b\r\n", "334 c\r\n",
        "501 5.7.0 cancelled\r\n", "221 bye\r\n"},
       kEhlo + "AUTH LOGIN\r\n" + B64(kUser) + "\r\n" + B64(kPassword) + "\r\n*\r\nQUIT\r\n",
       {"Error: SMTP server <127.0.0.1> refused the sign-in of <gw@example.org> with LOGIN "
        "(reply 501 5.7.0)."},
       MailOutcome::kPermanent},
      {"535: permanent, no MAIL FROM",
       false,
       {"220 hi\r\n", plain_ehlo, "535 5.7.8 Authentication credentials invalid\r\n",
        "221 bye\r\n"},
       kEhlo + kPlainAuth + "QUIT\r\n",
       {"Error: SMTP server <127.0.0.1> refused the sign-in of <gw@example.org> with PLAIN "
        "(reply 535 5.7.8)."},
       MailOutcome::kPermanent},
      {"454: temporary",
       false,
       {"220 hi\r\n", plain_ehlo, "454 4.7.0 Temporary authentication failure\r\n", "221 bye\r\n"},
       kEhlo + kPlainAuth + "QUIT\r\n",
       {"Error: SMTP server <127.0.0.1> cannot sign in <gw@example.org> with PLAIN for now "
        "(reply 454 4.7.0)."},
       MailOutcome::kTemporary},
      {"EHLO refused",
       false,
       {"220 hi\r\n", "502 5.5.1 no\r\n", "221 bye\r\n"},
       kEhlo + "QUIT\r\n",
       {"Error: EHLO command fails for client <client.example> on server <127.0.0.1>."},
       MailOutcome::kPermanent},
      {"no AUTH offered: nothing is sent in its place",
       false,
       {"220 hi\r\n", "250-peer.test\r\n250 8BITMIME\r\n", "221 bye\r\n"},
       kEhlo + "QUIT\r\n",
       {"Error: SMTP server <127.0.0.1> offers no sign-in mechanism for <gw@example.org> "
        "(PLAIN or LOGIN is needed)."},
       MailOutcome::kTemporary},
      {"only token mechanisms offered to a password",
       false,
       {"220 hi\r\n", "250-peer.test\r\n250 AUTH XOAUTH2 OAUTHBEARER\r\n", "221 bye\r\n"},
       kEhlo + "QUIT\r\n",
       {"Error: SMTP server <127.0.0.1> offers no sign-in mechanism for <gw@example.org> "
        "(PLAIN or LOGIN is needed)."},
       MailOutcome::kTemporary},
      {"XOAUTH2 with the token",
       true,
       Then({"220 hi\r\n", oauth_ehlo, "235 ok\r\n"}, kTakes),
       kEhlo + XOAuth2("tok-1") + kMailOn,
       {SignedIn("XOAUTH2")},
       MailOutcome::kDelivered},
      {"XOAUTH2 refused once: a fresh token in a second conversation",
       true,
       {"220 hi\r\n", oauth_ehlo, "334 eyJzdGF0dXMiOiI0MDEifQ==\r\n", "535 5.7.8 no\r\n",
        "221 bye\r\n"},
       kEhlo + XOAuth2("tok-1") + "\r\nQUIT\r\n" + kEhlo + XOAuth2("tok-2") + kMailOn,
       {SignedIn("XOAUTH2")},
       MailOutcome::kDelivered,
       2,
       {"tok-1"}},
      {"XOAUTH2 refused twice: reported once, permanent",
       true,
       {"220 hi\r\n", oauth_ehlo, "334 eyJzdGF0dXMiOiI0MDEifQ==\r\n", "535 5.7.8 no\r\n",
        "221 bye\r\n"},
       kEhlo + XOAuth2("tok-1") + "\r\nQUIT\r\n" + kEhlo + XOAuth2("tok-2") + "\r\nQUIT\r\n",
       {"Error: SMTP server <127.0.0.1> refused the sign-in of <gw@example.org> with XOAUTH2 "
        "(reply 535 5.7.8)."},
       MailOutcome::kPermanent,
       2,
       {"tok-1", "tok-2"}},
  };
  // The second pass repeats the table with the replies arriving byte by byte, so the client must
  // not take part of a multi-line EHLO reply for the whole.
  for (bool trickle : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.why);
      SCOPED_TRACE(trickle ? "replies one byte at a time" : "replies whole");
      // The second conversation of the retry cases: accepted in the first, refused again in the
      // second.
      int connection = 0;
      const std::vector<std::string> retry_ok =
          Then({"220 hi\r\n", oauth_ehlo, "235 ok\r\n"}, kTakes);
      const bool refused_twice = c.rejected_tokens.size() == 2;
      ScriptedServer server(
          [&](ScriptedConnection& s) {
            // Rows with one connection get their own replies. With one rejected token the second
            // connection gets retry_ok, and with two it gets the refusal again.
            const bool first = connection++ == 0;
            SequenceScript(first || refused_twice ? c.replies : retry_ok, trickle)(s);
          },
          c.connections);
      CapturingLogSink log;
      // Hands out "tok-1" and then "tok-2", so the transcript shows whether a second conversation
      // really used a new token.
      FixedTokenSource tokens({"tok-1", "tok-2"});
      SmtpClient client(kSmtpDefaultPort, 2000);
      // Password and token source are both set in each row; the oauth flag alone decides which is
      // used, and the scope count below shows that a password sign-in does not touch the source.
      client.SetSignIn({.user = kUser, .password = kPassword, .oauth = c.oauth, .tokens = &tokens});
      EXPECT_EQ(client.SendMail("127.0.0.1", std::to_string(server.port()), "gateway@example.org",
                                "bob@example.com", "client.example", kMessage),
                c.outcome == MailOutcome::kDelivered);
      server.Join();
      EXPECT_EQ(server.Transcript(), c.sent);
      EXPECT_EQ(log.Texts(), c.reports);
      EXPECT_EQ(client.LastOutcome(), c.outcome);
      // A refused sign-in concerns the account and not this message, so the flag stays false even
      // for a 454.
      EXPECT_FALSE(client.LastRefusalWasForMessage());
      EXPECT_EQ(tokens.RejectedTokens(), c.rejected_tokens);
      // One entry per token asked for: none with a password, one when the first token works, two
      // after a refusal. Two refusals also give two, which shows that no third token is fetched.
      EXPECT_EQ(tokens.Scopes().size(), c.oauth ? c.rejected_tokens.empty() ? 1u : 2u : 0u);
      // Reports name the server, the user and the reply codes, but must not contain the password
      // or a token.
      for (const std::string& report : log.Texts()) {
        EXPECT_EQ(report.find(kPassword), std::string::npos);
        EXPECT_EQ(report.find("tok-"), std::string::npos);
      }
    }
  }
}

// One client serves a mailbox for its whole life: a sign-in that works is told once, not at
// every reply, and again only after one was refused. What failed is told by its codes.
// With a sign-in, EHLO and AUTH happen once per conversation: the second message goes on with
// MAIL FROM, and the conversation still counts as signed in.
TEST(SmtpSignInTest, ASharedConversationSignsInOnce) {
  // One message without the QUIT, since it appears twice in a row here.
  const std::string transaction =
      "MAIL FROM: <gateway@example.org>\r\nRCPT TO: <bob@example.com>\r\nDATA\r\n" +
      SmtpWireText(kMessage);
  // Twelve replies: greeting, EHLO and AUTH once, four for each of the two messages, and one for
  // QUIT. A second EHLO or AUTH would use up a reply meant for the next message and shift the
  // rest.
  ScriptedServer server(
      SequenceScript({"220 hi\r\n", "250-peer.test\r\n250 AUTH PLAIN\r\n", "235 ok\r\n",
                      "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "250 ok\r\n",
                      "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n"}));
  CapturingLogSink log;
  SmtpClient client(kSmtpDefaultPort, 5000);
  client.SetSignIn({.user = kUser, .password = kPassword});
  client.SetMessagesPerConversation(10);
  client.SetKeptIdleLimit(60000);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(client.SendMail("127.0.0.1", std::to_string(server.port()), "gateway@example.org",
                                "bob@example.com", "client.example", kMessage));
    // Also holds after the second message, for which no AUTH was sent: the mechanism belongs to
    // the conversation.
    EXPECT_EQ(client.LastMechanism(), SaslMechanism::kPlain);
  }
  client.CloseKeptConversation();
  server.Join();
  EXPECT_EQ(server.Transcript(), kEhlo + kPlainAuth + transaction + transaction + "QUIT\r\n");
  EXPECT_EQ(log.Texts(), std::vector<std::string>{SignedIn("PLAIN")});
}

// Four replies from one client: the sign-in is told, then not repeated, then refused, then told
// again because of the refusal. The failure text is cleared by the next message that succeeds.
TEST(SmtpSignInTest, ASignInIsReportedOncePerServerAndUser) {
  const std::string plain_ehlo = "250-peer.test\r\n250 AUTH PLAIN\r\n";
  const std::vector<std::string> takes = Then({"220 hi\r\n", plain_ehlo, "235 ok\r\n"}, kTakes);
  const std::vector<std::string> refuses = {"220 hi\r\n", plain_ehlo, "535 5.7.8 no\r\n",
                                            "221 bye\r\n"};
  const struct {
    // Points to one of the two lists above, which outlive the table.
    const std::vector<std::string>* replies;
    std::vector<std::string> reports;
    std::string failure;  // LastFailureText
  } steps[] = {
      {&takes, {SignedIn("PLAIN")}, ""},
      {&takes, {}, ""},
      {&refuses,
       {"Error: SMTP server <127.0.0.1> refused the sign-in of <gw@example.org> with PLAIN "
        "(reply 535 5.7.8), for mailbox <orders>."},
       "reply 535 5.7.8"},
      {&takes, {SignedIn("PLAIN")}, ""},
  };
  // Made once outside the loop, because what has been reported already is remembered in the
  // client. A client for each step would report each sign-in.
  SmtpClient client(kSmtpDefaultPort, 2000);
  client.SetSignIn({.user = kUser, .password = kPassword, .mailbox = "orders"});
  int step = 0;
  for (const auto& c : steps) {
    SCOPED_TRACE("reply " + std::to_string(++step));
    // A new server for each step, since a SequenceScript plays a single conversation.
    ScriptedServer server(SequenceScript(*c.replies));
    CapturingLogSink log;
    client.SendMail("127.0.0.1", std::to_string(server.port()), "gateway@example.org",
                    "bob@example.com", "client.example", kMessage);
    server.Join();
    std::vector<std::string> want = c.reports;
    // SignedIn ends in "PLAIN."; with a mailbox set the client writes "PLAIN, for mailbox
    // <orders>." instead, so the full stop is taken off before the rest is added. The refusal in
    // the table already has its mailbox and is left alone.
    if (!want.empty() && want[0].starts_with("Signed in")) {
      want[0].pop_back();
      want[0] += ", for mailbox <orders>.";
    }
    EXPECT_EQ(log.Texts(), want);
    EXPECT_EQ(client.LastFailureText(), c.failure);
  }
}

// A refusal of the message brings a second report with the reply's codes and the mailbox. A close
// before the final reply has no codes to give, so it brings one report, and its failure text names
// the broken conversation instead.
TEST(SmtpClientTest, ARefusedMessageIsFollowedByItsCodesAndAFailureSaysWhy) {
  const struct {
    const char* why;
    std::map<std::string, std::string> replies;
    std::vector<std::string> reports;
    std::string failure;
  } cases[] = {
      {.why = "the text refused",
       .replies = {{"<message>", "554 5.7.1 spam\r\n"}},
       .reports = {"Error: Data transfer to server <127.0.0.1> failed.",
                   "The server <127.0.0.1> refused the reply of mailbox <orders> with reply 554 "
                   "5.7.1."},
       .failure = "reply 554 5.7.1"},
      {.why = "DATA refused for now",
       .replies = {{"DATA", "451 4.3.0 later\r\n"}},
       .reports = {"Error: DATA command fails on server <127.0.0.1>.",
                   "The server <127.0.0.1> refused the reply of mailbox <orders> with reply 451 "
                   "4.3.0."},
       .failure = "reply 451 4.3.0"},
      {.why = "a close before the final reply",
       .replies = {{"<message>", "<close>"}},
       .reports = {"Error: server <127.0.0.1> closed the connection before accepting the "
                   "message."},
       .failure = "the conversation broke off: other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server(SmtpScript({"220 hi\r\n"}, c.replies));
    CapturingLogSink log;
    SmtpClient client(kSmtpDefaultPort, 2000);
    // Names a mailbox but no user: the reports can then say whose reply was refused, and no
    // sign-in takes place.
    client.SetSignIn({.mailbox = "orders"});
    EXPECT_FALSE(client.SendMail("127.0.0.1", std::to_string(server.port()),
                                 "gateway@example.org", "bob@example.com", "client.example",
                                 kMessage));
    server.Join();
    EXPECT_EQ(log.Texts(), c.reports);
    EXPECT_EQ(client.LastFailureText(), c.failure);
  }
  // A failure without any conversation must leave a text too, and this client has no mailbox set.
  SmtpClient client(kSmtpDefaultPort, 2000);
  EXPECT_FALSE(client.SendMail("127.0.0.1", std::to_string(testing::UnusedPort()),
                               "gateway@example.org", "bob@example.com", "client.example",
                               kMessage));
  EXPECT_EQ(client.LastFailureText(), "no connection: refused");
}

// The server offers both token mechanisms and OAUTHBEARER is taken. Its response also carries host
// and port, which XOAUTH2 does not have.
TEST(SmtpSignInTest, OAuthBearerNamesUserHostAndPort) {
  ScriptedServer server(SequenceScript(Then(
      {"220 hi\r\n", "250-peer.test\r\n250 AUTH XOAUTH2 OAUTHBEARER\r\n", "235 ok\r\n"}, kTakes)));
  CapturingLogSink log;
  FixedTokenSource tokens({"tok-1"});
  SmtpClient client(kSmtpDefaultPort, 2000);
  // Comma and equals sign separate fields in the response header, so inside a user name they are
  // written as =2C and =3D: "a,b=c" becomes "a=2Cb=3Dc".
  client.SetSignIn({.user = "a,b=c", .password = "", .oauth = true, .tokens = &tokens});
  // Read from the running server, because the port is part of the encoded response and the
  // expected text needs the same digits.
  const std::string port = std::to_string(server.port());
  ASSERT_TRUE(client.SendMail("127.0.0.1", port, "gateway@example.org", "bob@example.com",
                              "client.example", kMessage));
  server.Join();
  EXPECT_EQ(server.Transcript(), kEhlo + "AUTH OAUTHBEARER " +
                                     B64("n,a=a=2Cb=3Dc,\x01host=127.0.0.1\x01port=" + port +
                                         "\x01"
                                         "auth=Bearer tok-1\x01\x01") +
                                     "\r\n" + kMailOn);
  EXPECT_EQ(client.LastMechanism(), SaslMechanism::kOAuthBearer);
  EXPECT_EQ(tokens.Scopes(), std::vector<std::string>{""}) << "the entry's own scope";
}

// A token too long for the 512 octets of a command line goes on a line of its own after the
// server's empty challenge; a short one stays on the AUTH line (above).
TEST(SmtpSignInTest, ALongTokenWaitsForTheEmptyChallenge) {
  // The response is 19 + 1 + 12 + 600 + 2 = 634 octets, which makes 848 characters in Base64, well
  // over the limit even without the command in front.
  const std::string token(600, 't');
  ScriptedServer server(SequenceScript(
      Then({"220 hi\r\n", "250-peer.test\r\n250 AUTH XOAUTH2\r\n", "334 \r\n", "235 ok\r\n"},
           kTakes)));
  CapturingLogSink log;
  FixedTokenSource tokens({token});
  SmtpClient client(kSmtpDefaultPort, 2000);
  client.SetSignIn({.user = kUser, .password = "", .oauth = true, .tokens = &tokens});
  ASSERT_TRUE(client.SendMail("127.0.0.1", std::to_string(server.port()), "gateway@example.org",
                              "bob@example.com", "client.example", kMessage));
  server.Join();
  // Cutting off the command leaves the encoded response with its CR LF, which is exactly the line
  // expected after the empty 334.
  const std::string response = XOAuth2(token).substr(strlen("AUTH XOAUTH2 "));
  EXPECT_EQ(server.Transcript(), kEhlo + "AUTH XOAUTH2\r\n" + response + kMailOn);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{SignedIn("XOAUTH2")});
}

// The token is fetched before the client connects, so a source that has none leaves the server
// untouched. The source's own error text goes into the report, since there is no reply code to
// show.
TEST(SmtpSignInTest, NoTokenMeansNoConversation) {
  ScriptedServer server(SequenceScript({"220 hi\r\n"}));
  CapturingLogSink log;
  FixedTokenSource tokens({}, "invalid_client: client authentication failed");
  SmtpClient client(kSmtpDefaultPort, 1000);
  client.SetSignIn({.user = kUser, .password = "", .oauth = true, .tokens = &tokens});
  EXPECT_FALSE(
      client.SendMail("127.0.0.1", std::to_string(server.port()), "a@b", "c@d", "me", kMessage));
  EXPECT_EQ(client.LastOutcome(), MailOutcome::kConnectFailed);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{
                             "Error: SMTP server <127.0.0.1>: no access token for the sign-in of "
                             "<gw@example.org>: invalid_client: client authentication failed."});
  EXPECT_EQ(server.Accepted(), 0);
}

// A password or token is not sent unencrypted to an address outside the loopback range. The real
// listener on such an address is what lets the test show that the client did not even connect.
TEST(SmtpSignInTest, NoSignInInTheClearToAServerBeyondLoopback) {
  const std::string address = NonLoopbackAddress();
  if (address.empty()) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  // A listener on that address: the client must not even connect to it.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  // The port is left at 0, so the system picks a free one, and getsockname below finds out which.
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  // Once the socket listens, the system completes incoming connections by itself, so an attempt by
  // the client would be waiting in the queue for the accept at the end.
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
  const std::string port = std::to_string(ntohs(bound.sin_port));

  CapturingLogSink log;
  FixedTokenSource tokens({"tok-1"});
  SmtpClient client(kSmtpDefaultPort, 1000);
  // Both kinds of sign-in must be stopped, and each attempt logs the same report, hence the two
  // copies expected below.
  for (bool oauth : {false, true}) {
    client.SetSignIn({.user = kUser, .password = kPassword, .oauth = oauth, .tokens = &tokens});
    EXPECT_FALSE(client.SendMail(address, port, "a@b", "c@d", "me", kMessage));
    EXPECT_EQ(client.LastOutcome(), MailOutcome::kConnectFailed);
  }
  const std::string report = "Error: SMTP server <" + address +
                             "> is not a loopback address: no sign-in of <gw@example.org> "
                             "without TLS (smtps:// or smtp+starttls://).";
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{report, report}));
  // The address is checked before the token source is asked.
  EXPECT_TRUE(tokens.Scopes().empty()) << "no token is fetched for a conversation refused";
  // The listener is non-blocking, so with an empty queue accept fails at once instead of waiting
  // for a connection.
  EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "nothing connected";
  close(listener);
}

}  // namespace
}  // namespace envoy
