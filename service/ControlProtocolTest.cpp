#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/ControlProtocol.h"

namespace envoy {
namespace {

TEST(ControlProtocolTest, RequestLines) {
  const struct {
    std::string line;
    bool valid = false;
    ControlVerb verb = ControlVerb::kStatus;
    std::vector<std::string> arguments = {};
    const char* error = "";  // how the error starts
  } cases[] = {
      {.line = "envoyctl/1 status", .valid = true, .verb = ControlVerb::kStatus},
      {.line = "envoyctl/1 status json",
       .valid = true,
       .verb = ControlVerb::kStatus,
       .arguments = {"json"}},
      {.line = "envoyctl/1 queue Alice",
       .valid = true,
       .verb = ControlVerb::kQueue,
       .arguments = {"Alice"}},
      {.line = "envoyctl/1 flush", .valid = true, .verb = ControlVerb::kFlush},
      {.line = "envoyctl/1 poll a%20b%25",
       .valid = true,
       .verb = ControlVerb::kPoll,
       .arguments = {"a b%"}},
      {.line = "envoyctl/1 drop box:r3",
       .valid = true,
       .verb = ControlVerb::kDrop,
       .arguments = {"box:r3"}},
      {.line = "envoyctl/1 retry box:f1-0",
       .valid = true,
       .verb = ControlVerb::kRetry,
       .arguments = {"box:f1-0"}},
      {.line = "envoyctl/2 status", .error = "protocol version not supported"},
      {.line = "ENVOYCTL/1 status", .error = "not a control request"},
      {.line = "GET / HTTP/1.0", .error = "not a control request"},
      {.line = "", .error = "not a control request"},
      {.line = "envoyctl/1", .error = "no command"},
      {.line = "envoyctl/1 ", .error = "not a control request: an empty word"},
      {.line = "envoyctl/1  status", .error = "not a control request: an empty word"},
      {.line = "envoyctl/1 status ", .error = "not a control request: an empty word"},
      {.line = "envoyctl/1 status yaml", .error = "status takes only json"},
      {.line = "envoyctl/1 drop", .error = "wrong number of arguments for drop"},
      {.line = "envoyctl/1 drop a b", .error = "wrong number of arguments for drop"},
      {.line = "envoyctl/1 queue a b", .error = "wrong number of arguments for queue"},
      {.line = "envoyctl/1 reboot", .error = "unknown command"},
      {.line = "envoyctl/1 poll %4", .error = "a badly written argument"},
      {.line = "envoyctl/1 poll %zz", .error = "a badly written argument"},
      {.line = "envoyctl/1 poll %2a", .error = "a badly written argument"},
      {.line = "envoyctl/1 poll a\tb", .error = "a badly written argument"},
      {.line = "envoyctl/1 poll caf\xC3\xA9", .error = "a badly written argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ControlRequest request;
    std::string error;
    ASSERT_EQ(ParseControlRequest(c.line, &request, &error), c.valid) << error;
    if (!c.valid) {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
      continue;
    }
    EXPECT_EQ(request.verb, c.verb);
    EXPECT_EQ(request.arguments, c.arguments);
    // What the client writes reads back as the same request.
    const std::string written = FormatControlRequest(request);
    ASSERT_TRUE(written.ends_with("\n"));
    ControlRequest again;
    ASSERT_TRUE(ParseControlRequest(written.substr(0, written.size() - 1), &again, &error));
    EXPECT_EQ(again.verb, request.verb);
    EXPECT_EQ(again.arguments, request.arguments);
  }
}

TEST(ControlProtocolTest, TheReaderTakesBytesAsTheyComeAndHoldsABoundedLine) {
  ControlRequestReader reader;
  // The first piece stops in the middle of a word, as a stream socket may deliver it; the reader
  // must join the pieces.
  EXPECT_EQ(reader.Feed("envoyctl/1 st"), ControlRequestReader::State::kNeedMore);
  // "after" follows the LF and must not appear in line().
  EXPECT_EQ(reader.Feed("atus\nafter"), ControlRequestReader::State::kComplete);
  EXPECT_EQ(reader.line(), "envoyctl/1 status");
  EXPECT_EQ(reader.Feed("more"), ControlRequestReader::State::kComplete) << "stays complete";

  // The first two rows sit on either side of the limit: 4096 bytes and an LF are accepted, 4097
  // bytes are not. The row with a NUL gives its length, 4, since the string would otherwise end at
  // that NUL. The last row shows that a CR before the LF is refused rather than trimmed.
  const struct {
    std::string data;
    ControlRequestReader::State state;
  } cases[] = {
      {.data = std::string(kLongestRequest, 'x') + "\n",
       .state = ControlRequestReader::State::kComplete},
      {.data = std::string(kLongestRequest + 1, 'x'), .state = ControlRequestReader::State::kBad},
      {.data = std::string("a\0b\n", 4), .state = ControlRequestReader::State::kBad},
      {.data = "envoyctl/1 status\r\n", .state = ControlRequestReader::State::kBad},
  };
  for (const auto& c : cases) {
    ControlRequestReader fresh;
    EXPECT_EQ(fresh.Feed(c.data), c.state) << c.data.size();
    // Holds for refused input as well, since the reader checks the length before it stores a byte.
    EXPECT_LE(fresh.line().size(), kLongestRequest);
  }
  // A line that keeps coming is refused without being kept.
  ControlRequestReader flood;
  // The first 4096 bytes just fill the line and leave the reader waiting; the first byte of the
  // second call makes it bad and ends the loop. The bound of 1000 only keeps a faulty reader from
  // looping forever.
  for (int i = 0;
       i < 1000 && flood.Feed(std::string(4096, 'y')) == ControlRequestReader::State::kNeedMore;
       ++i) {
  }
  // A refused reader stays refused, whatever comes next.
  EXPECT_EQ(flood.Feed("z"), ControlRequestReader::State::kBad);
  EXPECT_LE(flood.line().size(), kLongestRequest);
}

TEST(ControlProtocolTest, ResponseHeads) {
  const std::string response = FormatControlResponse(1, "no such mailbox: x\n");
  // The length counts the body with its LF: "no such mailbox: x" is 18 bytes and the LF makes 19.
  EXPECT_EQ(response, "envoyctl/1 1 19\nno such mailbox: x\n");
  // The refused heads are, in order: no length, a code of two digits, a sign in the length, a
  // length of 20 digits where 19 is the most, and another version.
  const struct {
    std::string head;
    bool valid = false;
    int code = 0;
    uint64_t length = 0;
  } cases[] = {
      {.head = "envoyctl/1 0 0", .valid = true, .code = 0, .length = 0},
      {.head = "envoyctl/1 4 123", .valid = true, .code = 4, .length = 123},
      {.head = "envoyctl/1 0"},
      {.head = "envoyctl/1 10 1"},
      {.head = "envoyctl/1 0 -1"},
      {.head = "envoyctl/1 0 99999999999999999999"},
      {.head = "envoyctl/2 0 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    // Starts at -1, which no head can yield, so a parser that returned true without setting the
    // code would be caught.
    int code = -1;
    uint64_t length = 0;
    ASSERT_EQ(ParseControlResponseHead(c.head, &code, &length), c.valid);
    if (c.valid) {
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(length, c.length);
    }
  }
}

TEST(ControlProtocolTest, SpoolNameTextDecodesWhatItCan) {
  EXPECT_EQ(SpoolNameText("fresh%20box"), "fresh box");
  EXPECT_EQ(SpoolNameText("a%2fb%2F"), "a/b/");
  EXPECT_EQ(SpoolNameText("long~%zz%"), "long~%zz%");
}

// One mailbox with one queued reply and one set-aside request, enough to reach each kind of
// paragraph FormatQueue writes. Fields left at their defaults, such as `error` and `in_hand`, show
// up as no note and as 0.
MailboxReport Mailbox() {
  MailboxReport m;
  m.name = "Alice\x1b[31m";  // a name with a terminal escape in it
  m.spool_name = "alice%1B%5B31m";
  m.running = true;
  m.activity.state = SessionState::kBackingOff;
  m.activity.last_poll = 1767000000;
  m.activity.last_outcome = "no connection";
  m.listing.spooled = 2;
  ListedReply reply;
  reply.number = 7;
  reply.recipient = "bob@example.org";
  // Exactly 2 Kbytes, so rounding up in the total must not add a third.
  reply.size = 2048;
  // 10000 seconds before last_poll, which is 06:33:20 against 09:20:00; next_attempt is 3600
  // seconds after it, 10:20:00.
  reply.first_attempt = 1766990000;
  reply.next_attempt = 1767003600;
  reply.attempts = 3;
  // Read by OutcomeText as the refusal for now that the expected text shows.
  reply.outcome = 't';
  m.listing.replies.push_back(reply);
  ListedSetAside held;
  // Poll 4 and offset 0 make the "f4-0" of the expected id, as number 7 makes "r7".
  held.poll = 4;
  held.offset = 0;
  held.sender = "<carol@example.org>";
  held.message_id = "<m1@example.org>";
  held.size = 100;
  held.set_aside_at = 1766900000;
  m.listing.set_aside.push_back(held);
  return m;
}

ListedReply reply_of(const MailboxReport& m) { return m.listing.replies[0]; }

TEST(ControlProtocolTest, StatusAndQueueAsTheAdministratorReadsThem) {
  const std::vector<MailboxReport> mailboxes = {Mailbox()};
  EXPECT_EQ(FormatStatus(mailboxes, false),
            "Alice?[31m  backing off  last poll 2025-12-29 09:20:00Z no connection  spooled 2  "
            "in hand 0  set aside 1  queued 1\n");
  EXPECT_EQ(FormatStatus(mailboxes, true),
            "[\n  {\"mailbox\": \"Alice\\u001b[31m\", \"spool\": \"alice%1B%5B31m\", \"state\": "
            "\"backing off\", \"last_poll\": 1767000000, \"last_outcome\": \"no connection\", "
            "\"failing_since\": null, \"spooled\": 2, \"in_hand\": 0, \"set_aside\": 1, "
            "\"queued\": 1, \"orphan\": false, \"error\": null, \"sender_proof\": null}\n]\n");
  EXPECT_EQ(FormatStatus({}, true), "[]\n");
  EXPECT_EQ(FormatStatus({}, false), kStatusNoMailboxes);
  EXPECT_EQ(FormatQueue(mailboxes),
            "alice%1B%5B31m:r7  reply  2048 bytes  mailbox Alice?[31m\n"
            "    first attempt 2025-12-29 06:33:20Z  next attempt 2025-12-29 10:20:00Z  "
            "attempts 3\n"
            "    (refused for now by the SMTP server)\n"
            "    to bob@example.org\n"
            "\n"
            "alice%1B%5B31m:f4-0  set-aside request  100 bytes  mailbox Alice?[31m\n"
            "    set aside 2025-12-28 05:33:20Z\n"
            "    from <carol@example.org>\n"
            "    message-id <m1@example.org>\n"
            "\n"
            "-- 1 reply queued (2 Kbytes), 1 request set aside.\n");
  MailboxReport stopped;
  stopped.name = "idle-box";
  EXPECT_EQ(FormatQueue({stopped}), "The queue is empty.\n");
  EXPECT_EQ(FormatStatus({stopped}, false),
            "idle-box  stopped  last poll -  spooled 0  in hand 0  set aside 0  queued 0\n");

  // A running session says who may call its service.
  MailboxReport open = stopped;
  open.running = true;
  open.activity.sender_proof =
      "sender proof: none - anyone who can mail this mailbox can call its service";
  EXPECT_EQ(FormatStatus({open}, false),
            "idle-box  idle  last poll -  spooled 0  in hand 0  set aside 0  queued 0  sender "
            "proof: none - anyone who can mail this mailbox can call its service\n");
  EXPECT_EQ(FormatStatus({open}, true),
            "[\n  {\"mailbox\": \"idle-box\", \"spool\": \"\", \"state\": \"idle\", "
            "\"last_poll\": null, \"last_outcome\": null, \"failing_since\": null, \"spooled\": 0, "
            "\"in_hand\": 0, \"set_aside\": 0, \"queued\": 0, \"orphan\": false, \"error\": null, "
            "\"sender_proof\": \"sender proof: none - anyone who can mail this mailbox can call its "
            "service\"}\n]\n");
  MailboxReport orphan;
  orphan.name = "gone";
  orphan.spool_name = "gone";
  orphan.orphan = true;
  orphan.listing.replies.push_back(reply_of(Mailbox()));
  EXPECT_EQ(FormatStatus({stopped, orphan}, false),
            "idle-box  stopped  last poll -  spooled 0  in hand 0  set aside 0  queued 0\n"
            "Spool directories without an entry:\n"
            "  gone  no entry  last poll -  spooled 0  in hand 0  set aside 0  queued 1\n");
  EXPECT_NE(FormatStatus({orphan}, true).find("\"state\": \"no entry\""), std::string::npos);
  EXPECT_NE(FormatStatus({orphan}, true).find("\"orphan\": true"), std::string::npos);
  EXPECT_TRUE(FormatQueue({orphan}).starts_with(
      "gone:r7  reply  2048 bytes  mailbox gone (a spool directory without an entry)\n"));
}

TEST(ControlProtocolTest, AMailboxRefusedAtSignInSaysWhyAndSinceWhen) {
  MailboxReport m;
  m.name = "orders";
  m.spool_name = "orders";
  m.running = true;
  m.activity.state = SessionState::kSigningInFailed;
  m.activity.last_poll = 1767000600;
  m.activity.last_outcome = "password rejected";
  m.activity.sign_in_refused = true;
  m.activity.failing_since = 1767000000;
  EXPECT_EQ(FormatStatus({m}, false),
            "orders  signing in failed since 2025-12-29 09:20:00Z (password rejected)  last poll "
            "2025-12-29 09:30:00Z password rejected  spooled 0  in hand 0  set aside 0  queued 0\n");
  EXPECT_EQ(FormatStatus({m}, true),
            "[\n  {\"mailbox\": \"orders\", \"spool\": \"orders\", \"state\": \"signing in failed\", "
            "\"last_poll\": 1767000600, \"last_outcome\": \"password rejected\", "
            "\"failing_since\": 1767000000, \"spooled\": 0, \"in_hand\": 0, \"set_aside\": 0, "
            "\"queued\": 0, \"orphan\": false, \"error\": null, \"sender_proof\": null}\n]\n");
}

}  // namespace
}  // namespace envoy
