/*
 * Checks the codec and the body functions against fixed tables and line-length cases, then against
 * random data. The table tests start from a non-empty output string, so that appending and leaving
 * the output alone on failure are checked along with the result. The round trip feeds encoded text
 * back through the decoder twice, first with the lines as encoded and then with the same
 * characters cut at random places.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mime/Base64Codec.h"

namespace envoy {
namespace {

TEST(Base64CodecTest, DecodeTable) {
  struct Case {
    std::string text;
    bool ok;
    std::string octets;
    const char* why;
  } cases[] = {
      {"", true, "", "empty"},
      {"QUJD", true, "ABC", "one group"},
      {"QQ==", true, "A", "two pads"},
      {"QUI=", true, "AB", "one pad"},
      {"QQ==QUJD", true, "AABC", "padding in the middle, decoding goes on"},
      {"+/+/", true, "\xfb\xff\xbf", "the last two characters of the alphabet"},
      {"QUJ", false, "", "length not a multiple of 4"},
      {"QU JD", false, "", "blank"},
      {"QUJD\r\n", false, "", "line break"},
      {"QUJ\xc4", false, "", "octet above 0x7F"},
      {"=QUJ", false, "", "pad first"},
      {"Q=UJ", false, "", "pad second"},
      {"QU=J", false, "", "pad third without fourth"},
      {"Q===", false, "", "three pads"},
      {"QUJD-_==", false, "", "URL alphabet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // With this first octet a good text must give "x" plus the octets, and a bad one must leave
    // exactly "x", even when valid groups come before the error as in "QUJD\r\n".
    std::string out = "x";
    EXPECT_EQ(Base64Codec::Decode(c.text, &out), c.ok);
    EXPECT_EQ(out, c.ok ? "x" + c.octets : "x");
  }
  // The bound ignores padding: 8 / 4 * 3 = 6, although "QQ==QUJD" above, also 8 characters, gives
  // only 4 octets.
  EXPECT_EQ(Base64Codec::DecodedSizeBound(8), 6u);
  EXPECT_EQ(Base64Codec::DecodedSizeBound(0), 0u);
}

TEST(Base64CodecTest, EncodeTable) {
  // The last entry passes its length because a string built from the bare literal would end at the
  // first NUL. Three of its octets give "AAAA", the fourth "AA==".
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"A", "QQ=="},
                                                       {"AB", "QUI="},
                                                       {"ABC", "QUJD"},
                                                       {"\xfb\xff\xbf", "+/+/"},
                                                       {std::string("\0\0\0\0", 4), "AAAAAA=="}};
  for (const auto& [octets, text] : cases) {
    std::string out = "p";
    Base64Codec::Encode(octets, &out);
    EXPECT_EQ(out, "p" + text);
  }
}

TEST(Base64BodyTest, DecodeLines) {
  struct Case {
    std::vector<std::string> lines;
    bool ok;
    std::string octets;
    const char* why;
  } cases[] = {
      {{"QU", "JDR", "EVG"}, true, "ABCDEF", "groups cut anywhere between lines"},
      {{"QUJD "}, false, "", "trailing blank"},
      {{"QUJD", ""}, true, "ABC", "empty line"},
      {{"QU", "J"}, false, "", "total length not a multiple of 4"},
      {{}, true, "", "empty body"},
      {{"Q", "Q", "=", "=QUJD"}, true, "AABC", "padding cut over lines"},
      {{"QUJD", "QU=J"}, false, "", "bad group on a later line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string out = "x";
    EXPECT_EQ(DecodeBase64Body(c.lines, &out), c.ok);
    EXPECT_EQ(out, c.ok ? "x" + c.octets : "x");
  }
}

TEST(Base64BodyTest, EncodeLines) {
  std::string out;
  // 57 octets are 19 groups of 3, so exactly 19 * 4 = 76 characters, one full line plus CR LF.
  EncodeBase64Body(std::string(57, 'a'), &out);
  ASSERT_EQ(out.size(), 78u);
  EXPECT_TRUE(out.ends_with("\r\n"));
  EXPECT_EQ(out.find("\r\n"), 76u);

  out.clear();
  // One octet more than a full line starts a second line, which is short and so has no line end.
  EncodeBase64Body(std::string(58, 'a'), &out);
  EXPECT_EQ(out.size(), 76u + 2 + 4);
  EXPECT_EQ(out.substr(78), "YQ==");

  out.clear();
  // 56 octets are 18 full groups and 2 octets over: 72 + 4 = 76 characters, the last of them '='.
  EncodeBase64Body(std::string(56, 'a'), &out);
  EXPECT_EQ(out.size(), 78u) << "a padded last line of 76 characters also ends in CR LF";
  EXPECT_TRUE(out.ends_with("=\r\n"));

  out = "keep";
  EncodeBase64Body("", &out);
  EXPECT_EQ(out, "keep");
}

TEST(Base64BodyTest, RoundTripAnyOctetsAnyLineCut) {
  // The fixed seed gives the same sequence in every run, so a failing round can be repeated.
  std::mt19937 rng(5);
  for (int round = 0; round < 2000; ++round) {
    std::string input(rng() % 700, '\0');
    for (char& c : input) c = static_cast<char>(rng());
    std::string text;
    EncodeBase64Body(input, &text);
    // As the body arrives: cut at CR LF. Then also recut at random places.
    std::vector<std::string> lines;
    for (size_t begin = 0; begin < text.size();) {
      size_t end = text.find("\r\n", begin);
      // Only a short last line gets here. begin then becomes size + 2 and ends the loop; after a
      // final CR LF it becomes exactly size, so no empty line is added.
      if (end == std::string::npos) end = text.size();
      ASSERT_LE(end - begin, 76u);
      lines.push_back(text.substr(begin, end - begin));
      begin = end + 2;
    }
    std::string out;
    ASSERT_TRUE(DecodeBase64Body(lines, &out));
    ASSERT_EQ(out, input);

    std::string joined;
    for (const std::string& l : lines) joined += l;
    std::vector<std::string> recut;
    for (size_t begin = 0; begin < joined.size();) {
      // Pieces have 0 to 8 characters. A zero adds an empty line without moving on, and substr
      // shortens a piece that would pass the end.
      const size_t n = rng() % 9;
      recut.push_back(joined.substr(begin, n));
      begin += n;
    }
    out.clear();
    ASSERT_TRUE(DecodeBase64Body(recut, &out));
    ASSERT_EQ(out, input);
  }
}

}  // namespace
}  // namespace envoy
