/*
 * Checks composed replies byte for byte, without a network and at a fixed moment. A context and an
 * encoded body go through the composer into RecordingSender, whose stored calls the tests then
 * compare with text built by Header or written out in full. The Message-Id depends on the clock,
 * the context and the counter, so the expected digests hold only for the exact sample values and
 * the stated counter. Separate tests cover header folding on its own and the date text, the latter
 * with fixed offsets and with the system's time zones.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mime/ReplyComposer.h"

namespace envoy {
namespace {

// 2026-07-15 10:30:05 UTC, a Wednesday.
constexpr int64_t kMoment = 1784111405;

// Keeps a copy of the arguments of each send and answers with result, which a test sets to false
// before sending to play a failed delivery.
class RecordingSender : public MailSender {
 public:
  struct Call {
    std::string host, port_text, sender, recipient, client_name, message;
  };
  bool SendMail(const std::string& host, const std::string& port_text, const std::string& sender,
                const std::string& recipient, const std::string& client_name,
                const std::string& message) override {
    // The order must match the members of Call: all six are strings, so a swapped pair would still
    // compile.
    calls.push_back({host, port_text, sender, recipient, client_name, message});
    return result;
  }
  MailOutcome LastOutcome() const override {
    return result ? MailOutcome::kDelivered : MailOutcome::kConnectFailed;
  }
  std::vector<Call> calls;
  bool result = true;
};

ReplyContext SampleContext() {
  ReplyContext c;
  c.replyAddress = "client@example.org";
  c.SmtpClientAddress = "gateway@example.net";
  c.requestMessageId = "req-1@client.example.org";
  c.replyContentType = "TEXT/XML";
  c.replyCharset = "utf-8";
  c.transferEncoding = "QUOTED-PRINTABLE";
  c.requestSubject = "Quote request";
  c.MailboxName = "soap";
  c.PopServerHost = "pop.example.org";
  c.SmtpClientHostName = "gw.example.net";
  c.SmtpServerHost = "smtp.example.net";
  c.SmtpServerPort = "2525";
  return c;
}

// The digest for counter value 1: it covers the octets 2D 61 57 6A (kMoment, lowest first),
// "soap", "pop.example.org" and 01 00 00 00. A change to kMoment or to those names in
// SampleContext needs a new digest; the host name after '@' is not hashed.
constexpr char kFirstId[] = "123F96680E63EC48C5518669ED37C7C7@gw.example.net";

// Builds the expected header block up to and including the empty line, so a body can be appended
// directly. The date is fixed text for kMoment at +0200, and values are neither folded nor cleared
// of CR and LF, so it suits short, plain values only.
std::string Header(const ReplyContext& c, const std::string& encoding, const std::string& id) {
  return "To: <" + c.replyAddress + ">\r\nFrom: <" + c.SmtpClientAddress +
         ">\r\nDate: Wed, 15 Jul 2026 12:30:05  +0200\r\nMessage-Id: <" + id +
         ">\r\nIn-Reply-To: <" + c.requestMessageId +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: " + c.replyContentType +
         "; charset=" + c.replyCharset + "\r\nContent-Transfer-Encoding: " + encoding +
         "\r\nSubject: " + c.requestSubject + "\r\nAuto-Submitted: auto-replied\r\n\r\n";
}

// GoogleTest makes a new fixture for each test, so the counter starts at 0 and the first reply
// carries kFirstId. The composer keeps pointers to sender and clock; they are declared before it
// and so are built earlier and destroyed later.
class ReplyComposerTest : public testing::Test {
 protected:
  RecordingSender sender;
  FixedClock clock{kMoment, 2 * 3600};
  ReplyComposer composer{&sender, &clock};
  uint32_t counter = 0;
};

TEST_F(ReplyComposerTest, QuotedPrintableReplyByteForByte) {
  const ReplyContext c = SampleContext();
  std::string body;
  EncodeReplyBody(c.transferEncoding, "<r>caf\xe9</r>\n", &body);
  ASSERT_TRUE(composer.ComposeAndSend(c, body, &counter));
  ASSERT_EQ(sender.calls.size(), 1u);
  // Refers into the vector, so it holds only until the next send, which may move the stored calls.
  const RecordingSender::Call& call = sender.calls[0];
  EXPECT_EQ(call.message, Header(c, "QUOTED-PRINTABLE", kFirstId) + "<r>caf=E9</r>\r\n");
  EXPECT_EQ(call.host, "smtp.example.net");
  EXPECT_EQ(call.port_text, "2525");
  EXPECT_EQ(call.sender, "gateway@example.net");
  EXPECT_EQ(call.recipient, "client@example.org");
  EXPECT_EQ(call.client_name, "gw.example.net");
  EXPECT_EQ(counter, 1u);
}

TEST_F(ReplyComposerTest, Base64ReplyByteForByte) {
  ReplyContext c = SampleContext();
  c.transferEncoding = "BASE64";
  std::string body;
  // 60 octets are 57 for one full line of 76 characters and 3 more, which give the single group
  // "eHh4" on a second line without a closing CR LF.
  EncodeReplyBody(c.transferEncoding, std::string(60, 'x'), &body);
  std::string repeated;  // 57 octets "xxx..." give one full line of 19 groups "eHh4"
  for (int i = 0; i < 19; ++i) repeated += "eHh4";
  ASSERT_TRUE(composer.ComposeAndSend(c, body, &counter));
  ASSERT_EQ(sender.calls.size(), 1u);
  EXPECT_EQ(sender.calls[0].message, Header(c, "BASE64", kFirstId) + repeated + "\r\neHh4");
}

TEST_F(ReplyComposerTest, ErrorReplyWithEmptyValues) {
  ReplyContext c = SampleContext();
  c.requestMessageId.clear();
  c.requestSubject.clear();
  c.transferEncoding.clear();  // the body was never decoded: quoted-printable
  std::string text;
  MakeErrorBody("ERROR: REQUEST IS NOT A MIME MESSAGE", &text, &c.replyContentType,
                &c.replyCharset);
  EXPECT_EQ(text,
            "The SOAP request message you sent was not successfully processed.\r\n\r\n"
            "ERROR: REQUEST IS NOT A MIME MESSAGE");
  std::string body;
  // The text comes through this encoding unchanged: it has no '=' and no high octets, and its
  // longest line, 65 characters, stays below the 70 at which a soft break is written.
  EncodeReplyBody(c.transferEncoding, text, &body);
  ASSERT_TRUE(composer.ComposeAndSend(c, body, &counter));
  EXPECT_EQ(sender.calls.at(0).message,
            "To: <client@example.org>\r\n"
            "From: <gateway@example.net>\r\n"
            "Date: Wed, 15 Jul 2026 12:30:05  +0200\r\n"
            "Message-Id: <" +
                std::string(kFirstId) +
                ">\r\n"
                "In-Reply-To: <>\r\n"
                "MIME-Version: 1.0\r\n"
                "Content-Type: text/plain; charset=US-ASCII\r\n"
                "Content-Transfer-Encoding: QUOTED-PRINTABLE\r\n"
                "Subject: \r\n"
                "Auto-Submitted: auto-replied\r\n"
                "\r\n"
                "The SOAP request message you sent was not successfully processed.\r\n\r\n"
                "ERROR: REQUEST IS NOT A MIME MESSAGE");

  ReplyContext empty;
  empty.replyContentType = "TEXT/XML";
  ASSERT_TRUE(composer.ComposeAndSend(empty, "", &counter));
  const std::string& second = sender.calls.at(1).message;
  EXPECT_NE(second.find("\r\nContent-Type: TEXT/XML; charset=\r\n"), std::string::npos);
  EXPECT_NE(second.find("\r\nMessage-Id: <"), std::string::npos);
  EXPECT_TRUE(second.starts_with("To: <>\r\nFrom: <>\r\n"));
  EXPECT_TRUE(second.ends_with("\r\nSubject: \r\nAuto-Submitted: auto-replied\r\n\r\n"));
}

// The counter rises even when the send fails, because the Message-Id is made before SendMail is
// called; another attempt would carry a new one.
TEST_F(ReplyComposerTest, FailedSendIsReported) {
  sender.result = false;
  EXPECT_FALSE(composer.ComposeAndSend(SampleContext(), "x", &counter));
  EXPECT_EQ(counter, 1u);
}

TEST_F(ReplyComposerTest, RequestValuesNeverStartALine) {
  ReplyContext c = SampleContext();
  // Each CR or LF becomes one blank of its own, so CR LF shows up below as two blanks, the lone LF
  // as one, and the final CR as a blank at the end of the Subject.
  c.requestSubject = "hi\r\nBcc: victim@example.org\nX: y\r";
  c.requestMessageId = "id\r\nX-Injected: 1";
  ASSERT_TRUE(composer.ComposeAndSend(c, "body", &counter));
  const std::string& m = sender.calls.at(0).message;
  EXPECT_NE(m.find("\r\nSubject: hi  Bcc: victim@example.org X: y \r\n"
                   "Auto-Submitted: auto-replied\r\n\r\nbody"),
            std::string::npos);
  EXPECT_NE(m.find("\r\nIn-Reply-To: <id  X-Injected: 1>\r\n"), std::string::npos);
  // Only the 10 header lines and the empty line end in CR LF; no bare CR or LF anywhere.
  size_t crlf = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] == '\r' || m[i] == '\n') {
      ASSERT_TRUE(m[i] == '\r' && i + 1 < m.size() && m[i + 1] == '\n') << i;
      ++crlf;
      // Steps over the LF of the pair, which would otherwise be taken for a bare one.
      ++i;
    }
  }
  EXPECT_EQ(crlf, 11u);
}

TEST_F(ReplyComposerTest, MessageIdHashesTheRaisedCounter) {
  const ReplyContext c = SampleContext();
  EXPECT_EQ(composer.MakeMessageId(c, &counter), kFirstId);
  EXPECT_EQ(counter, 1u);
  // Time and names are the same as before; only the counter, now hashed as 2, makes the digest
  // differ.
  EXPECT_EQ(composer.MakeMessageId(c, &counter), "E446F14167FBC84D89075F9CF3451DA7@gw.example.net");

  // The counter wraps to 0; with time 0 and empty names the digest covers eight zero octets.
  FixedClock epoch(0, 0);
  ReplyComposer at_epoch(&sender, &epoch);
  ReplyContext empty;
  uint32_t wrapping = 0xFFFFFFFFu;
  EXPECT_EQ(at_epoch.MakeMessageId(empty, &wrapping), "7DEA362B3FAC8E00956A4952A3D4F474@");
  EXPECT_EQ(wrapping, 0u);
}

// Splits a header line folded by AppendFoldedHeaderLine into its physical lines.
std::vector<std::string> PhysicalLines(const std::string& folded) {
  std::vector<std::string> lines;
  size_t begin = 0;
  for (size_t end; (end = folded.find("\r\n", begin)) != std::string::npos; begin = end + 2) {
    lines.push_back(folded.substr(begin, end - begin));
  }
  // The rest is added even when empty, so a CR LF wrongly left at the end would show up as an
  // empty last line and fail the checks below.
  lines.push_back(folded.substr(begin));
  return lines;
}

TEST(FoldHeaderLineTest, EveryLineWithinTheLimitAndTheValueKept) {
  const std::string word615(615, 'w');
  struct Case {
    std::string line;
    size_t cuts;      // cuts made where no blank allowed a fold
    size_t added;     // blanks the cuts added to the unfolded value
    const char* why;
  };
  const Case cases[] = {
      {"Subject: " + std::string(989, 'x'), 0, 0, "exactly 998 octets: unchanged"},
      {"Subject: " + word615 + " " + word615, 0, 0, "two long words fold at the blank between"},
      {"Subject: " + word615 + "\t" + word615, 0, 0, "a tab is a blank too"},
      {"Subject: " + std::string(5000, 'a') + " b", 5, 5, "no blank within reach: cut"},
      {"Subject: " + std::string(2000, 'z'), 2, 2, "the blank after the name, then cuts"},
  };
  // With 2000 z's the first fold is at the blank after "Subject:", leaving 2001 octets. The first
  // cut takes 998 of them, the blank and 997 z's; the second takes 997, since its line already
  // starts with an added blank; the last 6 fit. That makes two cuts and two added blanks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string folded;
    EXPECT_EQ(AppendFoldedHeaderLine(c.line, &folded), c.cuts);
    const std::vector<std::string> lines = PhysicalLines(folded);
    std::string unfolded;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_LE(lines[i].size(), kMaxHeaderLineLength) << "line " << i;
      if (i > 0) {
        ASSERT_FALSE(lines[i].empty());
        // A continuation line has to begin with a blank, or a mail reader would take it for a new
        // header field.
        EXPECT_TRUE(lines[i][0] == ' ' || lines[i][0] == '\t') << "line " << i;
      }
      EXPECT_NE(lines[i].find_first_not_of(" \t"), std::string::npos) << "line " << i;
      unfolded += lines[i];
    }
    // Unfolding removes the CR LF pairs; each cut added exactly one blank.
    EXPECT_EQ(unfolded.size(), c.line.size() + c.added);
    if (c.cuts == 0) {
      EXPECT_EQ(unfolded, c.line);
    }
  }
}

TEST(FoldHeaderLineTest, RunOfBlanksLongerThanALineIsLeftOut) {
  const std::string line = "Subject: a" + std::string(3000, ' ') + "b";
  std::string folded;
  // The line folds after "Subject: a", which leaves 3000 blanks and b. Three stretches of 998
  // blanks are dropped, each counted as a cut, and the last line holds the remaining 6 blanks and
  // b.
  EXPECT_EQ(AppendFoldedHeaderLine(line, &folded), 3u);
  for (const std::string& physical : PhysicalLines(folded)) {
    EXPECT_LE(physical.size(), kMaxHeaderLineLength);
    EXPECT_NE(physical.find_first_not_of(' '), std::string::npos);
  }
  EXPECT_TRUE(folded.starts_with("Subject: a\r\n "));
  EXPECT_TRUE(folded.ends_with(" b"));
}

TEST_F(ReplyComposerTest, LongSubjectIsFoldedAndShortHeadersStayAsTheyWere) {
  ReplyContext c = SampleContext();
  c.requestSubject = std::string(615, 's') + " " + std::string(615, 't');
  // Starts at a value the call cannot leave in place unnoticed: 0 afterwards shows that
  // ComposeMessage wrote it.
  size_t cuts = 99;
  const std::string m = composer.ComposeMessage(c, "body", &counter, &cuts);
  EXPECT_EQ(cuts, 0u);
  const std::string subject = "\r\nSubject: " + std::string(615, 's') + "\r\n " +
                              std::string(615, 't') + "\r\nAuto-Submitted: auto-replied\r\n\r\n";
  EXPECT_NE(m.find(subject), std::string::npos);
  // Everything before the Subject is exactly what an unfolded composition gives.
  uint32_t other_counter = 0;
  c.requestSubject = "short";
  // The separate counter also starts at 0, so both messages get the same Message-Id and the parts
  // before the Subject can be compared.
  const std::string plain = composer.ComposeMessage(c, "body", &other_counter);
  EXPECT_EQ(m.substr(0, m.find("\r\nSubject: ")), plain.substr(0, plain.find("\r\nSubject: ")));
  EXPECT_EQ(cuts, 0u);
}

TEST(FormatDateTest, FixedZones) {
  RecordingSender sender;
  const struct {
    long offset;
    const char* expected;
  } cases[] = {
      {2 * 3600, "Wed, 15 Jul 2026 12:30:05  +0200"},
      {5 * 3600 + 1800, "Wed, 15 Jul 2026 16:00:05  +0530"},
      {-3 * 3600, "Wed, 15 Jul 2026 07:30:05  -0300"},
      {0, "Wed, 15 Jul 2026 10:30:05  +0000"},
      {-1800, "Wed, 15 Jul 2026 10:00:05  -0030"},
      {-11 * 3600, "Tue, 14 Jul 2026 23:30:05  -1100"},
  };
  // The offset -1800 gives 0 hours and -30 minutes, because C++ division rounds toward zero; the
  // sign comes from the sum, -30, and prints as -0030. Likewise 19800 gives 5 * 100 + 30, printed
  // as +0530.
  for (const auto& c : cases) {
    FixedClock clock(kMoment, c.offset);
    EXPECT_EQ(ReplyComposer(&sender, &clock).FormatDate(), c.expected);
  }
  FixedClock early(1039089787, 3600);  // 2002-12-05 12:03:07 UTC, shown at +0100
  EXPECT_EQ(ReplyComposer(&sender, &early).FormatDate(), "Thu, 05 Dec 2002 13:03:07  +0100");
}

// The real clock's zone handling, with a fixed moment: the zone comes from TZ and tzdata.
class SystemZoneAt : public Clock {
 public:
  explicit SystemZoneAt(int64_t now) : now_(now) {}
  int64_t Now() const override { return now_; }
  void LocalTime(int64_t seconds, std::tm* local, long* offset) const override {
    SystemClock().LocalTime(seconds, local, offset);
  }

 private:
  int64_t now_;
};

TEST(FormatDateTest, SystemClockFollowsTheLocalZone) {
  const struct {
    const char* zone;
    const char* expected;
  } cases[] = {
      {"Europe/Berlin", "Wed, 15 Jul 2026 12:30:05  +0200"},
      {"Asia/Kolkata", "Wed, 15 Jul 2026 16:00:05  +0530"},
      {"America/Sao_Paulo", "Wed, 15 Jul 2026 07:30:05  -0300"},
  };
  const char* saved = getenv("TZ");
  // Copied, because the text getenv points to may change once setenv is called.
  const std::string saved_zone = saved != nullptr ? saved : "";
  RecordingSender sender;
  SystemZoneAt clock(kMoment);
  for (const auto& c : cases) {
    if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + c.zone)) {
      GTEST_SKIP() << "no time zone data for " << c.zone;
    }
    setenv("TZ", c.zone, 1);
    // Makes the C library read TZ again; changing the variable alone need not affect later
    // conversions.
    tzset();
    EXPECT_EQ(ReplyComposer(&sender, &clock).FormatDate(), c.expected) << c.zone;
  }
  if (saved != nullptr) {
    setenv("TZ", saved_zone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // Checks the real clock loosely: it must be later than 400 days before kMoment. There is no
  // upper bound, so the test does not expire as time passes.
  EXPECT_GT(SystemClock().Now(), kMoment - 400 * 86400);
}

}  // namespace
}  // namespace envoy
