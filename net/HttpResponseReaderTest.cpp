/*
 * Checks that the reader's result does not depend on how the octets were divided among Append
 * calls, and that folding, header lookup and Reset behave as declared. The first test compares
 * readers fed in pieces with one fed at once; the second checks literal values, which such a
 * comparison cannot do.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/HttpResponseReader.h"

namespace envoy {
namespace {

using namespace std::string_literals;

void ExpectSame(const HttpResponseReader& a, const HttpResponseReader& b) {
  EXPECT_EQ(a.StatusCode(), b.StatusCode());
  EXPECT_EQ(a.HeaderLines(), b.HeaderLines());
  EXPECT_EQ(a.Body(), b.Body());
  EXPECT_EQ(a.MajorVersion(), b.MajorVersion());
  EXPECT_EQ(a.HeadComplete(), b.HeadComplete());
}

TEST(HttpResponseReaderTest, EverySplitGivesTheSameResponse) {
  // The s suffix keeps the NUL octet inside the first body, where a plain C string would end. The
  // last response never completes its head, so its pending octets are compared through Body().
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
    // Both ends are included, so one of the two Appends is empty at cut 0 and at the full size.
    for (size_t cut = 0; cut <= response.size(); ++cut) {
      HttpResponseReader split;
      split.Append(response.data(), cut);
      split.Append(response.data() + cut, response.size() - cut);
      ExpectSame(whole, split);
    }
    HttpResponseReader bytewise;
    for (char c : response) bytewise.Append(&c, 1);
    ExpectSame(whole, bytewise);
  }
}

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
  // Four lines arrive, but the tab line joins Content-Type, while " leading" has no line before it
  // to join.
  EXPECT_EQ(reader.HeaderLines().size(), 3u);
  EXPECT_EQ(reader.ResponseHeader("content-TYPE"), " text/xml;\tcharset=utf-8");
  // The stored name is "X-Blank " with its blank, so this lookup finds nothing.
  EXPECT_EQ(reader.ResponseHeader("X-Blank"), "");
  EXPECT_EQ(reader.ResponseHeader(" leading"), " first line keeps its blank");
  EXPECT_EQ(reader.Body(), "body");
  reader.Reset();
  EXPECT_EQ(reader.StatusCode(), 0);
  EXPECT_TRUE(reader.HeaderLines().empty());
  EXPECT_TRUE(reader.Body().empty());
}

}  // namespace
}  // namespace envoy
