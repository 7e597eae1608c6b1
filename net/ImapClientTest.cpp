/*
 * Tests the IMAP text helpers on their own, then whole client conversations against a scripted
 * server on the loopback address. The helper tests feed tables of input to the parsers and
 * encoders. The conversation tests turn a map from command text to reply into a server script, run
 * the client's blocking Connect against it, and compare the exact bytes the client sent, tags
 * included, with the expected transcript. Most go through one helper that installs recording hooks
 * and gathers messages, deletions and reports; tests that need other hooks, a parked IDLE or a
 * stop set up server and client themselves. The transcript is read after the server has been
 * joined, so that it is complete.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/ImapClient.h"
#include "net/ImapText.h"
#include "net/NetErrors.h"
#include "net/StopSignal.h"
#include "net/testing/CapturingLogSink.h"
#include "net/testing/ScriptedServer.h"

namespace envoy {
namespace {

using testing::CapturingLogSink;
using testing::ScriptedConnection;
using testing::ScriptedServer;

// The scripts below spell this password out again in their LOGIN keys. If the two differ, the key
// no longer matches, and the server gives its default OK, without capabilities.
const char kPassword[] = "s3cret-pw";

// Covers scheme, host, port and folder of a server field, and the fields that are not IMAP at all.
TEST(ImapTextTest, ServerFields) {
  struct Case {
    std::string field;
    bool imap;
    TlsMode tls;
    std::string host, port, folder;
  };
  // A missing port stays empty, and a missing or empty folder becomes INBOX. An IPv6 host keeps
  // its brackets. Percent escapes are decoded in either case of hex digit, so a%2fb%2F gives a/b/,
  // while a malformed escape such as %zz, or a lone % at the end, stays as written.
  const std::vector<Case> cases = {
      {"imap://mail.example", true, TlsMode::kPlain, "mail.example", "", "INBOX"},
      {"IMAPS://mail.example:1993/Requests", true, TlsMode::kImplicit, "mail.example", "1993",
       "Requests"},
      {"imap+starttls://[::1]:143/a%20b/c", true, TlsMode::kStartTls, "[::1]", "143", "a b/c"},
      {"imaps://[::1]/", true, TlsMode::kImplicit, "[::1]", "", "INBOX"},
      {"imap://mail.example/a%2fb%2F%zz%", true, TlsMode::kPlain, "mail.example", "",
       "a/b/%zz%"},
      {"pop3s://mail.example", false, TlsMode::kPlain, "", "", ""},
      {"mail.example", false, TlsMode::kPlain, "", "", ""},
      {"imapx://mail.example", false, TlsMode::kPlain, "", "", ""},
  };
  for (const Case& c : cases) {
    ImapServerField parsed;
    ASSERT_EQ(ParseImapServerField(c.field, &parsed), c.imap) << c.field;
    // For a field that is refused, the contents of parsed are not specified here, so they are not
    // compared.
    if (!c.imap) continue;
    EXPECT_EQ(parsed.tls, c.tls) << c.field;
    EXPECT_EQ(parsed.host, c.host) << c.field;
    EXPECT_EQ(parsed.port, c.port) << c.field;
    EXPECT_EQ(parsed.folder, c.folder) << c.field;
  }
}

TEST(ImapTextTest, ModifiedUtf7AndQuoting) {
  // Runs outside printable ASCII become & plus base64 of their UTF-16 units plus -. For the u with
  // umlaut, U+00FC, the 16 bits split into 0, 15 and 48, which gives APw. A plain ampersand has to
  // become &- because & opens such a run.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"INBOX", "INBOX"},
      {"Entw\xc3\xbc"
       "rfe",
       "Entw&APw-rfe"},
      {"A&B", "A&-B"},
      {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
       "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"\xf0\x9f\x93\xa8", "&2D3c6A-"},  // outside the BMP: a surrogate pair
  };
  for (const auto& [utf8, expected] : cases) {
    std::string encoded;
    ASSERT_TRUE(EncodeModifiedUtf7(utf8, &encoded)) << utf8;
    EXPECT_EQ(encoded, expected);
  }
  std::string out;
  // The input ends after the first byte of a two-byte sequence, so it is not valid UTF-8 and the
  // encoder refuses it.
  EXPECT_FALSE(EncodeModifiedUtf7("bad\xc3", &out));
  EXPECT_FALSE(EncodeModifiedUtf7("\xed\xa0\x80", &out));  // a lone surrogate
  // Valid UTF-8 is not enough: a control character such as the tab is refused too.
  EXPECT_FALSE(EncodeModifiedUtf7("tab\there", &out));
  // Inside a quoted string a backslash goes before each quote and each backslash, so the five
  // characters a"b\c become nine with the outer quotes.
  ASSERT_TRUE(ImapQuoted("a\"b\\c", &out));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\"");
  // A CR LF inside the string would end the command line early, so the text is refused, not
  // escaped. The same goes for bytes outside ASCII, as the next check shows.
  EXPECT_FALSE(ImapQuoted("a\r\nb", &out));
  EXPECT_FALSE(ImapQuoted("caf\xc3\xa9", &out));
  // Consecutive UIDs fold into a range: 1, 2, 3 becomes 1:3 and 7, 8 becomes 7:8, while 5 stands
  // alone. The script keys below depend on this form: UIDs 3 and 4 must be looked up as 3:4, but 3
  // and 5 as 3,5.
  EXPECT_EQ(UidSet({1, 2, 3, 5, 7, 8}), "1:3,5,7:8");
}

// One line of each kind that the client tells apart: tagged, untagged, continuation and malformed.
TEST(ImapTextTest, ResponseLines) {
  ImapLine tagged = ParseImapLine("A7 OK [CAPABILITY IMAP4rev1 IDLE] Logged in");
  EXPECT_EQ(tagged.kind, ImapLine::Kind::kTagged);
  EXPECT_EQ(tagged.tag, "A7");
  EXPECT_EQ(tagged.status, "OK");
  // The response code is what stands between the brackets, without them; the text after it is not
  // part of it.
  EXPECT_EQ(tagged.code, "CAPABILITY IMAP4rev1 IDLE");
  ImapLine exists = ParseImapLine("* 23 EXISTS");
  EXPECT_TRUE(exists.has_number);
  EXPECT_EQ(exists.number, 23u);
  EXPECT_EQ(exists.keyword, "EXISTS");
  // A {120} at the very end of the line announces 120 literal bytes to follow, while the UID
  // before it must still be found in the rest of the line.
  ImapLine fetch = ParseImapLine("* 1 FETCH (UID 9 BODY[] {120}");
  EXPECT_TRUE(fetch.literal);
  EXPECT_EQ(fetch.literal_size, 120u);
  uint64_t uid = 0;
  EXPECT_TRUE(FetchNumber(fetch.rest, "UID", &uid));
  EXPECT_EQ(uid, 9u);
  EXPECT_EQ(ParseImapLine("+ idling").kind, ImapLine::Kind::kContinuation);
  // The word after the tag is no status, so the line is bad and cannot pass for the completion of
  // a command.
  EXPECT_EQ(ParseImapLine("A1 hello").kind, ImapLine::Kind::kBad);
  // Braces without digits announce no literal. If they did, the client would take the next lines
  // for literal bytes.
  EXPECT_FALSE(ParseImapLine("* OK {x}").literal);
}

TEST(ImapTextTest, NumbersInResponseLines) {
  // The defaults describe a line in which nothing is found, so a row names just what it expects to
  // be read. Designated initializers must keep the order of these fields.
  struct Case {
    std::string_view line;
    bool has_number = false;
    uint32_t number = 0;
    bool literal = false;
    uint64_t literal_size = 0;
    bool uid = false;  // FetchNumber finds one
    uint64_t uid_value = 0;
    const char* why;
  };
  // Message numbers are 32 bits wide: ten digits are read and clamped to 4294967295, eleven are
  // not read at all. UIDs here go up to the largest 64-bit value. A literal size may have nineteen
  // digits; the twenty-digit 10000000000000000000 is not taken, although it would fit in 64 bits.
  const Case cases[] = {
      {.line = "* 4294967295 EXISTS", .has_number = true, .number = 4294967295u,
       .why = "the largest message number"},
      {.line = "* 9999999999 EXISTS", .has_number = true, .number = 4294967295u,
       .why = "ten digits, clamped"},
      {.line = "* 12345678901 EXISTS", .why = "eleven digits are no number"},
      {.line = "* 12a EXISTS", .why = "not digits only"},
      {.line = "* 3 FETCH (UID 18446744073709551615 BODY[] {9999999999999999999}",
       .has_number = true, .number = 3, .literal = true, .literal_size = 9999999999999999999u,
       .uid = true, .uid_value = 18446744073709551615u, .why = "the largest of each"},
      {.line = "* 3 FETCH (UID 18446744073709551616 BODY[] {10000000000000000000}",
       .has_number = true, .number = 3, .why = "one more: neither is read"},
      {.line = "* 3 FETCH (UID 1000000000000000000000007)", .has_number = true, .number = 3,
       .why = "a long UID is not cut to its first digits"},
      {.line = "* 3 FETCH (UID  0042)", .has_number = true, .number = 3, .uid = true,
       .uid_value = 42, .why = "blanks and zeros before the digits"},
      {.line = "* 3 FETCH (UID)", .has_number = true, .number = 3, .why = "no digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const ImapLine line = ParseImapLine(c.line);
    EXPECT_EQ(line.has_number, c.has_number);
    EXPECT_EQ(line.number, c.number);
    EXPECT_EQ(line.literal, c.literal);
    EXPECT_EQ(line.literal_size, c.literal_size);
    // Starts at zero so that the last check also covers failure: when no number is found,
    // uid_value is 0 and the output must still be 0.
    uint64_t uid = 0;
    EXPECT_EQ(FetchNumber(line.rest, "UID", &uid), c.uid);
    EXPECT_EQ(uid, c.uid_value);
  }
}

// An IMAP server answering each command (its tag replaced by $T in the table; a command absent
// from the table gets "$T OK done"). IDLE is answered "+ idling", then the entry for "IDLE"
// (text sent while idling; "<close>" closes, "<quiet>" sends nothing), then DONE gets
// "$T OK". A reply "<endless>HEAD|MORE" sends HEAD, then MORE again and again until the client
// goes. With `bytewise`, every reply goes out one byte at a time.
struct ImapScriptSetup {
  // Sent before any command is read, with an empty tag.
  std::string greeting;
  // Keyed by the whole command without its tag, arguments included, and matched exactly. A
  // misspelt key raises no error: the command just gets the default OK, and the mistake shows in
  // what the client does next.
  std::map<std::string, std::string> replies;
  bool bytewise = false;
};

// The returned script keeps its own copy of the setup, so it does not depend on the caller's
// argument living on.
ScriptedServer::Script ImapScript(ImapScriptSetup setup) {
  return [setup](ScriptedConnection& c) {
    auto reply = [&](std::string text, const std::string& tag) {
      // Replaces every $T, since one reply may hold several. The loop ends because the tag put in
      // holds no $T itself.
      for (size_t at; (at = text.find("$T")) != std::string::npos;) text.replace(at, 2, tag);
      if (text.starts_with("<endless>")) {
        // The head lies between the nine characters of the marker and the first bar. It may be
        // empty, as in "<endless>|* 1 EXISTS", where the repeated part starts at once.
        const size_t bar = text.find('|');
        const std::string more = text.substr(bar + 1);
        if (!c.Send(text.substr(9, bar - 9))) return;
        // A failed Send is the one way out, so the script finishes only when the client has closed
        // the connection.
        while (c.Send(more)) {
        }
        return;
      }
      // Single bytes split replies inside CR LF pairs, literal counts and literals, which puts the
      // client's incremental reading to the test.
      if (setup.bytewise) {
        c.Trickle(text, 0);
      } else {
        c.Send(text);
      }
    };
    reply(setup.greeting, "");
    for (;;) {
      std::string line = c.ReadUntil("\r\n");
      // Less than a CR LF means that no whole line came, as when the client has closed; the script
      // is then over.
      if (line.size() < 2) return;
      line.resize(line.size() - 2);
      // Splits at the first blank only: A2 SELECT "INBOX" gives the tag A2 and the command SELECT
      // "INBOX".
      size_t blank = line.find(' ');
      const std::string tag = line.substr(0, blank);
      const std::string command = blank == std::string::npos ? "" : line.substr(blank + 1);
      auto it = setup.replies.find(command);
      std::string text = it != setup.replies.end() ? it->second : "$T OK done\r\n";
      // IDLE needs its own branch because its tagged answer must wait for DONE, a line without a
      // tag that the general path could not answer.
      if (command == "IDLE") {
        reply("+ idling\r\n", tag);
        if (text == "<close>") {
          c.Close();
          return;
        }
        // The text goes out after the continuation, so the client is already in IDLE when it
        // arrives.
        if (text != "<quiet>") reply(text, tag);
        std::string done = c.ReadUntil("\r\n", 10000);
        // Anything but DONE ends the script. That covers a client that closed while idling, after
        // a stop or a dropped IDLE.
        if (done != "DONE\r\n") return;
        reply("$T OK Idle completed\r\n", tag);
        continue;
      }
      // The table supplies the continuation only. The next line is read as the credentials and
      // accepted whatever it holds. The closing OK carries no capabilities, so the client has to
      // ask for them with CAPABILITY.
      if (command == "AUTHENTICATE PLAIN") {
        reply(text, tag);
        c.ReadUntil("\r\n");  // the credentials
        reply("$T OK done\r\n", tag);
        continue;
      }
      // The marker is seven characters long. What stands before it is still sent, so a reply can
      // end in a BYE followed at once by the close.
      if (text.ends_with("<close>")) {
        reply(text.substr(0, text.size() - 7), tag);
        c.Close();
        return;
      }
      reply(text, tag);
      if (command == "LOGOUT") return;
    }
  };
}

// Because the greeting lists the capabilities, the client sends no CAPABILITY first and LOGIN gets
// the tag A1.
const char kGreeting[] = "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n";
// New capabilities come with the login, so SELECT follows directly as A2. UIDPLUS makes the client
// use UID EXPUNGE, and the lack of IDLE makes it log out after the cycle.
const char kLoginOk[] = "$T OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in\r\n";
// The UIDVALIDITY of 77 is the first half of every message key below, as in 77:3. The count of 2
// is what a later EXISTS is measured against.
const char kSelectOk[] =
    "* 2 EXISTS\r\n* OK [UIDVALIDITY 77] UIDs valid\r\n$T OK [READ-WRITE] Select completed\r\n";
// The UIDs come in descending order; the client must sort them, since its next command asks for
// 3,5.
const char kSearch[] = "* SEARCH 5 3\r\n$T OK Search completed\r\n";
// The sizes 24 and 13 differ by one from the literals sent later, 23 and 14 bytes. The messages
// are taken all the same: the announced size does not have to match the body.
const char kSizes[] =
    "* 1 FETCH (UID 3 RFC822.SIZE 24)\r\n* 2 FETCH (UID 5 RFC822.SIZE 13)\r\n$T OK done\r\n";
// Message 3 has a bare LF inside a line and an unsolicited FETCH after it; message 5 names no
// UID before its literal and has a FLAGS item after it.
const char kFetch3[] =
    "* 1 FETCH (UID 3 BODY[] {23}\r\nSubject: one\r\n\r\nb\nody\r\n)\r\n$T OK done\r\n";
// Literal counts must be exact. For message 3, 12 bytes of subject, two CR LF pairs, the 5 bytes
// of the body line and its CR LF make 23. With a wrong count the client would look for the rest of
// the response in the wrong place.
const char kFetch35[] =
    "* 1 FETCH (UID 3 BODY[] {23}\r\nSubject: one\r\n\r\nb\nody\r\n)\r\n"
    "* 1 FETCH (FLAGS (\\Recent))\r\n"
    "* 2 FETCH (BODY[] {14}\r\nSubject: two\r\n UID 5 FLAGS (\\Seen))\r\n$T OK done\r\n";

// The first line of most transcripts. It holds only where LOGIN is the first command, since the
// tag is fixed at A1.
std::string Login() { return std::string("A1 LOGIN \"alice\" \"") + kPassword + "\"\r\n"; }

// What one conversation left behind, seen from the owner's hooks, the reports and the server's
// side.
struct Outcome {
  bool connected;
  std::vector<std::vector<std::string>> messages;
  // Keys of messages whose expunge the server accepted; a refused expunge adds nothing.
  std::vector<std::string> expunged;
  std::vector<std::string> reports;
  std::string sent;
};

// Runs one conversation; the hooks keep every message and agree to everything; after_cycle
// agrees `cycles` times.
Outcome Converse(ImapScriptSetup setup, int cycles = 1, ImapClient* given = nullptr,
                 const std::string& field = "imap://127.0.0.1/INBOX") {
  // No report hook is installed below, so the reports take their default way, where this sink
  // collects them. It must exist before Connect runs.
  CapturingLogSink log;
  ScriptedServer server(ImapScript(std::move(setup)));
  ImapClient own(2000);
  // A caller passes its own client to set limits beforehand or to look at its state afterwards.
  // The hooks refer to locals of this function, so such a client needs new hooks before it runs
  // again.
  ImapClient& client = given != nullptr ? *given : own;
  Outcome outcome;
  std::vector<std::string> current;
  ImapHooks hooks;
  hooks.message_line = [&](std::string_view line) {
    // The view is valid only during the call, so the line is copied.
    current.emplace_back(line);
    return true;
  };
  hooks.message_retrieved = [&](uint32_t) {
    // The lines gathered so far form one message. Clearing them afterwards keeps the next message
    // from starting with the lines of this one.
    outcome.messages.push_back(current);
    current.clear();
    return true;
  };
  hooks.expunged = [&](const std::vector<std::string>& keys, bool done) {
    if (done) outcome.expunged.insert(outcome.expunged.end(), keys.begin(), keys.end());
  };
  int left = cycles;
  // The count drops before the test: with cycles at 1 the first call already says no and the
  // client logs out; with 2 it goes on once, through IDLE where the server offers it.
  hooks.after_cycle = [&] { return --left > 0; };
  client.SetHooks(hooks);
  // The server's port is passed as the port text, which overrides the field's, so the fields in
  // the tables need none.
  outcome.connected = client.Connect(field, std::to_string(server.port()), "alice", kPassword);
  // The transcript is complete only once the script has ended; read earlier, it could lack the
  // LOGOUT.
  server.Join();
  outcome.sent = server.Transcript();
  outcome.reports = log.Texts();
  // Checked for each conversation run through this helper, whatever the test is about: no report
  // may contain the password.
  for (const std::string& report : outcome.reports) {
    EXPECT_EQ(report.find(kPassword), std::string::npos) << report;
  }
  return outcome;
}

// Only CR LF ends a line, so the bare LF stays inside the third one. The empty string is the blank
// line between header and body.
const std::vector<std::string> kLines3 = {"Subject: one", "", "b\nody"};
const std::vector<std::string> kLines5 = {"Subject: two"};

// The same conversation twice: how the replies are cut into reads must change neither the messages
// nor the commands.
TEST(ImapClientTest, TakesTheWaitingMailWholeAndOneByteAtATime) {
  for (bool bytewise : {false, true}) {
    Outcome o = Converse({kGreeting,
                          {{"LOGIN \"alice\" \"s3cret-pw\"", kLoginOk},
                           {"SELECT \"INBOX\"", kSelectOk},
                           {"UID SEARCH ALL", kSearch},
                           {"UID FETCH 3,5 (RFC822.SIZE)", kSizes},
                           {"UID FETCH 3,5 (BODY.PEEK[])", kFetch35},
                           {"LOGOUT", "* BYE Logging out\r\n$T OK Logout completed\r\n"}},
                          bytewise});
    SCOPED_TRACE(bytewise ? "one byte at a time" : "whole");
    EXPECT_TRUE(o.connected);
    // STORE and UID EXPUNGE have no entry in the table and succeed through the default OK. Both
    // name the UIDs in ascending order, although the search gave 5 before 3.
    EXPECT_EQ(o.sent, Login() +
                          "A2 SELECT \"INBOX\"\r\nA3 UID SEARCH ALL\r\n"
                          "A4 UID FETCH 3,5 (RFC822.SIZE)\r\nA5 UID FETCH 3,5 (BODY.PEEK[])\r\n"
                          "A6 UID STORE 3,5 +FLAGS.SILENT (\\Deleted)\r\nA7 UID EXPUNGE 3,5\r\n"
                          "A8 LOGOUT\r\n")
        << "the server offers no IDLE: LOGOUT after the cycle";
    ASSERT_EQ(o.messages.size(), 2u);
    EXPECT_EQ(o.messages[0], kLines3);
    EXPECT_EQ(o.messages[1], kLines5);
    EXPECT_EQ(o.expunged, (std::vector<std::string>{"77:3", "77:5"}));
    EXPECT_TRUE(o.reports.empty());
  }
}

TEST(ImapClientTest, ConversationsAsTheServerAnswers) {
  struct Case {
    const char* why;
    ImapScriptSetup setup;
    std::string field;
    bool connected;
    std::string sent;
    std::vector<std::string> reports;
  };
  const std::string head = Login() + "A2 SELECT \"INBOX\"\r\n";
  // In the first case the login answer lists no capabilities, so CAPABILITY becomes A2 and later
  // tags move up by one. Its size listing gets a bare OK, and the message is fetched with its size
  // unknown. A rejected login or folder is reported yet counts as a normal end, so Connect is
  // true; a refused STARTTLS makes it false. After the BYE, message 3 has arrived whole, but no
  // STORE follows.
  const std::vector<Case> cases = {
      {"no UIDPLUS: EXPUNGE",
       {kGreeting,
        {{"LOGIN \"alice\" \"s3cret-pw\"", "$T OK Logged in\r\n"},
         {"CAPABILITY", "* CAPABILITY IMAP4rev1\r\n$T OK\r\n"},
         {"SELECT \"INBOX\"", kSelectOk},
         {"UID SEARCH ALL", "* SEARCH 3\r\n$T OK\r\n"},
         {"UID FETCH 3 (BODY.PEEK[])", kFetch3}}},
       "imap://127.0.0.1",
       true,
       Login() + "A2 CAPABILITY\r\nA3 SELECT \"INBOX\"\r\nA4 UID SEARCH ALL\r\n"
                 "A5 UID FETCH 3 (RFC822.SIZE)\r\nA6 UID FETCH 3 (BODY.PEEK[])\r\n"
                 "A7 UID STORE 3 +FLAGS.SILENT (\\Deleted)\r\nA8 EXPUNGE\r\nA9 LOGOUT\r\n",
       {}},
      {"wrong password",
       {kGreeting, {{"LOGIN \"alice\" \"s3cret-pw\"", "$T NO [AUTHENTICATIONFAILED] no\r\n"}}},
       "imap://127.0.0.1",
       true,
       Login() + "A2 LOGOUT\r\n",
       {"Error: login rejected for mailbox <alice> at server <127.0.0.1>."}},
      {"a folder that does not exist, named in modified UTF-7",
       {kGreeting,
        {{"LOGIN \"alice\" \"s3cret-pw\"", kLoginOk},
         {"SELECT \"Entw&APw-rfe\"", "$T NO Mailbox doesn't exist\r\n"}}},
       "imap://127.0.0.1/Entw%C3%BCrfe",
       true,
       Login() + "A2 SELECT \"Entw&APw-rfe\"\r\nA3 LOGOUT\r\n",
       {"Error: folder <Entw\xc3\xbcrfe> cannot be selected for mailbox <alice> at server "
        "<127.0.0.1>."}},
      {"LOGINDISABLED: AUTHENTICATE PLAIN",
       {"* OK [CAPABILITY IMAP4rev1 LOGINDISABLED AUTH=PLAIN] ready\r\n",
        {{"AUTHENTICATE PLAIN", "+ \r\n"},
         {"SELECT \"INBOX\"", kSelectOk},
         {"UID SEARCH ALL", "* SEARCH\r\n$T OK\r\n"}}},
       "imap://127.0.0.1",
       true,
       "A1 AUTHENTICATE PLAIN\r\nAGFsaWNlAHMzY3JldC1wdw==\r\nA2 CAPABILITY\r\n"
       "A3 SELECT \"INBOX\"\r\nA4 UID SEARCH ALL\r\nA5 LOGOUT\r\n",
       {}},
      {"LOGINDISABLED without PLAIN: the password is never sent",
       {"* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] ready\r\n", {}},
       "imap://127.0.0.1",
       true,
       "A1 LOGOUT\r\n",
       {"Error: server <127.0.0.1> allows no clear-text login for mailbox <alice>; use imaps:// "
        "or imap+starttls://."}},
      {"a literal whose CR LF is split from its LF, and an empty literal",
       {kGreeting,
        {{"LOGIN \"alice\" \"s3cret-pw\"", kLoginOk},
         {"SELECT \"INBOX\"", kSelectOk},
         {"UID SEARCH ALL", "* SEARCH 3 4\r\n$T OK\r\n"},
         {"UID FETCH 3:4 (BODY.PEEK[])",
          "* 1 FETCH (UID 3 BODY[] {6}\r\na\r\r\nb)\r\n* 2 FETCH (UID 4 BODY[] {0}\r\n)\r\n"
          "$T OK\r\n"}},
        true},
       "imap://127.0.0.1",
       true,
       head + "A3 UID SEARCH ALL\r\nA4 UID FETCH 3:4 (RFC822.SIZE)\r\n"
              "A5 UID FETCH 3:4 (BODY.PEEK[])\r\n"
              "A6 UID STORE 3:4 +FLAGS.SILENT (\\Deleted)\r\nA7 UID EXPUNGE 3:4\r\nA8 LOGOUT\r\n",
       {}},
      {"an untagged BYE in the middle: nothing is deleted",
       {kGreeting,
        {{"LOGIN \"alice\" \"s3cret-pw\"", kLoginOk},
         {"SELECT \"INBOX\"", kSelectOk},
         {"UID SEARCH ALL", kSearch},
         {"UID FETCH 3,5 (RFC822.SIZE)", kSizes},
         {"UID FETCH 3,5 (BODY.PEEK[])",
          "* 1 FETCH (UID 3 BODY[] {23}\r\nSubject: one\r\n\r\nb\nody\r\n)\r\n"
          "* BYE Server shutting down\r\n<close>"}}},
       "imap://127.0.0.1",
       true,
       head + "A3 UID SEARCH ALL\r\nA4 UID FETCH 3,5 (RFC822.SIZE)\r\n"
              "A5 UID FETCH 3,5 (BODY.PEEK[])\r\n",
       {"Error: server <127.0.0.1> ended the session of mailbox <alice>."}},
      {"a refused STARTTLS: only STARTTLS and LOGOUT cross the wire",
       {"* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n", {{"STARTTLS", "$T BAD no TLS\r\n"}}},
       "imap+starttls://127.0.0.1",
       false,
       "A1 STARTTLS\r\nA2 LOGOUT\r\n",
       {"Error: TLS handshake with server <127.0.0.1> failed: the server refused STARTTLS."}},
      {"greeting BYE",
       {"* BYE too many connections\r\n", {}},
       "imap://127.0.0.1",
       true,
       "A1 LOGOUT\r\n",
       {"Error: bad connection greeting from server <127.0.0.1>."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Outcome o = Converse(c.setup, 1, nullptr, c.field);
    EXPECT_EQ(o.connected, c.connected);
    EXPECT_EQ(o.sent, c.sent);
    EXPECT_EQ(o.reports, c.reports);
  }
}

// Shows that the disposition given by the owner decides which of the fetch and delete commands a
// message appears in.
TEST(ImapClientTest, EachMessageGoesAsItsOwnerDecides) {
  // uid 3 is known (deleted unseen), 5 is over the limit (its header only), 7 is kept, 9 taken.
  CapturingLogSink log;
  ScriptedServer server(ImapScript(
      {kGreeting,
       {{"LOGIN \"alice\" \"s3cret-pw\"", kLoginOk},
        {"SELECT \"INBOX\"", kSelectOk},
        {"UID SEARCH ALL", "* SEARCH 3 5 7 9\r\n$T OK\r\n"},
        {"UID FETCH 3,5,7,9 (RFC822.SIZE)",
         "* 1 FETCH (UID 3 RFC822.SIZE 10)\r\n* 2 FETCH (UID 5 RFC822.SIZE 99999)\r\n"
         "* 3 FETCH (UID 7 RFC822.SIZE 10)\r\n* 4 FETCH (UID 9 RFC822.SIZE 6)\r\n$T OK\r\n"},
        {"UID FETCH 9 (BODY.PEEK[])", "* 4 FETCH (UID 9 BODY[] {6}\r\nnine\r\n)\r\n$T OK\r\n"},
        {"UID FETCH 5 (BODY.PEEK[HEADER])",
         "* 2 FETCH (UID 5 BODY[HEADER] {14}\r\nSubject: big\r\n)\r\n$T OK\r\n"}}}));
  ImapClient client(2000);
  std::vector<std::string> announced, begun, lines, deleted;
  ImapHooks hooks;
  hooks.message_announced = [&](const std::string& key, uint32_t uid, uint64_t size) {
    announced.push_back(key + "/" + std::to_string(size));
    if (uid == 3) return ImapDisposition::kDeleteOnly;
    // The 99999 bytes are far below the default limit of 64 MiB, so it is this answer, not the
    // client's own limit, that makes the message too large.
    if (uid == 5) return ImapDisposition::kTooLarge;
    if (uid == 7) return ImapDisposition::kKeep;
    return ImapDisposition::kRetrieve;
  };
  hooks.message_begins = [&](const std::string& key, uint32_t) {
    begun.push_back(key);
    return true;
  };
  hooks.message_line = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  hooks.before_expunge = [&](const std::vector<std::string>& keys) {
    // Agreeing here lets the STORE and the expunge go out. A false would leave all messages on the
    // server and end in LOGOUT.
    deleted = keys;
    return true;
  };
  client.SetHooks(hooks);
  EXPECT_TRUE(
      client.Connect("imap://127.0.0.1", std::to_string(server.port()), "alice", kPassword));
  server.Join();
  EXPECT_EQ(announced, (std::vector<std::string>{"77:3/10", "77:5/99999", "77:7/10", "77:9/6"}));
  // Whole bodies are fetched before headers, so 9 begins before 5. The deletions are in UID order
  // again and include 3, whose lines were never asked for, and 5, of which only the header was
  // read.
  EXPECT_EQ(begun, (std::vector<std::string>{"77:9", "77:5"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"nine", "Subject: big"}));
  EXPECT_EQ(deleted, (std::vector<std::string>{"77:3", "77:5", "77:9"}));
  // A5 and A6 were the two fetches, one for the body and one for the header. UID 7, which is kept,
  // must be missing from both sets.
  EXPECT_NE(server.Transcript().find("A7 UID STORE 3,5,9 +FLAGS.SILENT (\\Deleted)\r\n"
                                     "A8 UID EXPUNGE 3,5,9\r\n"),
            std::string::npos)
      << server.Transcript();
  EXPECT_TRUE(log.Texts().empty());
}

TEST(ImapClientTest, IdleEndsOnExistsAndIsRenewed) {
  // The login answer offers IDLE, and the empty search keeps fetch and delete commands out of the
  // transcripts.
  const std::map<std::string, std::string> base = {
      {"LOGIN \"alice\" \"s3cret-pw\"", "$T OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] ok\r\n"},
      {"SELECT \"INBOX\"", kSelectOk},
      {"UID SEARCH ALL", "* SEARCH\r\n$T OK\r\n"}};
  {
    SCOPED_TRACE("EXISTS");
    auto replies = base;
    // SELECT gave a count of 2, so 3 is new mail and ends the wait.
    replies["IDLE"] = "* 3 EXISTS\r\n";
    // Two cycles are needed: with one, the hook would end the conversation in LOGOUT before the
    // IDLE was sent.
    Outcome o = Converse({kGreeting, replies}, 2);
    EXPECT_EQ(o.sent, Login() +
                          "A2 SELECT \"INBOX\"\r\nA3 UID SEARCH ALL\r\nA4 IDLE\r\nDONE\r\n"
                          "A5 UID SEARCH ALL\r\nA6 LOGOUT\r\n");
  }
  {
    SCOPED_TRACE("renewal of a quiet IDLE");
    auto replies = base;
    replies["IDLE"] = "<quiet>";
    // The wait for a response is 30 s: the DONE, 300 ms into the silence, is the renewal.
    ImapClient client(30000);
    // Set before Connect, so that it applies to the first IDLE.
    client.SetIdleRefresh(300);
    auto start = std::chrono::steady_clock::now();
    Outcome o = Converse({kGreeting, replies}, 2, &client);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(o.connected) << "renewed, not timed out";
    EXPECT_EQ(o.sent, Login() +
                          "A2 SELECT \"INBOX\"\r\nA3 UID SEARCH ALL\r\nA4 IDLE\r\nDONE\r\n"
                          "A5 UID SEARCH ALL\r\nA6 LOGOUT\r\n");
    // The limit is 20 ms below the refresh of 300 ms, which leaves room for timer rounding while
    // still ruling out a DONE sent at once.
    EXPECT_GE(took, std::chrono::milliseconds(280));
  }
  {
    SCOPED_TRACE("a drop in IDLE");
    auto replies = base;
    replies["IDLE"] = "<close>";
    ImapClient client(2000);
    // Five cycles are allowed, so the end comes from the server's close and not from the hook. A
    // close in IDLE is a normal end: Connect is true and no LOGOUT was sent.
    Outcome o = Converse({kGreeting, replies}, 5, &client);
    EXPECT_TRUE(o.connected);
    EXPECT_FALSE(client.LoggedOut());
    EXPECT_EQ(client.CurrentState(), ImapClient::State::kDone);
  }
}

// A server that ends every IDLE with an EXISTS above the count known, and whose search then
// finds nothing new, would keep the client at DONE, SEARCH and IDLE for ever: after
// kImapMaxEmptyWakeups such wake-ups the next one ends the conversation, without LOGOUT.
TEST(ImapClientTest, EndlessWakeUpsWithoutNewMailAreCut) {
  // The count never rises above 3, yet each EXISTS is news again, because the empty search before
  // it has lowered the count the client knows.
  const std::map<std::string, std::string> replies = {
      {"LOGIN \"alice\" \"s3cret-pw\"", "$T OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] ok\r\n"},
      {"SELECT \"INBOX\"", kSelectOk},
      {"UID SEARCH ALL", "* SEARCH\r\n$T OK\r\n"},
      {"IDLE", "* 3 EXISTS\r\n"}};
  ImapClient client(2000);
  // A thousand cycles are far more than the bound allows, so the hook cannot be what ends the
  // conversation.
  Outcome o = Converse({kGreeting, replies}, 1000, &client);
  std::string want = Login() + "A2 SELECT \"INBOX\"\r\nA3 UID SEARCH ALL\r\n";
  // Each wake-up costs two tags: the first uses A4 and A5, the last, number 21, uses A44 and A45.
  // Twenty are put up with, and the search after the next one ends the conversation.
  for (int wakeup = 1; wakeup <= kImapMaxEmptyWakeups + 1; ++wakeup) {
    want += "A" + std::to_string(2 + 2 * wakeup) + " IDLE\r\nDONE\r\nA" +
            std::to_string(3 + 2 * wakeup) + " UID SEARCH ALL\r\n";
  }
  EXPECT_FALSE(o.connected);
  EXPECT_EQ(o.sent, want);
  EXPECT_EQ(o.reports, std::vector<std::string>{"Error: server <127.0.0.1> announced new mail for "
                                                "mailbox <alice> 21 times in a row with none to "
                                                "be found; the conversation was ended."});
  EXPECT_FALSE(client.LoggedOut());
}

// Left to its owner (SetParkInIdle), an IDLE does not hold the caller: Connect returns with the
// connection open on IdleFd(). ResumeIdle goes on where it stopped: with what the server sent
// (an EXISTS: DONE and the next cycle) or, for the renewal, with DONE first, and back into IDLE;
// DropIdle closes the connection.
TEST(ImapClientTest, AnIdleLeftToItsOwnerGoesOnWhereItStopped) {
  const std::map<std::string, std::string> base = {
      {"LOGIN \"alice\" \"s3cret-pw\"", "$T OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] ok\r\n"},
      {"SELECT \"INBOX\"", kSelectOk},
      {"UID SEARCH ALL", "* SEARCH\r\n$T OK\r\n"}};
  const std::string before_idle =
      Login() + "A2 SELECT \"INBOX\"\r\nA3 UID SEARCH ALL\r\nA4 IDLE\r\n";
  struct Case {
    const char* why;
    std::string in_idle;  // what the server says in the IDLE
    bool renew;
    bool in_idle_after;  // ResumeIdle came back in IDLE
    std::string sent_after;
  };
  const std::vector<Case> cases = {
      {.why = "an EXISTS",
       .in_idle = "* 3 EXISTS\r\n",
       .renew = false,
       .in_idle_after = false,
       .sent_after = "DONE\r\nA5 UID SEARCH ALL\r\nA6 LOGOUT\r\n"},
      {.why = "the renewal",
       .in_idle = "<quiet>",
       .renew = true,
       .in_idle_after = true,
       .sent_after = "DONE\r\nA5 UID SEARCH ALL\r\nA6 IDLE\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto replies = base;
    replies["IDLE"] = c.in_idle;
    ScriptedServer server(ImapScript({kGreeting, replies}));
    ImapClient client(2000);
    client.SetParkInIdle(true);
    // The first call comes before the IDLE in which Connect returns. With 2 the cycle after the
    // EXISTS is the last and ends in LOGOUT; with 3 the cycle after the renewal may go on into
    // another IDLE.
    int cycles = c.renew ? 3 : 2;
    ImapHooks hooks;
    hooks.after_cycle = [&] { return --cycles > 0; };
    client.SetHooks(hooks);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        client.Connect("imap://127.0.0.1", std::to_string(server.port()), "alice", kPassword));
    ASSERT_TRUE(client.InIdle()) << "returned in the IDLE, before any event of it";
    ASSERT_GE(client.IdleFd(), 0);
    EXPECT_GT(client.IdleRenewAt(), start);
    // ResumeIdle(false) is meant for a readable descriptor, so the test waits for the EXISTS
    // first. In the renewal case the server is silent and a poll would only time out.
    if (!c.renew) {
      pollfd descriptor{client.IdleFd(), POLLIN, 0};
      ASSERT_EQ(poll(&descriptor, 1, 2000), 1) << "the EXISTS shows on the descriptor";
    }
    EXPECT_TRUE(client.ResumeIdle(c.renew));
    EXPECT_EQ(client.InIdle(), c.in_idle_after);
    // After the renewal this closes the connection, which ends the script's wait for DONE and lets
    // Join return. After the LOGOUT no IDLE is left to close.
    client.DropIdle();
    EXPECT_FALSE(client.InIdle());
    server.Join();
    EXPECT_EQ(server.Transcript(), before_idle + c.sent_after);
  }
}

// Connect blocks in IDLE on this thread while a second thread raises the stop.
TEST(ImapClientTest, TheStopEndsAnIdleAtOnce) {
  ScriptedServer server(
      ImapScript({kGreeting,
                  {{"LOGIN \"alice\" \"s3cret-pw\"", "$T OK [CAPABILITY IMAP4rev1 IDLE] ok\r\n"},
                   {"SELECT \"INBOX\"", kSelectOk},
                   {"UID SEARCH ALL", "* SEARCH\r\n$T OK\r\n"},
                   {"IDLE", "<quiet>"}}}));
  ImapClient client(20000);
  StopSignal stop;
  client.SetStopSignal(&stop);
  std::thread raiser([&] {
    // Gives the conversation time to reach IDLE; the state check below fails if the stop came
    // sooner.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.Raise();
  });
  EXPECT_FALSE(
      client.Connect("imap://127.0.0.1", std::to_string(server.port()), "alice", kPassword));
  raiser.join();
  // The wait for a response is 20 s and the renewal 29 min away: only the stop ends it.
  EXPECT_EQ(client.LastError(), kErrorStopped);
  // The state stays where the stop struck: no DONE and no LOGOUT is sent on the way out.
  EXPECT_EQ(client.CurrentState(), ImapClient::State::kIdling);
  server.Join();
}

// Responses without end, or without news, in SELECT and in IDLE: each is cut with a report once
// it outgrows its bound, and nothing more is sent (no DONE, no LOGOUT). With the default size
// limit (64 MiB) only the bound on the text outside literals (1 MiB) can cut the first two.
TEST(ImapClientTest, EndlessResponsesAreCut) {
  const std::string too_long =
      "Error: over-long reply for mailbox <alice> from server <127.0.0.1>; the conversation was "
      "ended.";
  const std::string flood =
      "Error: endless responses that announce nothing new for mailbox <alice> from server "
      "<127.0.0.1>; the conversation was ended.";
  // Each repeat adds about 60,000 bytes of text and one literal byte. The eighteenth takes the
  // text past 1 MiB, while the literals come to a few bytes.
  const std::string lines =
      "<endless>* 1 FETCH (X {1}\r\nx|" + std::string(60000, 'p') + " {1}\r\nx";
  // Here the text is short and the literals count. The bound is 1024 bytes plus 1 MiB, or
  // 1,049,600; seventeen literals of 60,000 stay below it and the eighteenth goes over.
  const std::string literals = "<endless>* 1 FETCH (X {60000}\r\n" + std::string(60000, 'l') +
                               "| Y {60000}\r\n" + std::string(60000, 'l');
  struct Case {
    const char* why;
    std::string command;  // the command whose answer never ends
    std::string reply;
    uint64_t size_limit;
    std::string report;
    std::string last_sent;
  };
  // Cases in IDLE end at A6 because the search finds UID 3, so a size listing (A4) and a body
  // fetch (A5) come first. Both get a bare OK without data, so nothing is deleted and the known
  // count stays 1, which is why "* 1 EXISTS" announces nothing.
  const std::vector<Case> cases = {
      {.why = "1-byte literals with 60 KB lines between them, in SELECT",
       .command = "SELECT \"INBOX\"",
       .reply = lines,
       .size_limit = 0,
       .report = too_long,
       .last_sent = "A2 SELECT \"INBOX\"\r\n"},
      {.why = "1-byte literals with 60 KB lines between them, in IDLE",
       .command = "IDLE",
       .reply = lines,
       .size_limit = 0,
       .report = too_long,
       .last_sent = "A6 IDLE\r\n"},
      {.why = "60 KB literals with short lines between them, in IDLE",
       .command = "IDLE",
       .reply = literals,
       .size_limit = 1024,
       .report = too_long,
       .last_sent = "A6 IDLE\r\n"},
      {.why = "the EXISTS of the count known, again and again, in IDLE",
       .command = "IDLE",
       .reply = "<endless>|* 1 EXISTS\r\n",
       .size_limit = 1024,
       .report = flood,
       .last_sent = "A6 IDLE\r\n"},
      {.why = "unasked FETCH data, in SELECT",
       .command = "SELECT \"INBOX\"",
       .reply = "<endless>|* 1 FETCH (FLAGS (\\Seen))\r\n",
       .size_limit = 1024,
       .report = flood,
       .last_sent = "A2 SELECT \"INBOX\"\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::map<std::string, std::string> replies = {
        {"LOGIN \"alice\" \"s3cret-pw\"", "$T OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] ok\r\n"},
        {"SELECT \"INBOX\"", kSelectOk},
        {"UID SEARCH ALL", "* SEARCH 3\r\n$T OK\r\n"}};
    replies[c.command] = c.reply;
    ImapClient client(5000);
    // A limit of 0 stands for the default of 64 MiB, not for no mail at all.
    client.SetSizeLimit(c.size_limit);
    Outcome o = Converse({kGreeting, replies}, 5, &client);
    // A conversation cut for the size of its responses still returns true, unlike one cut for
    // empty wake-ups; the report is what tells it from a normal end.
    EXPECT_TRUE(o.connected);
    EXPECT_EQ(o.reports, std::vector<std::string>{c.report});
    EXPECT_TRUE(o.sent.ends_with(c.last_sent)) << o.sent;
    EXPECT_TRUE(o.messages.empty());
  }
}

// The answer to UID SEARCH is one line with every UID of the folder: 20,000 of them make about
// 110 KB, more than a reply line may hold, and are read whole. Each cycle takes a batch of
// 5,000, the later ones without searching again.
TEST(ImapClientTest, ASearchAnswerLongerThanAReplyLineIsRead) {
  std::string search = "* SEARCH";
  for (int uid = 1; uid <= 20000; ++uid) search += " " + std::to_string(uid);
  // The line has 108,902 characters. Should the limit on reply lines ever grow beyond that, this
  // stops the test from passing without testing anything.
  ASSERT_GT(search.size(), kMaxReplyLineBytes);
  const std::string head = Login() + "A2 SELECT \"INBOX\"\r\nA3 UID SEARCH ALL\r\n";
  std::string batches_sent;
  // Consecutive UIDs make each set one range, from 1:5000 to 15001:20000. Two commands a batch use
  // the tags A4 to A11, which leaves A12 for LOGOUT. The fetches bring no data, so no STORE
  // appears between them.
  for (int batch = 0, tag = 4; batch < 4; ++batch) {
    const std::string set =
        std::to_string(batch * 5000 + 1) + ":" + std::to_string(batch * 5000 + 5000);
    batches_sent += "A" + std::to_string(tag++) + " UID FETCH " + set + " (RFC822.SIZE)\r\n";
    batches_sent += "A" + std::to_string(tag++) + " UID FETCH " + set + " (BODY.PEEK[])\r\n";
  }
  struct Case {
    const char* why;
    std::string answer;
    std::string sent;
    size_t listed;
    std::vector<std::string> reports;
  };
  // In the second case the 70,000-character OK line comes before the search answer. The longer
  // allowance belongs to the SEARCH line alone, so the conversation is cut there and no key is
  // listed.
  const std::vector<Case> cases = {
      {.why = "20,000 UIDs",
       .answer = search + "\r\n$T OK\r\n",
       .sent = head + batches_sent + "A12 LOGOUT\r\n",
       .listed = 20000,
       .reports = {}},
      {.why = "any other line as long is not",
       .answer = "* OK " + std::string(70000, 'x') + "\r\n" + search + "\r\n$T OK\r\n",
       .sent = head,
       .listed = 0,
       .reports = {"Error: over-long reply for mailbox <alice> from server <127.0.0.1>; the "
                   "conversation was ended."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CapturingLogSink log;
    ScriptedServer server(ImapScript({kGreeting,
                                      {{"LOGIN \"alice\" \"s3cret-pw\"", kLoginOk},
                                       {"SELECT \"INBOX\"", kSelectOk},
                                       {"UID SEARCH ALL", c.answer}}}));
    ImapClient client(5000);
    std::vector<size_t> batches;
    std::string first, last;
    ImapHooks hooks;
    // Counts calls of the listing hook, not cycles: all 20,000 keys are listed in the first cycle,
    // split into calls of at most 5,000.
    hooks.listing = [&](const std::vector<std::string>& keys) {
      batches.push_back(keys.size());
      // An empty folder is listed with one call without keys, for which front() and back() would
      // be undefined.
      if (keys.empty()) return;
      if (first.empty()) first = keys.front();
      last = keys.back();
    };
    int cycles = 0;
    // Says no after the fourth cycle, by which time all four batches of 5,000 have been taken.
    hooks.after_cycle = [&] { return ++cycles < 4; };
    client.SetHooks(hooks);
    EXPECT_TRUE(
        client.Connect("imap://127.0.0.1", std::to_string(server.port()), "alice", kPassword));
    server.Join();
    EXPECT_EQ(server.Transcript(), c.sent);
    EXPECT_EQ(log.Texts(), c.reports);
    size_t listed = 0;
    for (size_t batch : batches) {
      EXPECT_LE(batch, kImapMaxBatch);
      listed += batch;
    }
    // The sum together with the first and last key shows that the listing covers the whole folder,
    // however it was divided into calls.
    EXPECT_EQ(listed, c.listed);
    if (c.listed > 0) {
      EXPECT_EQ(first, "77:1");
      EXPECT_EQ(last, "77:20000");
    }
  }
}

}  // namespace
}  // namespace envoy
