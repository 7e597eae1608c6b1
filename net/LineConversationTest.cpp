// The reply reader of the line-conversation layer, through a small client that records what it
// is handed: each framing, fed whole and one byte at a time.
#include "net/LineConversation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/testing/ScriptedServer.h"

namespace envoy {
namespace {

using testing::ScriptedConnection;
using testing::ScriptedServer;

// Sends "GO\r\n" once connected, expects one reply of `framing`, records it and ends. In the
// custom framing a line "* {n}" announces a literal of n bytes and a line "A1 OK" ends the
// reply, as a tagged IMAP reply would.
class Recorder : public LineConversation {
 public:
  // The two ports are mere fallbacks, as RunWith names the server's port. This framing_ is the
  // recorder's own, separate from the private one in the base, and applies to the reply to GO.
  explicit Recorder(Framing framing)
      : LineConversation({"rec", "rec+starttls", 1, 2}, 2000), framing_(framing) {}
  // The greeting is read as a single line whatever framing is under test.
  bool RunWith(int port) { return Run("127.0.0.1", std::to_string(port), Framing::kSingleLine); }
  std::vector<std::string> seen;

 protected:
  // A leading '+' or '2' is ok, so "+hello" and "250 three" pass while "55" and "-ERR no" are
  // errors. The custom case never comes here for "A1 OK", whose class is given to CompleteReply
  // directly.
  ReplyClass Classify(std::string_view line) const override {
    return !line.empty() && (line[0] == '+' || line[0] == '2') ? ReplyClass::kOk
                                                               : ReplyClass::kError;
  }
  void OnReply(ReplyClass reply_class, const std::string& status_line) override {
    // Indexed by the enumerator's value, so the order must match ReplyClass.
    const char* names[] = {"ok", "error", "closed"};
    seen.push_back(std::string(names[static_cast<int>(reply_class)]) + " [" + status_line + "]");
    // The first reply is the greeting and triggers the command; the second is the one under test
    // and ends the run.
    if (!greeted_) {
      greeted_ = true;
      CollectContinuationLines(true);
      SendCommand("GO\r\n", framing_);
      return;
    }
    // Adds entries for kSmtpReply only, since no other framing fills ReplyLines().
    for (const std::string& line : ReplyLines()) seen.push_back("collected [" + line + "]");
    EndConversation();
  }
  void OnReplyLine(std::string_view line) override {
    seen.push_back("line [" + std::string(line) + "]");
  }
  void OnCustomLine(std::string_view line) override {
    seen.push_back("custom [" + std::string(line) + "]");
    // For "* {7}" the substring is "7}", and stoull stops at the brace and gives 7.
    if (line.starts_with("* {")) ReadLiteral(std::stoull(std::string(line.substr(3))));
    if (line == "A1 OK") CompleteReply(ReplyClass::kOk, std::string(line));
  }
  void OnLiteralBytes(std::string_view bytes) override {
    // One entry serves all pieces of a literal, so the record is the same whether seven bytes come
    // in one call or in seven. The entry gets no closing bracket, as its end is not announced.
    if (seen.empty() || !seen.back().starts_with("literal [")) seen.push_back("literal [");
    seen.back().append(bytes);  // pieces of one literal join up
  }
  void OnLineTooLong() override { seen.push_back("too long"); }

 private:
  Framing framing_;
  bool greeted_ = false;
};

TEST(LineConversationTest, FramingsCompleteRepliesWholeAndByteByByte) {
  using F = LineConversation::Framing;
  // In the custom case the seven literal bytes are x, CR, LF, a dot, CR, LF and y, so "* tail"
  // begins right after them as a fresh line. In the dot-terminated case "..a" gives ".a", and the
  // empty line is content.
  const struct {
    const char* why;
    F framing;
    std::string reply;
    std::vector<std::string> seen;  // after the greeting
  } cases[] = {
      {"single line; only CR LF ends a line", F::kSingleLine, "+OK a\rb\nc\r\n",
       {"ok [+OK a\rb\nc]"}},
      {"SMTP reply: continuation lines kept when collected, judged by the final line",
       F::kSmtpReply, "250-one\r\n250-two\r\n250 three\r\n",
       {"ok [250 three]", "collected [250-one]", "collected [250-two]", "collected [250 three]"}},
      {"SMTP reply: a short line is final", F::kSmtpReply, "55\r\n",
       {"error [55]", "collected [55]"}},
      {"dot-terminated: lines unstuffed, the end line completes", F::kDotTerminated,
       "+OK list\r\n..a\r\n.b\r\n\r\n.\r\n",
       {"line [.a]", "line [b]", "line []", "ok [+OK list]"}},
      {"dot-terminated: an error completes at the status line", F::kDotTerminated,
       "-ERR no\r\n", {"error [-ERR no]"}},
      {"custom: a literal with CR LF inside is taken raw", F::kCustom,
       "* {7}\r\nx\r\n.\r\ny* tail\r\nA1 OK\r\n",
       {"custom [* {7}]", "literal [x\r\n.\r\ny", "custom [* tail]", "custom [A1 OK]",
        "ok [A1 OK]"}},
  };
  // Both passes expect the same record: a result must not depend on where reads cut the text, even
  // between a CR and its LF.
  for (bool bytewise : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (bytewise ? ", one byte per read" : ""));
      ScriptedServer server([&](ScriptedConnection& s) {
        s.Send("+hello\r\n");
        s.ReadUntil();
        if (bytewise) {
          s.Trickle(c.reply, 0);
        } else {
          s.Send(c.reply);
        }
        s.ReadToClose();
      });
      // A new recorder for each case, because greeted_ and seen are not reset by Run.
      Recorder recorder(c.framing);
      EXPECT_TRUE(recorder.RunWith(server.port()));
      std::vector<std::string> want = {"ok [+hello]"};
      want.insert(want.end(), c.seen.begin(), c.seen.end());
      EXPECT_EQ(recorder.seen, want);
    }
  }
}

TEST(LineConversationTest, LineOverTheLimitEndsTheConversation) {
  ScriptedServer server([](ScriptedConnection& s) {
    s.Send("+hello\r\n");
    s.ReadUntil();
    // One character over the limit of 99 set below. The CR LF is not part of the measured length.
    s.Send(std::string(100, 'x') + "\r\n");
    s.ReadToClose();
  });
  Recorder recorder(LineConversation::Framing::kSingleLine);
  recorder.SetLineLimit(99);
  // Still true, because a line over the limit is an ending the client was told of, not a
  // connection failure.
  EXPECT_TRUE(recorder.RunWith(server.port()));
  // No "closed" entry follows "too long": ending_ is set by then, and OnClose passes nothing on.
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"ok [+hello]", "too long"}));
}

}  // namespace
}  // namespace envoy
