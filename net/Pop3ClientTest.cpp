/*
 * Runs the POP3 client against a scripted server on the local machine and checks what a whole
 * conversation leaves behind. In most tests a table of replies becomes a server script, Connect
 * carries the conversation to its end, and Join then waits for the script, so that the transcript
 * is complete before it is compared byte by byte. The same run is also judged by the messages
 * kept, the texts logged and, where hooks are set, the order in which they were called. Some tests
 * keep one client over several conversations to see what it must forget and what it must remember.
 * A short table test of port parsing closes the set.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "net/HostLookup.h"
#include "net/NetErrors.h"
#include "net/Pop3Client.h"
#include "net/ReportText.h"
#include "net/testing/CapturingLogSink.h"
#include "net/testing/ScriptedServer.h"

namespace envoy {
namespace {

using testing::CapturingLogSink;
using testing::ScriptedConnection;
using testing::ScriptedServer;

// No expected report contains this text, so finding it in the log can only mean that the client
// wrote the password there.
const char kPassword[] = "s3cret-pw";

// A POP3 server that answers each command from a table ("+OK" when the table has no entry)
// and ends the conversation after QUIT. With `bytewise`, every reply goes out one byte at a
// time, so that lines are split across reads everywhere. A reply with "<pause>" in it stops
// there for 700 ms before it goes on.
ScriptedServer::Script Pop3Script(std::string greeting, std::map<std::string, std::string> replies,
                                  bool bytewise = false) {
  // Captures by copy, because the script runs after Pop3Script has returned and its parameters are
  // gone. The lambdas inside may capture by reference, since they are used only while the script
  // runs.
  return [=](ScriptedConnection& c) {
    auto send = [&](const std::string& text) {
      if (bytewise) {
        c.Trickle(text, 0);
      } else {
        c.Send(text);
      }
    };
    auto reply = [&](const std::string& text) {
      // Only the first marker is honoured. "+OK\r\n<pause>1 uid-one\r\n" goes out as "+OK\r\n",
      // then the wait, then the rest from 7 characters further on.
      const std::string kPause = "<pause>";
      const size_t pause = text.find(kPause);
      if (pause == std::string::npos) return send(text);
      send(text.substr(0, pause));
      c.Pause(700);
      send(text.substr(pause + kPause.size()));
    };
    reply(greeting);
    for (;;) {
      std::string line = c.ReadUntil("\r\n");
      // A result shorter than the line end cannot hold a whole command, so the script stops. This
      // is also how it ends when the client closes without QUIT.
      if (line.size() < 2) return;
      line.resize(line.size() - 2);
      auto it = replies.find(line);
      const std::string kClose = "<close>";
      // Tested before the plain lookup, so that the marker itself is never sent: "half a
      // li<close>" sends "half a li" and the script returns without reading another command.
      if (it != replies.end() && it->second.ends_with(kClose)) {
        reply(it->second.substr(0, it->second.size() - kClose.size()));
        return;
      }
      // Answers nothing at all. The 600 ms must stay longer than the timeout of the client under
      // test, or the client would see the end of the connection instead of silence.
      if (it != replies.end() && it->second == "<silence>") {
        c.Pause(600);
        return;
      }
      // The default reply lets a case list only the answers it is about. An entry that is present
      // but empty is not the default: it sends no bytes.
      reply(it != replies.end() ? it->second : "+OK\r\n");
      if (line == "QUIT") return;
    }
  };
}

const char kMessage1[] = "+OK 30 octets\r\nSubject: one\r\n\r\nbody one\r\n.\r\n";
const char kMessage2[] =
    "+OK\r\nSubject: two\r\n\r\n..\r\n..leading dot\r\n.x\r\n\r\nlast\r\n.\r\n";
// The smallest message here: one empty line and then the end mark. It must come out as one empty
// line, not as a message without lines.
const char kMessage3[] = "+OK\r\n\r\n.\r\n";

const MessageLines kLines1 = {"Subject: one", "", "body one"};
const MessageLines kLines2 = {"Subject: two", "", ".", ".leading dot", "x", "", "last"};
const MessageLines kLines3 = {""};

// One row of the table: what the server says, and what the client must have sent, kept and logged
// by the end.
struct Conversation {
  const char* why;
  std::string greeting;
  std::map<std::string, std::string> replies;
  std::string sent;  // every byte the client sent
  RetrievedMessages messages;
  // Compared as a whole list, so an additional report fails the case just as a missing one does.
  std::vector<std::string> reports;
};

// A refusal by the server is a finished conversation, not a failed one: Connect returns true in
// each case here, and the refusal shows only in the report and in the commands that are left out.
TEST(Pop3ClientTest, ConversationsAsTheServerAnswers) {
  const std::string login = std::string("USER alice\r\nPASS ") + kPassword + "\r\n";
  // After a refusal the client goes straight to QUIT, so a rejected DELE 1 means that message 2 is
  // not fetched, while message 1, already read, is kept. A close in the middle of message 2 drops
  // the half message and sends neither DELE 2 nor QUIT, and nothing is logged.
  const std::vector<Conversation> cases = {
      {"no waiting message",
       "+OK ready\r\n",
       {{"STAT", "+OK 0 0\r\n"}},
       login + "STAT\r\nQUIT\r\n",
       {},
       {}},
      {"STAT reply without a number counts as zero",
       "+OK ready\r\n",
       {{"STAT", "+OK\r\n"}},
       login + "STAT\r\nQUIT\r\n",
       {},
       {}},
      {"three messages, dot-stuffed lines",
       "+OK ready\r\n",
       {{"STAT", "+OK 3 99\r\n"},
        {"RETR 1", kMessage1},
        {"RETR 2", kMessage2},
        {"RETR 3", kMessage3}},
       login + "STAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nRETR 3\r\nDELE 3\r\nQUIT\r\n",
       {kLines1, kLines2, kLines3},
       {}},
      {"greeting rejected",
       "-ERR busy\r\n",
       {},
       "QUIT\r\n",
       {},
       {"Error: bad connection greeting from server <127.0.0.1>."}},
      {"empty greeting line is a rejection",
       "\r\n",
       {},
       "QUIT\r\n",
       {},
       {"Error: bad connection greeting from server <127.0.0.1>."}},
      {"mailbox rejected",
       "+OK\r\n",
       {{"USER alice", "-ERR no such user\r\n"}},
       "USER alice\r\nQUIT\r\n",
       {},
       {"Error: invalid mailbox name <alice> at server <127.0.0.1>."}},
      {"password rejected",
       "+OK\r\n",
       {{std::string("PASS ") + kPassword, "-ERR [AUTH] Authentication failed.\r\n"}},
       login + "QUIT\r\n",
       {},
       {"Error: password rejected for mailbox <alice> at server <127.0.0.1>."}},
      {"STAT rejected",
       "+OK\r\n",
       {{"STAT", "-ERR [SYS/TEMP] no\r\n"}},
       login + "STAT\r\nQUIT\r\n",
       {},
       {"Error: STAT command failed for mailbox <alice> at server <127.0.0.1>."}},
      {"RETR 2 rejected keeps message 1",
       "+OK\r\n",
       {{"STAT", "+OK 2 60\r\n"}, {"RETR 1", kMessage1}, {"RETR 2", "-ERR gone\r\n"}},
       login + "STAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nQUIT\r\n",
       {kLines1},
       {"Error: RETR command for msg 2 failed for mailbox <alice> at server <127.0.0.1>."}},
      {"DELE 1 rejected",
       "+OK\r\n",
       {{"STAT", "+OK 2 60\r\n"}, {"RETR 1", kMessage1}, {"DELE 1", "-ERR locked\r\n"}},
       login + "STAT\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n",
       {kLines1},
       {"Error: DELE command for msg 1 failed for mailbox <alice> at server <127.0.0.1>."}},
      {"close in the middle of message 2",
       "+OK\r\n",
       {{"STAT", "+OK 2 60\r\n"},
        {"RETR 1", kMessage1},
        {"RETR 2", "+OK\r\nSubject: two\r\n\r\nhalf a li<close>"}},
       login + "STAT\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\n",
       {kLines1},
       {}},
  };
  // The second round splits replies inside words, line ends and the final dot. The results must be
  // the same, so the client cannot rely on a read ending where a line ends.
  for (bool bytewise : {false, true}) {
    for (const Conversation& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (bytewise ? ", one byte per read" : ""));
      // The server comes first because its port number is needed for Connect.
      ScriptedServer server(Pop3Script(c.greeting, c.replies, bytewise));
      CapturingLogSink log;
      Pop3Client client(kPop3DefaultPort, 2000);
      EXPECT_TRUE(client.Connect("127.0.0.1", std::to_string(server.port()), "alice", kPassword));
      server.Join();
      EXPECT_EQ(server.Transcript(), c.sent);
      EXPECT_EQ(client.Messages(), c.messages);
      EXPECT_EQ(log.Texts(), c.reports);
      // Checked separately from the expected texts, so the rule still holds for a report that
      // someone later adds to the table.
      for (const std::string& text : log.Texts()) {
        EXPECT_EQ(text.find(kPassword), std::string::npos);
      }
      // The connection must be closed on the client's side too, whether the conversation ended
      // with QUIT or the server broke it off.
      EXPECT_FALSE(client.IsConnected());
    }
  }
}

// Separates a refusal of the name or the password from other trouble. "[IN-USE]" after PASS says
// that the mailbox is busy, so it must not be taken for a wrong password, and a refused STAT comes
// after the sign-in has succeeded.
TEST(Pop3ClientTest, ARefusedSignInSaysWhyAndAServerLimitIsNoRefusal) {
  struct Case {
    const char* why;
    std::map<std::string, std::string> replies;
    // Null when no refusal may be reported.
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {.why = "signed in", .replies = {{"STAT", "+OK 0 0\r\n"}}, .refusal = nullptr},
      {.why = "USER refused",
       .replies = {{"USER alice", "-ERR no such user\r\n"}},
       .refusal = kSignInMailboxRejected},
      {.why = "PASS refused",
       .replies = {{"PASS pw", "-ERR [AUTH] Authentication failed.\r\n"}},
       .refusal = kSignInPasswordRejected},
      {.why = "PASS met the server's limit: a busy server, not a wrong password",
       .replies = {{"PASS pw", "-ERR [IN-USE] locked\r\n"}},
       .refusal = nullptr},
      {.why = "STAT refused after the sign-in",
       .replies = {{"STAT", "-ERR no\r\n"}},
       .refusal = nullptr},
  };
  // Shared by the cases on purpose: the limit case follows the refused password, so it passes only
  // if Connect clears the earlier refusal.
  Pop3Client client(kPop3DefaultPort, 2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server(Pop3Script("+OK\r\n", c.replies));
    CapturingLogSink log;
    EXPECT_TRUE(client.Connect("127.0.0.1", std::to_string(server.port()), "alice", "pw"));
    server.Join();
    if (c.refusal == nullptr) {
      EXPECT_EQ(client.SignInRefusal(), nullptr);
    } else {
      // Compares the characters, not the pointers.
      EXPECT_STREQ(client.SignInRefusal(), c.refusal);
    }
  }
}

// Unlike a close by the server, silence makes Connect return false. Message 1 was complete before
// that and must not be lost with the failure.
TEST(Pop3ClientTest, SilenceAfterRetrFailsAfterOneTimeoutAndKeepsMessageOne) {
  ScriptedServer server(Pop3Script(
      "+OK\r\n", {{"STAT", "+OK 2 60\r\n"}, {"RETR 1", kMessage1}, {"RETR 2", "<silence>"}}));
  // 200 ms is a third of the server's 600 ms of silence, so the client gives up while the
  // connection is still open.
  Pop3Client client(kPop3DefaultPort, 200);
  EXPECT_FALSE(client.Connect("127.0.0.1", std::to_string(server.port()), "alice", kPassword));
  EXPECT_EQ(client.LastError(), kErrorWaitTimeout);
  EXPECT_EQ(client.Messages(), RetrievedMessages{kLines1});
  // The state is left where the wait failed, which tells a caller which reply was missing.
  EXPECT_EQ(client.CurrentState(), Pop3Client::State::kAwaitRetrReply);
}

// The first conversation leaves one message in the client, the second finds an empty mailbox.
// Anything still in Messages() after that would be left over from the first.
TEST(Pop3ClientTest, NextConnectStartsAfresh) {
  Pop3Client client(kPop3DefaultPort, 2000);
  {
    ScriptedServer server(Pop3Script("+OK\r\n", {{"STAT", "+OK 1 1\r\n"}, {"RETR 1", kMessage1}}));
    ASSERT_TRUE(client.Connect("127.0.0.1", std::to_string(server.port()), "alice", "pw"));
    // An ASSERT, since without a message from the first conversation the final check would prove
    // nothing.
    ASSERT_EQ(client.Messages().size(), 1u);
  }
  ScriptedServer server(Pop3Script("+OK\r\n", {{"STAT", "+OK 0 0\r\n"}}));
  ASSERT_TRUE(client.Connect("127.0.0.1", std::to_string(server.port()), "alice", "pw"));
  EXPECT_TRUE(client.Messages().empty());
}

// A false answer from message_retrieved has two effects: no DELE is sent, and the message does not
// appear in Messages(). A false answer from before_quit leaves out QUIT only. In POP3 the server
// removes messages marked by DELE after QUIT, so withholding it leaves them in the mailbox.
TEST(Pop3ClientTest, HooksKeepMessagesOnTheServerAndWithholdQuit) {
  const std::string login = "USER alice\r\nPASS pw\r\nSTAT\r\n";
  const std::map<std::string, std::string> replies = {{"STAT", "+OK 3 90\r\n"},
                                                      {"RETR 1", kMessage1},
                                                      {"RETR 2", kMessage2},
                                                      {"RETR 3", kMessage3}};
  const struct {
    const char* why;
    std::vector<int32_t> keep;  // messages the hook keeps on the server
    // What before_quit returns.
    bool send_quit;
    std::string sent_after_login;
    RetrievedMessages messages;
  } cases[] = {
      {"message 2 kept",
       {2},
       true,
       "RETR 1\r\nDELE 1\r\nRETR 2\r\nRETR 3\r\nDELE 3\r\nQUIT\r\n",
       {kLines1, kLines3}},
      {"the last message kept",
       {3},
       true,
       "RETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nRETR 3\r\nQUIT\r\n",
       {kLines1, kLines2}},
      {"every message kept", {1, 2, 3}, true, "RETR 1\r\nRETR 2\r\nRETR 3\r\nQUIT\r\n", {}},
      {"QUIT withheld",
       {},
       false,
       "RETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nRETR 3\r\nDELE 3\r\n",
       {kLines1, kLines2, kLines3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server(Pop3Script("+OK\r\n", replies));
    Pop3Client client(kPop3DefaultPort, 2000);
    std::vector<int32_t> seen;
    int quit_asked = 0;
    MessageLines lines;
    Pop3Hooks hooks;
    hooks.message_retrieved = [&](int32_t number) {
      seen.push_back(number);
      // True lets the client delete the message. With keep = {2}, message 1 is not found and gives
      // true, while message 2 is found and gives false.
      return std::find(c.keep.begin(), c.keep.end(), number) == c.keep.end();
    };
    hooks.before_quit = [&] {
      ++quit_asked;
      return c.send_quit;
    };
    // Set before Connect, because the whole conversation runs inside that call.
    client.SetHooks(hooks);
    EXPECT_TRUE(client.Connect("127.0.0.1", std::to_string(server.port()), "alice", "pw"));
    server.Join();
    EXPECT_EQ(server.Transcript(), login + c.sent_after_login);
    EXPECT_EQ(client.Messages(), c.messages);
    // The hook is asked about each message, also after it has kept an earlier one.
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3}));
    // Asked once, whether or not QUIT is then sent.
    EXPECT_EQ(quit_asked, 1);
    // Without QUIT the client must still close. The script is waiting for another command at that
    // point and ends only when the connection does.
    EXPECT_FALSE(client.IsConnected());
  }
}

// What the hooks saw in one conversation, as text, in order.
struct HookLog {
  std::vector<std::string> events;
  // Builds hooks that write to this object. They hold `this`, so the HookLog must stay in place
  // for as long as a client may call them. `decide` supplies the disposition of each announced
  // message; a null `line_ok` accepts each line.
  Pop3Hooks Hooks(std::function<Pop3Disposition(int32_t, const std::string&, uint64_t)> decide,
                  std::function<bool(std::string_view)> line_ok = nullptr) {
    Pop3Hooks hooks;
    // The ids become one event, for example "listing 1=uid-one 2=uid-two".
    hooks.listing = [this](const std::vector<std::pair<int32_t, std::string>>& ids) {
      std::string text = "listing";
      for (const auto& [number, uid] : ids) text += " " + std::to_string(number) + "=" + uid;
      events.push_back(text);
    };
    hooks.message_announced = [this, decide](int32_t number, const std::string& uid,
                                             uint64_t size) {
      // Recorded before the decision, so messages that are kept or refused appear as well. Without
      // UIDL and LIST the text is "announce 1 <> 0".
      events.push_back("announce " + std::to_string(number) + " <" + uid + "> " +
                       std::to_string(size));
      return decide(number, uid, size);
    };
    hooks.message_line = [this, line_ok](std::string_view line) {
      events.push_back("line " + std::string(line));
      // False abandons the message: the client reads on to its end but hands over no more of its
      // lines, and neither retrieves nor deletes it as far as the other hooks can see.
      return line_ok ? line_ok(line) : true;
    };
    hooks.message_retrieved = [this](int32_t number) {
      events.push_back("retrieved " + std::to_string(number));
      // Always agrees to the deletion, so in these tests only the disposition, `line_ok` and the
      // server decide whether DELE is sent.
      return true;
    };
    hooks.message_deleted = [this](int32_t number, bool deleted) {
      // "no" stands for a DELE that the server refused.
      events.push_back("deleted " + std::to_string(number) + (deleted ? " yes" : " no"));
    };
    hooks.before_quit = [this] {
      events.push_back("quit?");
      return true;
    };
    return hooks;
  }
};

const char kUidl[] = "+OK\r\n1 uid-one\r\n2 uid-two\r\n3 uid-three\r\n.\r\n";
// Also used in a case where STAT announces two messages. The entry for message 3 is then surplus,
// and no message 3 may be announced.
const char kList[] = "+OK 3 messages\r\n1 30\r\n2 5000\r\n3 12\r\n.\r\n";

// With message_line set, mail passes through the hooks line by line and is not collected by the
// client. The order of events matters as much as their content: each message is announced, read
// and deleted before the next one is announced.
TEST(Pop3ClientTest, StreamingHooksWithUidlListAndTop) {
  const std::string login = "USER alice\r\nPASS pw\r\nSTAT\r\n";
  // Decides by message number alone. map::at throws for a number that is not in the table, so an
  // announcement the case does not expect cannot pass unnoticed.
  auto by_table = [](std::map<int32_t, Pop3Disposition> table) {
    return [table](int32_t number, const std::string&, uint64_t) { return table.at(number); };
  };
  const struct {
    const char* why;
    std::map<std::string, std::string> replies;
    // The disposition picks the commands: kRetrieve sends RETR and then DELE, kDeleteOnly sends
    // DELE alone, kTooLarge sends TOP with 0 body lines and then DELE, and kKeep sends nothing.
    // The lines of a TOP answer go through the same line hook as those of a full message.
    std::function<Pop3Disposition(int32_t, const std::string&, uint64_t)> decide;
    std::function<bool(std::string_view)> line_ok;
    std::string sent_after_login;
    std::vector<std::string> events;
    std::vector<std::string> reports;
  } cases[] = {
      {"spooled one is deleted only, a large one by its head, a new one retrieved",
       {{"STAT", "+OK 3 5042\r\n"},
        {"UIDL", kUidl},
        {"LIST", kList},
        {"TOP 2 0", "+OK\r\nSubject: big\r\nFrom: <a@b>\r\n.\r\n"},
        {"RETR 3", "+OK\r\n..dot\r\n.\r\n"}},
       by_table({{1, Pop3Disposition::kDeleteOnly},
                 {2, Pop3Disposition::kTooLarge},
                 {3, Pop3Disposition::kRetrieve}}),
       nullptr,
       "UIDL\r\nLIST\r\nDELE 1\r\nTOP 2 0\r\nDELE 2\r\nRETR 3\r\nDELE 3\r\nQUIT\r\n",
       {"listing 1=uid-one 2=uid-two 3=uid-three", "announce 1 <uid-one> 30", "deleted 1 yes",
        "announce 2 <uid-two> 5000", "line Subject: big", "line From: <a@b>", "retrieved 2",
        "deleted 2 yes", "announce 3 <uid-three> 12", "line .dot", "retrieved 3",
        "deleted 3 yes", "quit?"},
       {}},
      {"no UIDL, no LIST: ids empty, sizes unknown; a kept message gets no command",
       {{"STAT", "+OK 2 40\r\n"}, {"UIDL", "-ERR no\r\n"}, {"LIST", "-ERR no\r\n"},
        {"RETR 2", "+OK\r\nb\r\n.\r\n"}},
       by_table({{1, Pop3Disposition::kKeep}, {2, Pop3Disposition::kRetrieve}}),
       nullptr,
       "UIDL\r\nLIST\r\nRETR 2\r\nDELE 2\r\nQUIT\r\n",
       {"announce 1 <> 0", "announce 2 <> 0", "line b", "retrieved 2", "deleted 2 yes", "quit?"},
       {}},
      {"an abandoned message is read to its end and not deleted",
       {{"STAT", "+OK 2 40\r\n"}, {"UIDL", "+OK\r\n1 uid-one\r\n2 uid-two\r\n.\r\n"},
        {"LIST", kList},
        {"RETR 1", "+OK\r\nbad\r\nrest\r\n.\r\n"}, {"RETR 2", "+OK\r\ngood\r\n.\r\n"}},
       by_table({{1, Pop3Disposition::kRetrieve}, {2, Pop3Disposition::kRetrieve}}),
       [](std::string_view line) { return line != "bad"; },
       "UIDL\r\nLIST\r\nRETR 1\r\nRETR 2\r\nDELE 2\r\nQUIT\r\n",
       {"listing 1=uid-one 2=uid-two", "announce 1 <uid-one> 30", "line bad",
        "announce 2 <uid-two> 5000", "line good", "retrieved 2", "deleted 2 yes", "quit?"},
       {}},
      {"a refused DELE is told to the owner and reported once",
       {{"STAT", "+OK 1 3\r\n"}, {"UIDL", "+OK\r\n1 u1\r\n.\r\n"}, {"LIST", "+OK\r\n1 3\r\n.\r\n"},
        {"DELE 1", "-ERR locked\r\n"}},
       by_table({{1, Pop3Disposition::kDeleteOnly}}),
       nullptr,
       "UIDL\r\nLIST\r\nDELE 1\r\nQUIT\r\n",
       {"listing 1=u1", "announce 1 <u1> 3", "deleted 1 no", "quit?"},
       {"Error: DELE command for msg 1 failed for mailbox <alice> at server <127.0.0.1>."}},
      {"TOP refused: the large ones stay, reported, and the small one behind them is fetched",
       {{"STAT", "+OK 3 11012\r\n"},
        {"UIDL", kUidl},
        {"LIST", "+OK\r\n1 5000\r\n2 6000\r\n3 12\r\n.\r\n"},
        {"TOP 1 0", "-ERR no TOP\r\n"},
        {"RETR 3", "+OK\r\nsmall\r\n.\r\n"}},
       by_table({{1, Pop3Disposition::kTooLarge},
                 {2, Pop3Disposition::kTooLarge},
                 {3, Pop3Disposition::kRetrieve}}),
       nullptr,
       // One TOP only: the server has none for the rest of the conversation.
       "UIDL\r\nLIST\r\nTOP 1 0\r\nRETR 3\r\nDELE 3\r\nQUIT\r\n",
       {"listing 1=uid-one 2=uid-two 3=uid-three", "announce 1 <uid-one> 5000",
        "announce 2 <uid-two> 6000", "announce 3 <uid-three> 12", "line small", "retrieved 3",
        "deleted 3 yes", "quit?"},
       {"Error: msg 1 (5000 octets) is over the size limit for mailbox <alice> at server "
        "<127.0.0.1>, and the server refused TOP, so its sender cannot be answered; it stays on "
        "the server.",
        "Error: msg 2 (6000 octets) is over the size limit for mailbox <alice> at server "
        "<127.0.0.1>, and the server refused TOP, so its sender cannot be answered; it stays on "
        "the server."}},
  };
  // Repeated byte by byte, because listings and TOP answers are also read up to a lone dot and can
  // be split anywhere.
  for (bool bytewise : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (bytewise ? ", one byte per read" : ""));
      ScriptedServer server(Pop3Script("+OK\r\n", c.replies, bytewise));
      CapturingLogSink log;
      Pop3Client client(kPop3DefaultPort, 2000);
      // Lies between the small sizes in the lists (12 and 30) and the large ones (5000 and 6000).
      client.SetSizeLimit(1000);
      HookLog seen;
      client.SetHooks(seen.Hooks(c.decide, c.line_ok));
      EXPECT_TRUE(client.Connect("127.0.0.1", std::to_string(server.port()), "alice", "pw"));
      server.Join();
      EXPECT_EQ(server.Transcript(), login + c.sent_after_login);
      EXPECT_EQ(seen.events, c.events);
      EXPECT_EQ(log.Texts(), c.reports);
      // The lines went to the hook, so the client must hold no copy of the mail.
      EXPECT_TRUE(client.Messages().empty());
    }
  }
}

// UIDL answers that are no listing to rely on: the conversation goes on without ids, as for a
// server without UIDL, and says why; a listing that is only slow, and long ids, are taken.
TEST(Pop3ClientTest, UidlAnswersThatAreNoListing) {
  const std::string login = "USER alice\r\nPASS pw\r\nSTAT\r\n";
  // What follows once the ids are given up: sizes are still asked for, and both messages are
  // fetched and deleted as usual.
  const std::string without_ids = "LIST\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nQUIT\r\n";
  // There is no "listing" event and the ids are empty, but the sizes 30 and 40 from LIST are still
  // passed on. A partly good listing must not leak through: none of its ids may show up here.
  const std::vector<std::string> fetched_without_ids = {
      "announce 1 <> 30", "line a", "retrieved 1", "deleted 1 yes",
      "announce 2 <> 40", "line b", "retrieved 2", "deleted 2 yes", "quit?"};
  auto unusable = [](const std::string& why) {
    return "Error: unusable UIDL answer for mailbox <alice> from server <127.0.0.1>: " + why +
           "; the mail is fetched without unique ids.";
  };
  // Below the cap of 65536 bytes, yet far longer than ordinary ids, so it must arrive uncut.
  const std::string long_id(60000, 'i');
  const struct {
    const char* why;
    // Two cases turn on NOOP. After a one-line "+OK" its answer arrives where a listing line was
    // due, which proves that no listing follows. When the listing is only slow, the server answers
    // NOOP after the final dot, and the client must read that answer before the one to LIST, or
    // later replies would be matched to the wrong commands.
    std::string uidl;  // the answer to UIDL
    std::string sent_after_login;
    std::vector<std::string> events;
    std::vector<std::string> reports;
  } cases[] = {
      {"a one-line +OK: NOOP finds out after a short quiet time",
       "+OK 2 messages\r\n", "UIDL\r\nNOOP\r\n" + without_ids, fetched_without_ids,
       {unusable("a one-line answer where a listing was due")}},
      {"a listing that is only slow is taken, and NOOP's answer read after it",
       "+OK\r\n<pause>1 uid-one\r\n2 uid-two\r\n.\r\n", "UIDL\r\nNOOP\r\nLIST\r\n"
       "RETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nQUIT\r\n",
       {"listing 1=uid-one 2=uid-two", "announce 1 <uid-one> 30", "line a", "retrieved 1",
        "deleted 1 yes", "announce 2 <uid-two> 40", "line b", "retrieved 2", "deleted 2 yes",
        "quit?"},
       {}},
      {"a line without a number", "+OK\r\n1 uid-one\r\nuid-two\r\n.\r\n",
       "UIDL\r\n" + without_ids, fetched_without_ids,
       {unusable("line 2 is not a message number and an id")}},
      {"a line without an id; the lines after it are read and dropped",
       "+OK\r\n1\r\n2 uid-two\r\n.\r\n", "UIDL\r\n" + without_ids, fetched_without_ids,
       {unusable("line 1 is not a message number and an id")}},
      {"a number out of range", "+OK\r\n1 uid-one\r\n3 uid-three\r\n.\r\n",
       "UIDL\r\n" + without_ids, fetched_without_ids,
       {unusable("line 2 names msg 3, but 2 are waiting")}},
      {"message number 0", "+OK\r\n0 uid-zero\r\n1 uid-one\r\n2 uid-two\r\n.\r\n",
       "UIDL\r\n" + without_ids, fetched_without_ids,
       {unusable("line 1 names msg 0, but 2 are waiting")}},
      {"a number listed twice", "+OK\r\n1 uid-one\r\n1 uid-two\r\n.\r\n",
       "UIDL\r\n" + without_ids, fetched_without_ids,
       {unusable("line 2 names msg 1 a second time")}},
      {"a waiting message left out", "+OK\r\n2 uid-two\r\n.\r\n", "UIDL\r\n" + without_ids,
       fetched_without_ids, {unusable("it lists 1 of the 2 waiting messages")}},
      {"an empty listing", "+OK\r\n.\r\n", "UIDL\r\n" + without_ids, fetched_without_ids,
       {unusable("it lists 0 of the 2 waiting messages")}},
      {"an id over the cap", "+OK\r\n1 " + std::string(kPop3MaxUidBytes + 1, 'i') +
       "\r\n2 uid-two\r\n.\r\n", "UIDL\r\n" + without_ids, fetched_without_ids,
       {unusable("line 1 holds an id of 65537 bytes, more than 65536")}},
      {"an id of 60,000 bytes is handed over whole",
       "+OK\r\n1 " + long_id + "\r\n2 uid-two extra\r\n.\r\n",
       "UIDL\r\nLIST\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nDELE 2\r\nQUIT\r\n",
       {"listing 1=" + long_id + " 2=uid-two", "announce 1 <" + long_id + "> 30", "line a",
        "retrieved 1", "deleted 1 yes", "announce 2 <uid-two> 40", "line b", "retrieved 2",
        "deleted 2 yes", "quit?"},
       {}},
  };
  for (bool bytewise : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (bytewise ? ", one byte per read" : ""));
      // Only the UIDL answer differs between cases. NOOP is not in the table and so gets the
      // default "+OK".
      ScriptedServer server(Pop3Script("+OK\r\n",
                                       {{"STAT", "+OK 2 70\r\n"},
                                        {"UIDL", c.uidl},
                                        {"LIST", "+OK\r\n1 30\r\n2 40\r\n.\r\n"},
                                        {"RETR 1", "+OK\r\na\r\n.\r\n"},
                                        {"RETR 2", "+OK\r\nb\r\n.\r\n"}},
                                       bytewise));
      CapturingLogSink log;
      Pop3Client client(kPop3DefaultPort, 2000);
      client.SetSizeLimit(1000);
      HookLog seen;
      client.SetHooks(seen.Hooks(
          [](int32_t, const std::string&, uint64_t) { return Pop3Disposition::kRetrieve; }));
      EXPECT_TRUE(client.Connect("127.0.0.1", std::to_string(server.port()), "alice", "pw"));
      server.Join();
      EXPECT_EQ(server.Transcript(), login + c.sent_after_login);
      EXPECT_EQ(seen.events, c.events);
      EXPECT_EQ(log.Texts(), c.reports);
      // Must be put back after UIDL, or a slow answer later in the conversation would fail too
      // early.
      EXPECT_EQ(client.Timeout(), 2000u);  // the short quiet time is over
    }
  }
}

// A large message that the server will not give the header of stays on the server; one client
// reports it in the first conversation that meets it, not again while the server keeps it (a
// conversation cut short forgets none of it). Without ids, messages are told apart by size, and
// counted.
TEST(Pop3ClientTest, OversizedWithoutTopIsReportedOncePerMessage) {
  const std::string small_retr = "+OK\r\nsmall\r\n.\r\n";
  const struct {
    // The order of the rows matters, because each one builds on what the client learned in those
    // before it.
    const char* why;
    std::string uidl;  // "" : UIDL refused
    std::vector<uint64_t> sizes;  // over 1000: too large; others are retrieved
    std::string retr2;            // the answer to RETR 2, when message 2 is small
    std::string sent_after_list;
    std::vector<int32_t> reported;  // numbers of the messages reported
  } conversations[] = {
      {"two new large messages", "+OK\r\n1 A\r\n2 B\r\n.\r\n", {5000, 6000}, "",
       "TOP 1 0\r\nQUIT\r\n", {1, 2}},
      {"cut short before B is announced", "+OK\r\n1 A\r\n2 S\r\n3 B\r\n.\r\n", {5000, 10, 6000},
       "+OK\r\nsma<close>", "TOP 1 0\r\nRETR 2\r\n", {}},
      {"B is still known", "+OK\r\n1 A\r\n2 S\r\n3 B\r\n.\r\n", {5000, 10, 6000}, small_retr,
       "TOP 1 0\r\nRETR 2\r\nDELE 2\r\nQUIT\r\n", {}},
      {"the same two again", "+OK\r\n1 A\r\n2 B\r\n.\r\n", {5000, 6000}, "",
       "TOP 1 0\r\nQUIT\r\n", {}},
      {"A gone, a new C of A's size", "+OK\r\n1 B\r\n2 C\r\n.\r\n", {6000, 5000}, "",
       "TOP 1 0\r\nQUIT\r\n", {2}},
      {"no ids: two of one size", "", {5000, 5000}, "", "TOP 1 0\r\nQUIT\r\n", {1, 2}},
      {"no ids: the same two", "", {5000, 5000}, "", "TOP 1 0\r\nQUIT\r\n", {}},
      {"no ids: a third of that size", "", {5000, 5000, 5000}, "", "TOP 1 0\r\nQUIT\r\n", {3}},
  };
  // One client for all conversations, since the memory under test lives in it. A new client would
  // report each large message again.
  Pop3Client client(kPop3DefaultPort, 2000);
  client.SetSizeLimit(1000);
  HookLog seen;
  // Goes by the size alone: exactly 1000 would still be retrieved.
  client.SetHooks(seen.Hooks([](int32_t, const std::string&, uint64_t size) {
    return size > 1000 ? Pop3Disposition::kTooLarge : Pop3Disposition::kRetrieve;
  }));
  for (const auto& c : conversations) {
    SCOPED_TRACE(c.why);
    std::string list = "+OK\r\n";
    // Message numbers start at 1, so sizes {5000, 10} become the lines "1 5000" and "2 10".
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      list += std::to_string(i + 1) + " " + std::to_string(c.sizes[i]) + "\r\n";
    }
    // The total of 9 in the STAT answer does not fit the sizes, and the results do not depend on
    // it: decisions and reports use the sizes from LIST.
    ScriptedServer server(Pop3Script(
        "+OK\r\n", {{"STAT", "+OK " + std::to_string(c.sizes.size()) + " 9\r\n"},
                    {"UIDL", c.uidl.empty() ? "-ERR no\r\n" : c.uidl},
                    {"LIST", list + ".\r\n"},
                    {"TOP 1 0", "-ERR no\r\n"},
                    {"RETR 2", c.retr2}}));
    CapturingLogSink log;
    EXPECT_TRUE(client.Connect("127.0.0.1", std::to_string(server.port()), "alice", "pw"));
    server.Join();
    EXPECT_EQ(server.Transcript(),
              "USER alice\r\nPASS pw\r\nSTAT\r\nUIDL\r\nLIST\r\n" + c.sent_after_list);
    std::vector<std::string> expected;
    for (int32_t number : c.reported) {
      // Built from the client's own message format, so this test checks which messages are
      // reported and with which size, not the wording. Number 2 takes its size from sizes[1].
      expected.push_back(FormatText(kPop3OversizedKept, number,
                                    static_cast<unsigned long long>(c.sizes[number - 1]),
                                    "alice", "127.0.0.1"));
    }
    EXPECT_EQ(log.Texts(), expected);
  }
}

// A RETR answer that never ends its line, or never ends at all: the conversation ends at the
// limit, without DELE or QUIT, with a report.
TEST(Pop3ClientTest, OverLongLineOrMessageEndsTheConversationWithoutQuit) {
  const struct {
    const char* why;
    std::string chunk;  // sent again and again after the RETR status line
    const char* report;
  } cases[] = {
      {"one endless line", std::string(8192, 'x'),
       "Error: msg 1 holds a line longer than the size limit for mailbox <alice> at server "
       "<127.0.0.1>; the conversation was ended."},
      {"endless short lines", "x\r\n",
       "Error: msg 1 grew beyond the size limit for mailbox <alice> at server <127.0.0.1>; the "
       "conversation was ended."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Needs its own script, because a table reply has an end and this answer must not.
    ScriptedServer server([&](ScriptedConnection& s) {
      s.Send("+OK\r\n");
      // Replies to USER, PASS, STAT, UIDL and LIST, in that order, whatever the client really
      // sent. The transcript check at the end shows that the commands were the right ones.
      for (const char* reply : {"+OK\r\n", "+OK\r\n", "+OK 1 10\r\n", "+OK\r\n1 u\r\n.\r\n",
                                "+OK\r\n1 10\r\n.\r\n"}) {
        s.ReadUntil();
        s.Send(reply);
      }
      s.ReadUntil();  // RETR 1
      s.Send("+OK\r\n");
      // Many chunks go into one send, so that the limit is reached quickly: 8 chunks of 8192 bytes
      // make exactly 65536.
      std::string burst;
      while (burst.size() < 65536) burst += c.chunk;
      // Runs until sending fails, which happens once the client has closed. A client that never
      // gave up would keep this loop, and the test, running.
      while (s.Send(burst)) {
      }
      // Takes in whatever the client still sent before closing, so a stray DELE or QUIT would show
      // in the transcript.
      s.ReadToClose();
    });
    CapturingLogSink log;
    Pop3Client client(kPop3DefaultPort, 2000);
    // One burst of 65536 bytes of the endless line stays under this limit and the second, at
    // 131072, passes it.
    client.SetSizeLimit(100000);
    HookLog seen;
    client.SetHooks(seen.Hooks([](int32_t, const std::string&, uint64_t) {
      return Pop3Disposition::kRetrieve;
    }, [](std::string_view) { return true; }));
    // Short lines add one event each, in the tens of thousands. Reserving the space up front
    // avoids moving the list again and again.
    seen.events.reserve(1 << 16);
    EXPECT_TRUE(client.Connect("127.0.0.1", std::to_string(server.port()), "alice", "pw"));
    server.Join();
    // Stopping after RETR 1 without DELE leaves the message on the server.
    EXPECT_EQ(server.Transcript(), "USER alice\r\nPASS pw\r\nSTAT\r\nUIDL\r\nLIST\r\nRETR 1\r\n");
    EXPECT_EQ(log.Texts(), std::vector<std::string>{c.report});
    // before_quit is not even asked, since after breaking off in the middle of an answer there is
    // no QUIT to decide on.
    EXPECT_EQ(std::count(seen.events.begin(), seen.events.end(), "quit?"), 0);
  }
}

// Both failures happen before a conversation starts, and the same client must be able to try again
// after the first.
TEST(Pop3ClientTest, UnresolvableHostAndRefusedConnection) {
  Pop3Client client(kPop3DefaultPort, 1000);
  // The "invalid" top-level domain is reserved and never assigned, so the lookup cannot succeed.
  EXPECT_FALSE(client.Connect("no-such-host.invalid", "110", "alice", "pw"));
  EXPECT_EQ(client.LastError(), kErrorAddressNotAvailable);
  EXPECT_FALSE(client.Connect("127.0.0.1", std::to_string(testing::UnusedPort()), "alice", "pw"));
  // Only asks for some error, because no particular code is fixed here for a refused connection.
  EXPECT_NE(client.LastError(), 0);
}

// Leading space, a plus sign and trailing text are tolerated, so " +995x" gives 995. Zero,
// negative numbers and text without digits give the default. 65535 is the highest port accepted;
// 70000 falls back to 110, and so does 99999999999, which does not fit in 32 bits and must not
// wrap round to a valid port.
TEST(PortFromTextTest, DefaultUnlessAPositivePortNumber) {
  const struct {
    const char* text;
    int port;
  } cases[] = {{"", 110},    {"0", 110},     {"-5", 110},      {"995", 995},        {" +995x", 995},
               {"abc", 110}, {"70000", 110}, {"65535", 65535}, {"99999999999", 110}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PortFromText(c.text, 110), c.port);
  }
}

}  // namespace
}  // namespace envoy
