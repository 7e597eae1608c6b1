#include "session/SpoolFormat.h"

#include <gtest/gtest.h>

#include <string>

namespace envoy::spool {
namespace {

TEST(SpoolFormatTest, KeyCodec) {
  const struct {
    std::string key;
    std::string escaped;
    const char* why;
  } cases[] = {
      {.key = "uid-1", .escaped = "uid-1", .why = "printable bytes stand"},
      {.key = "", .escaped = "", .why = "no key"},
      {.key = "a b%c", .escaped = "a%20b%25c", .why = "the blank and '%' are escaped"},
      {.key = std::string("\0\x7f\xff", 3), .escaped = "%00%7F%FF", .why = "controls, high bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string escaped;
    AppendEscapedKey(c.key, &escaped);
    EXPECT_EQ(escaped, c.escaped);
    std::string key;
    EXPECT_TRUE(UnescapeKey(c.escaped, &key));
    EXPECT_EQ(key, c.key);
  }
  const struct {
    const char* escaped;
    const char* why;
  } bad[] = {
      {.escaped = "%", .why = "cut short"},
      {.escaped = "a%4", .why = "one digit"},
      {.escaped = "%4g", .why = "not hex"},
      {.escaped = "%4a", .why = "lower case is not what the writer writes"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.why);
    std::string key;
    EXPECT_FALSE(UnescapeKey(c.escaped, &key));
  }
}

TEST(SpoolFormatTest, NamesAndRecordHeaders) {
  EXPECT_EQ(NumberedName(7, kJournalSuffix), "00000000000000000007.poll");
  EXPECT_EQ(PairName(3, 0, kSetAsideSuffix),
            "00000000000000000003-00000000000000000000.failed");
  uint64_t a = 0;
  uint64_t b = 0;
  EXPECT_TRUE(ParsePairName("00000000000000000003-00000000000000000012.retrying",
                            kSetAsideRetryingSuffix, &a, &b));
  EXPECT_EQ(a, 3u);
  EXPECT_EQ(b, 12u);
  EXPECT_FALSE(ParsePairName("00000000000000000003-00000000000000000012.failed-dropped",
                             kSetAsideSuffix, &a, &b))
      << "a suffix that only starts with the one asked for";
  EXPECT_FALSE(ParseNumberedName("0000000000000000007.poll", kJournalSuffix, &a)) << "19 digits";
  EXPECT_FALSE(ParseNumberedName("99999999999999999999.poll", kJournalSuffix, &a))
      << "past 64 bits";

  const std::string header = RecordHeader('s', 2, 30, "k 1");
  EXPECT_EQ(header.substr(kRecordStateAt, 1), "s");
  EXPECT_EQ(header.substr(kRecordKeyAt), "k%201\n");
  RecordHeaderFields fields;
  size_t length = 0;
  ASSERT_TRUE(ParseRecordHeader(header + "rest", &fields, &length));
  EXPECT_EQ(length, header.size());
  EXPECT_EQ(fields.state, 's');
  EXPECT_EQ(fields.lines, 2u);
  EXPECT_EQ(fields.bytes, 30u);
  EXPECT_EQ(fields.key, "k 1");
  EXPECT_FALSE(ParseRecordHeader(header.substr(0, header.size() - 1), &fields, &length))
      << "no line feed: not whole";
}

}  // namespace
}  // namespace envoy::spool
