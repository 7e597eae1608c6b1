/*
 * Checks that the reader's results depend on the octets alone and not on how they are split into
 * reads, and that each kind of framing ends the body where it should. The first test compares
 * split reads with a whole read, the second looks at the header lines and at Reset, and the third
 * runs a table of responses against the reader's end, reuse, broken and surplus flags. A fresh
 * reader is used for each run, so no state passes from one to the next.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/HttpResponseReader.h"

namespace envoy {
namespace {

using namespace std::string_literals;

// Compares what the head gave and the body. The flags for the end of the body are left to
// WhereTheBodyEnds, which also reads octet by octet.
void ExpectSame(const HttpResponseReader& a, const HttpResponseReader& b) {
  EXPECT_EQ(a.StatusCode(), b.StatusCode());
  EXPECT_EQ(a.HeaderLines(), b.HeaderLines());
  EXPECT_EQ(a.Body(), b.Body());
  EXPECT_EQ(a.MajorVersion(), b.MajorVersion());
  EXPECT_EQ(a.HeadComplete(), b.HeadComplete());
}

TEST(HttpResponseReaderTest, EverySplitGivesTheSameResponse) {
  // Each response aims at a different way through the head: folded lines with a bare LF inside a
  // value, a head without header lines, no status line, a missing reason phrase with a body of
  // just CR LF, and a head that never completes. The s suffix is needed for the NUL in the first
  // one: a plain literal would be cut short there when made into a string.
  const std::string responses[] = {
      "HTTP/1.1 200 OK\r\nContent-Type: text/xml;\r\n charset=utf-8\r\n\tmore\r\nA: b\nc\r\n"
      "\r\n<x>\r\n\0</x>"s,
      "HTTP/1.0 500 Fault\r\n\r\n"s,
      "no status line\r\nA: b\r\n\r\nbody"s,
      "HTTP/1.0 200\r\nA: b\r\n\r\n\r\n"s,
      "HTTP/1.0 200 OK\r\nA: unfinished"s,
  };
  for (const std::string& response : responses) {
    SCOPED_TRACE(response);
    HttpResponseReader whole;
    whole.Append(response.data(), response.size());
    // The cut runs from 0 to the full size, both included, so an empty first read and an empty
    // second read are covered too. Cuts between CR and LF are the delicate ones, as the LF is then
    // judged by an octet from the earlier read.
    for (size_t cut = 0; cut <= response.size(); ++cut) {
      HttpResponseReader split;
      split.Append(response.data(), cut);
      split.Append(response.data() + cut, response.size() - cut);
      ExpectSame(whole, split);
    }
    // Here each line end, and each unfinished line, has to survive many calls, so scanned_ and the
    // erased front of received_ must stay in step.
    HttpResponseReader bytewise;
    for (char c : response) bytewise.Append(&c, 1);
    ExpectSame(whole, bytewise);
  }
}

// Follows the head from folding to lookup, then checks that Reset leaves nothing of it behind.
TEST(HttpResponseReaderTest, HeadLinesUnfoldedAndFound) {
  const std::string response =
      "HTTP/1.1 200 OK\r\n"
      " leading: first line keeps its blank\r\n"
      "Content-Type: text/xml;\r\n\tcharset=utf-8\r\n"
      "X-Blank : hidden\r\n"
      "\r\nbody";
  HttpResponseReader reader;
  reader.Append(response.data(), response.size());
  ASSERT_TRUE(reader.HeadComplete());
  // Four lines were sent after the status line, and the one beginning with a tab joins
  // Content-Type, which leaves three.
  EXPECT_EQ(reader.HeaderLines().size(), 3u);
  // The name matches in any case; the blank after the colon and the tab of the folded line both
  // stay in the value.
  EXPECT_EQ(reader.ResponseHeader("content-TYPE"), " text/xml;\tcharset=utf-8");
  // The blank before the colon is part of the stored name, so this lookup finds nothing.
  EXPECT_EQ(reader.ResponseHeader("X-Blank"), "");
  // The first header line begins with a blank but has no line before it to join, so it is kept
  // with the blank in its name.
  EXPECT_EQ(reader.ResponseHeader(" leading"), " first line keeps its blank");
  EXPECT_EQ(reader.Body(), "body");
  reader.Reset();
  // The status text is cleared, so the 200 from before must not show.
  EXPECT_EQ(reader.StatusCode(), 0);
  EXPECT_TRUE(reader.HeaderLines().empty());
  EXPECT_TRUE(reader.Body().empty());
}

// Where each response ends, read whole and one octet at a time: the framing's state must carry
// across any split.
TEST(HttpResponseReaderTest, WhereTheBodyEnds) {
  // One response and what the reader must say after it. Designated initializers have to follow the
  // order of the fields, so a new field's place matters to the cases below.
  struct Case {
    std::string response;
    bool head_request = false;
    std::string body;
    bool ended;
    bool reusable;
    bool broken = false;
    bool surplus = false;
    const char* why;
  };
  // Some values to trace: 1A in the chunked case is 26, the number of x octets sent.
  // "1000000000000000" has 16 digits, one more than the reader takes. In the case of a size of 2
  // before "hello", "he" is decoded and the next "l" stands where CR is due, so the response is
  // broken with "he" kept. The conflicting lengths 5 and 4 do not break it: the body just runs
  // until the close.
  const Case cases[] = {
      {.response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", .body = "hello",
       .ended = true, .reusable = true, .why = "a length, all of it"},
      {.response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", .body = "hel",
       .ended = false, .reusable = false, .why = "a length, part of it"},
      {.response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", .body = "hello",
       .ended = true, .reusable = false, .surplus = true, .why = "octets after the length"},
      {.response = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", .body = "",
       .ended = true, .reusable = true, .why = "an empty body"},
      {.response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive, Close\r\n"
                   "\r\nhello",
       .body = "hello", .ended = true, .reusable = false, .why = "the server closes after it"},
      {.response = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", .body = "hello",
       .ended = true, .reusable = false, .why = "an HTTP/1.0 answer is never reused"},
      {.response = "HTTP/1.1 200 OK\r\n\r\nuntil the close", .body = "until the close",
       .ended = false, .reusable = false, .why = "no length: the close ends it"},
      {.response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 4\r\n\r\nhello",
       .body = "hello", .ended = false, .reusable = false, .why = "two lengths: the close ends it"},
      {.response = "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello", .body = "hello",
       .ended = false, .reusable = false, .why = "a length that is no number"},
      {.response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5\r\nhello\r\n1A;name=\"v\"\r\n" + std::string(26, 'x') +
                   "\r\n0\r\nX-Trailer: t\r\n\r\n",
       .body = "hello" + std::string(26, 'x'), .ended = true, .reusable = true,
       .why = "chunks with an extension and a trailer"},
      {.response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\n\r\n\0\r\n0\r\n\r\n"s,
       .body = "\r\n\0"s, .ended = true, .reusable = true,
       .why = "chunk data is octets, line ends and NUL included"},
      {.response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       .body = "hel", .ended = false, .reusable = false, .why = "a chunk cut short"},
      {.response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nHTTP",
       .body = "", .ended = true, .reusable = false, .surplus = true,
       .why = "octets after the last chunk"},
      {.response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello",
       .body = "", .ended = false, .reusable = false, .broken = true, .why = "a size not in hex"},
      {.response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "1000000000000000\r\n",
       .body = "", .ended = false, .reusable = false, .broken = true, .why = "a size too long"},
      {.response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n",
       .body = "he", .ended = false, .reusable = false, .broken = true,
       .why = "more data than the size said"},
      {.response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n"
                   "2\r\nhi\r\n0\r\n\r\n",
       .body = "hi", .ended = true, .reusable = false,
       .why = "a coding beside a length: read by the coding, never reused"},
      {.response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzipped", .body = "zipped",
       .ended = false, .reusable = false, .why = "another coding: the close ends it"},
      {.response = "HTTP/1.1 204 No Content\r\n\r\n", .body = "", .ended = true,
       .reusable = true, .why = "204 has no body"},
      {.response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", .head_request = true,
       .body = "", .ended = true, .reusable = true, .why = "the answer to HEAD has no body"},
      {.response = "HTTP/1.1 100 Continue\r\n\r\n", .body = "", .ended = false,
       .reusable = false, .why = "an interim answer: until the close, as it always was"},
      {.response = "no status line\r\n\r\n", .body = "no status line\r\n\r\n",
       .ended = false, .reusable = false, .why = "no status line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Read whole, the body's first octets are handled inside ChooseFraming; one at a time, they
    // come through Append. Both ways must agree.
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(bytewise ? "one octet at a time" : "whole");
      HttpResponseReader reader;
      // Has to be set before the first Append, as the framing is chosen as soon as the head is
      // complete.
      reader.SetHeadRequest(c.head_request);
      if (bytewise) {
        for (char ch : c.response) reader.Append(&ch, 1);
      } else {
        reader.Append(c.response.data(), c.response.size());
      }
      // For a broken response this is the data decoded before the fault, and with surplus after a
      // length it includes the extra octets.
      EXPECT_EQ(reader.Body(), c.body);
      EXPECT_EQ(reader.Ended(), c.ended);
      EXPECT_EQ(reader.ConnectionReusable(), c.reusable);
      EXPECT_EQ(reader.Broken(), c.broken);
      EXPECT_EQ(reader.Surplus(), c.surplus);
    }
  }
}

}  // namespace
}  // namespace envoy
