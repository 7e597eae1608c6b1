// The OAuth logins of the POP3 and IMAP clients, against scripted servers: the exact commands,
// the mechanism chosen, the fetch-again after a refusal, and the reports.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mime/Base64Codec.h"
#include "net/AccessTokenSource.h"
#include "net/HostLookup.h"
#include "net/ImapClient.h"
#include "net/Pop3Client.h"
#include "net/Sasl.h"
#include "net/testing/CapturingLogSink.h"
#include "net/testing/ScriptedServer.h"

namespace envoy {
namespace {

using testing::CapturingLogSink;
using testing::ScriptedConnection;
using testing::ScriptedServer;

// Given to Connect even when a token source is set, so that the tests can search the transcript
// for it and show that it was not sent in the token's place.
const char kPassword[] = "s3cret-pw";

// Hands out tokens[0], and after each Rejected the next one; `failure` set: every call fails.
class ScriptedTokens : public AccessTokenSource {
 public:
  explicit ScriptedTokens(std::vector<std::string> tokens, std::string failure = "")
      : tokens_(std::move(tokens)), failure_(std::move(failure)) {}
  bool Token(const std::string& scope, const StopSignal*, std::string* token,
             std::string* err) override {
    std::lock_guard<std::mutex> guard(mutex_);
    scopes_.push_back(scope);
    // Tested before the list is indexed: the cases with a failure give no tokens, and size() - 1
    // of an empty list would wrap around. The scope is already noted by now, so calls() counts
    // failed calls too.
    if (!failure_.empty()) {
      *err = failure_;
      return false;
    }
    *token = tokens_[std::min(next_, tokens_.size() - 1)];
    return true;
  }
  void Rejected(const std::string& token) override {
    std::lock_guard<std::mutex> guard(mutex_);
    rejected_.push_back(token);
    // May run past the list; Token clamps the index, so after both of two tokens were refused
    // next_ is 2 and a further call would get the second token again.
    ++next_;
  }
  std::vector<std::string> rejected() {
    std::lock_guard<std::mutex> guard(mutex_);
    return rejected_;
  }
  size_t calls() {
    std::lock_guard<std::mutex> guard(mutex_);
    return scopes_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> tokens_;
  std::string failure_;
  size_t next_ = 0;
  std::vector<std::string> rejected_;
  std::vector<std::string> scopes_;
};

// A server that sends `greeting`, then answers the client's lines in turn with `replies` (one
// for each line the client sends), then closes.
ScriptedServer::Script InTurn(std::string greeting, std::vector<std::string> replies) {
  // Captures copies, because the script runs after InTurn has returned and its arguments are gone.
  return [=](ScriptedConnection& c) {
    c.Send(greeting);
    for (const std::string& reply : replies) {
      // An empty result ends the script here, with the remaining replies unsent. A reply may hold
      // several lines, as the CAPA answers do: replies are counted by client lines, not by server
      // lines.
      if (c.ReadUntil("\r\n").empty()) return;
      c.Send(reply);
    }
    c.Close();
  };
}

std::string Base64(const std::string& clear) {
  std::string out;
  Base64Codec::Encode(clear, &out);
  return out;
}

std::string XOAuth2(const std::string& user, const std::string& token) {
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows:
  // \x01auth in one piece would begin with the escape \x01a.
  return Base64("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01");
}

std::string OAuthBearer(const std::string& user, const std::string& token) {
  // The host is the address the tests connect to, and no port field follows it.
  return Base64("n,a=" + user + ",\x01" + "host=127.0.0.1\x01" + "auth=Bearer " + token +
                "\x01\x01");
}

// {"status":"401","schemes":"bearer"}
const std::string kErrorChallenge = Base64("{\"status\":\"401\",\"schemes\":\"bearer\"}");

// With the user alice this makes a clear response of 5 + 5 + 1 + 12 + 300 + 2 = 325 bytes and 436
// Base64 characters, well over the 255 octets above which the POP3 case expects the response on a
// line of its own.
const std::string kLongToken(300, 'L');

// One login conversation: what the server says, what the token source hands out, and the exact
// client bytes, refused tokens and log reports expected. The defaults let a case name only the
// members it needs; designated initializers must keep the order of declaration.
struct LoginCase {
  const char* why = "";
  std::string capabilities = {};  // POP3: the CAPA answer; IMAP: the greeting's capability list
  std::vector<std::string> replies = {};
  std::vector<std::string> tokens = {};
  std::string token_failure = {};
  std::string sent = {};
  std::vector<std::string> rejected = {};
  std::vector<std::string> reports = {};
};

TEST(OAuthLoginTest, Pop3) {
  // USER and PLAIN are offered as well, so the cases show that the token is used although a
  // password login would be possible.
  const std::string capa_xoauth2 = "+OK\r\nUSER\r\nSASL PLAIN XOAUTH2\r\n.\r\n";
  const std::string capa_both = "+OK\r\nSASL XOAUTH2 OAUTHBEARER\r\n.\r\n";
  // After an error challenge the client still owes the server a line before the -ERR comes: an
  // empty one for XOAUTH2, AQ== for OAUTHBEARER. In the case refused twice the second refusal is a
  // plain -ERR without a challenge, so no such line follows the second AUTH, and the expected
  // report names the mechanism but no status. A refused login ends with QUIT and without STAT.
  const std::vector<LoginCase> cases = {
      {.why = "XOAUTH2 with the initial response on the AUTH line",
       .capabilities = capa_xoauth2,
       .replies = {"+OK\r\n", "+OK 0 0\r\n", "+OK bye\r\n"},
       .tokens = {"tok1"},
       .sent = "CAPA\r\nAUTH XOAUTH2 " + XOAuth2("alice", "tok1") + "\r\nSTAT\r\nQUIT\r\n"},
      {.why = "OAUTHBEARER preferred when both are offered",
       .capabilities = capa_both,
       .replies = {"+OK\r\n", "+OK 0 0\r\n", "+OK bye\r\n"},
       .tokens = {"tok1"},
       .sent = "CAPA\r\nAUTH OAUTHBEARER " + OAuthBearer("alice", "tok1") + "\r\nSTAT\r\nQUIT\r\n"},
      {.why = "a response over 255 octets goes after the empty challenge",
       .capabilities = capa_xoauth2,
       .replies = {"+ \r\n", "+OK\r\n", "+OK 0 0\r\n", "+OK bye\r\n"},
       .tokens = {kLongToken},
       .sent = "CAPA\r\nAUTH XOAUTH2\r\n" + XOAuth2("alice", kLongToken) + "\r\nSTAT\r\nQUIT\r\n"},
      {.why = "a refused token is fetched again once",
       .capabilities = capa_xoauth2,
       .replies = {"+ " + kErrorChallenge + "\r\n", "-ERR [AUTH] failed\r\n", "+OK\r\n",
                   "+OK 0 0\r\n", "+OK bye\r\n"},
       .tokens = {"old", "new"},
       .sent = "CAPA\r\nAUTH XOAUTH2 " + XOAuth2("alice", "old") + "\r\n\r\nAUTH XOAUTH2 " +
               XOAuth2("alice", "new") + "\r\nSTAT\r\nQUIT\r\n",
       .rejected = {"old"}},
      {.why = "refused twice: a rejected login",
       .capabilities = capa_both,
       .replies = {"+ " + kErrorChallenge + "\r\n", "-ERR [AUTH] failed\r\n",
                   "-ERR [AUTH] failed\r\n", "+OK bye\r\n"},
       .tokens = {"old", "new"},
       .sent = "CAPA\r\nAUTH OAUTHBEARER " + OAuthBearer("alice", "old") + "\r\nAQ==\r\n" +
               "AUTH OAUTHBEARER " + OAuthBearer("alice", "new") + "\r\nQUIT\r\n",
       .rejected = {"old", "new"},
       .reports = {"Error: access token rejected for mailbox <alice> at server <127.0.0.1> "
                   "(OAUTHBEARER)."}},
      {.why = "no OAuth mechanism: no credential at all",
       .capabilities = "+OK\r\nUSER\r\nSASL PLAIN LOGIN\r\n.\r\n",
       .replies = {"+OK bye\r\n"},
       .tokens = {"tok1"},
       .sent = "CAPA\r\nQUIT\r\n",
       .reports = {"Error: server <127.0.0.1> offers neither XOAUTH2 nor OAUTHBEARER for mailbox "
                   "<alice>; no password is sent in their place."}},
      {.why = "no CAPA: the mechanisms are unknown",
       .capabilities = "-ERR what\r\n",
       .replies = {"+OK bye\r\n"},
       .tokens = {"tok1"},
       .sent = "CAPA\r\nQUIT\r\n",
       .reports = {"Error: server <127.0.0.1> offers neither XOAUTH2 nor OAUTHBEARER for mailbox "
                   "<alice>; no password is sent in their place."}},
      {.why = "no token to be had",
       .capabilities = capa_xoauth2,
       .replies = {"+OK bye\r\n"},
       .token_failure = "the token endpoint <127.0.0.1> refused: invalid_client",
       .sent = "CAPA\r\nQUIT\r\n",
       .reports = {"Error: no access token for mailbox <alice> at server <127.0.0.1>: the token "
                   "endpoint <127.0.0.1> refused: invalid_client."}},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.why);
    // CAPA is the client's first command here, so its answer goes ahead of the case's own replies.
    std::vector<std::string> replies = {c.capabilities};
    replies.insert(replies.end(), c.replies.begin(), c.replies.end());
    ScriptedServer server(InTurn("+OK ready\r\n", replies));
    CapturingLogSink log;
    auto tokens = std::make_shared<ScriptedTokens>(c.tokens, c.token_failure);
    Pop3Client client(kPop3DefaultPort, 2000);
    client.SetSignIn({tokens, "mail.scope"});
    // True for the refused logins too: the return value does not tell how the login went, so the
    // transcript, the rejected tokens and the reports are compared below.
    EXPECT_TRUE(client.Connect("127.0.0.1", std::to_string(server.port()), "alice", kPassword));
    server.Join();
    EXPECT_EQ(server.Transcript(), c.sent);
    EXPECT_EQ(tokens->rejected(), c.rejected);
    // An exact comparison: a case without reports also requires that nothing was logged.
    EXPECT_EQ(log.Texts(), c.reports);
    EXPECT_EQ(server.Transcript().find(kPassword), std::string::npos);
  }
}

TEST(OAuthLoginTest, Imap) {
  // A$ stands for the tag, which depends on how many commands the login took.
  const std::string select = "* 0 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nA$ OK [READ-WRITE] done\r\n";
  // The replies after the login: SELECT, SEARCH, LOGOUT (tags filled in per case).
  auto after_login = [&](int first_tag) {
    auto tag = [](int n) { return "A" + std::to_string(n); };
    std::string s = select;
    // after_login(3) gives SELECT the tag A3, SEARCH A4 and LOGOUT A5, as needed after a login
    // that took A1 and A2.
    s.replace(s.find("A$"), 2, tag(first_tag));
    return std::vector<std::string>{s, "* SEARCH\r\n" + tag(first_tag + 1) + " OK done\r\n",
                                    "* BYE\r\n" + tag(first_tag + 2) + " OK bye\r\n"};
  };
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Fits the logins that took the single tag A1. The case that logs in at the second AUTHENTICATE
  // spells out its commands with A3 to A5.
  const std::string rest = "A2 SELECT \"INBOX\"\r\nA3 UID SEARCH ALL\r\nA4 LOGOUT\r\n";
  // Only commands take a tag. A response sent after the empty continuation and the empty line that
  // answers an error challenge go out bare, which is why the second AUTHENTICATE is A2. Here both
  // refusals of the case refused twice carry a challenge, and the expected report gives the 401 of
  // its status. With no usable mechanism or no token, LOGOUT is the first command and takes A1.
  const std::vector<LoginCase> cases = {
      {.why = "XOAUTH2 with SASL-IR",
       .capabilities = "IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=XOAUTH2",
       .replies = with({"A1 OK [CAPABILITY IMAP4rev1] Logged in\r\n"}, after_login(2)),
       .tokens = {"tok1"},
       .sent = "A1 AUTHENTICATE XOAUTH2 " + XOAuth2("alice", "tok1") + "\r\n" + rest},
      {.why = "OAUTHBEARER without SASL-IR: the response after the empty continuation",
       .capabilities = "IMAP4rev1 AUTH=XOAUTH2 AUTH=OAUTHBEARER",
       .replies = with({"+ \r\n", "A1 OK [CAPABILITY IMAP4rev1] Logged in\r\n"}, after_login(2)),
       .tokens = {"tok1"},
       .sent = "A1 AUTHENTICATE OAUTHBEARER\r\n" + OAuthBearer("alice", "tok1") + "\r\n" + rest},
      {.why = "a refused token is fetched again once",
       .capabilities = "IMAP4rev1 SASL-IR AUTH=XOAUTH2",
       .replies = with({"+ " + kErrorChallenge + "\r\n", "A1 NO [AUTHENTICATIONFAILED] no\r\n",
                        "A2 OK [CAPABILITY IMAP4rev1] Logged in\r\n"},
                       after_login(3)),
       .tokens = {"old", "new"},
       .sent = "A1 AUTHENTICATE XOAUTH2 " + XOAuth2("alice", "old") + "\r\n\r\n" +
               "A2 AUTHENTICATE XOAUTH2 " + XOAuth2("alice", "new") + "\r\n" +
               "A3 SELECT \"INBOX\"\r\nA4 UID SEARCH ALL\r\nA5 LOGOUT\r\n",
       .rejected = {"old"}},
      {.why = "refused twice: a rejected login, with the server's status",
       .capabilities = "IMAP4rev1 SASL-IR AUTH=XOAUTH2",
       .replies = {"+ " + kErrorChallenge + "\r\n", "A1 NO [AUTHENTICATIONFAILED] no\r\n",
                   "+ " + kErrorChallenge + "\r\n", "A2 NO [AUTHENTICATIONFAILED] no\r\n",
                   "A3 OK bye\r\n"},
       .tokens = {"old", "new"},
       .sent = "A1 AUTHENTICATE XOAUTH2 " + XOAuth2("alice", "old") + "\r\n\r\n" +
               "A2 AUTHENTICATE XOAUTH2 " + XOAuth2("alice", "new") + "\r\n\r\nA3 LOGOUT\r\n",
       .rejected = {"old", "new"},
       .reports = {"Error: access token rejected for mailbox <alice> at server <127.0.0.1> "
                   "(XOAUTH2, 401)."}},
      {.why = "no OAuth mechanism: LOGOUT, no LOGIN",
       .capabilities = "IMAP4rev1 AUTH=PLAIN",
       .replies = {"A1 OK bye\r\n"},
       .tokens = {"tok1"},
       .sent = "A1 LOGOUT\r\n",
       .reports = {"Error: server <127.0.0.1> offers neither XOAUTH2 nor OAUTHBEARER for mailbox "
                   "<alice>; no password is sent in their place."}},
      {.why = "no token to be had",
       .capabilities = "IMAP4rev1 AUTH=XOAUTH2",
       .replies = {"A1 OK bye\r\n"},
       .token_failure = "the token endpoint <127.0.0.1> did not answer in time (timed out)",
       .sent = "A1 LOGOUT\r\n",
       .reports = {"Error: no access token for mailbox <alice> at server <127.0.0.1>: the token "
                   "endpoint <127.0.0.1> did not answer in time (timed out)."}},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.why);
    // The greeting already lists the capabilities, so no CAPABILITY command is expected in the
    // transcripts.
    ScriptedServer server(InTurn("* OK [CAPABILITY " + c.capabilities + "] ready\r\n", c.replies));
    CapturingLogSink log;
    auto tokens = std::make_shared<ScriptedTokens>(c.tokens, c.token_failure);
    ImapClient client(2000);
    client.SetSignIn({tokens, ""});
    ImapHooks hooks;
    // With false here, the expected transcripts go from one UID SEARCH straight to LOGOUT.
    hooks.after_cycle = [] { return false; };
    client.SetHooks(hooks);
    EXPECT_TRUE(client.Connect("imap://127.0.0.1/INBOX", std::to_string(server.port()), "alice",
                               kPassword));
    server.Join();
    EXPECT_EQ(server.Transcript(), c.sent);
    EXPECT_EQ(tokens->rejected(), c.rejected);
    EXPECT_EQ(log.Texts(), c.reports);
    EXPECT_EQ(server.Transcript().find(kPassword), std::string::npos);
  }
}

// Every name is this machine, so that a server can be named as if it were elsewhere.
int EverywhereIsHere(const char*, const char* service, const addrinfo* hints, addrinfo** result) {
  // The name is ignored, while service and hints pass through, so the client still reaches the
  // scripted server's port.
  return getaddrinfo("127.0.0.1", service, hints, result);
}

// A token goes over plain TCP only to a loopback host: to any other, nothing is fetched or sent.
TEST(OAuthLoginTest, NoTokenInTheClearToAnotherHost) {
  // Replaces just the lookup: the client still knows the host as mail.example, which is not a
  // loopback name, though the connection ends at 127.0.0.1.
  SetNameLookupForTesting(&EverywhereIsHere);
  {
    // The server offers XOAUTH2, so it is the missing TLS that keeps the token back.
    ScriptedServer server(InTurn("+OK ready\r\n", {"+OK\r\nSASL XOAUTH2\r\n.\r\n", "+OK bye\r\n"}));
    CapturingLogSink log;
    auto tokens = std::make_shared<ScriptedTokens>(std::vector<std::string>{"tok"});
    Pop3Client client(kPop3DefaultPort, 2000);
    client.SetSignIn({tokens, ""});
    EXPECT_TRUE(client.Connect("mail.example", std::to_string(server.port()), "alice", kPassword));
    server.Join();
    EXPECT_EQ(server.Transcript(), "CAPA\r\nQUIT\r\n");
    // Zero calls: the refusal comes before the token source is asked, not just before the token is
    // sent.
    EXPECT_EQ(tokens->calls(), 0u);
    EXPECT_EQ(log.Texts(),
              std::vector<std::string>{"Error: no access token is sent in the clear to server "
                                       "<mail.example> for mailbox <alice>; use pop3s:// or "
                                       "pop3+starttls://."});
  }
  {
    ScriptedServer server(
        InTurn("* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] ready\r\n", {"A1 OK bye\r\n"}));
    CapturingLogSink log;
    auto tokens = std::make_shared<ScriptedTokens>(std::vector<std::string>{"tok"});
    ImapClient client(2000);
    client.SetSignIn({tokens, ""});
    EXPECT_TRUE(client.Connect("imap://mail.example/INBOX", std::to_string(server.port()), "alice",
                               kPassword));
    server.Join();
    EXPECT_EQ(server.Transcript(), "A1 LOGOUT\r\n");
    EXPECT_EQ(tokens->calls(), 0u);
    EXPECT_EQ(log.Texts(),
              std::vector<std::string>{"Error: no access token is sent in the clear to server "
                                       "<mail.example> for mailbox <alice>; use imaps:// or "
                                       "imap+starttls://."});
  }
  // Puts the lookup back for tests that run later in this process. The checks above are EXPECTs,
  // which do not leave the test on failure, so a failed one does not skip this line.
  SetNameLookupForTesting(nullptr);
}

// Without a token source the login is the password's, byte for byte.
TEST(OAuthLoginTest, PasswordLoginUnchangedWithoutTokens) {
  // One reply each for USER, PASS, STAT and QUIT; a CAPA would shift them and change the
  // transcript.
  ScriptedServer server(InTurn("+OK ready\r\n", {"+OK\r\n", "+OK\r\n", "+OK 0 0\r\n", "+OK\r\n"}));
  Pop3Client client(kPop3DefaultPort, 2000);
  client.SetSignIn({});
  EXPECT_TRUE(client.Connect("127.0.0.1", std::to_string(server.port()), "alice", kPassword));
  server.Join();
  EXPECT_EQ(server.Transcript(),
            std::string("USER alice\r\nPASS ") + kPassword + "\r\nSTAT\r\nQUIT\r\n");
}

}  // namespace
}  // namespace envoy
