/*
 * Checks the two quoted-printable functions first against tables of exact expected text, then with
 * random octets. SplitCrLf turns encoder text into the list of lines that the decoder takes, so
 * the two can be chained. The random tests check the limits on encoded lines, and that encoding,
 * splitting and decoding give the input back with its line breaks made uniform, as CanonicalText
 * works out independently.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mime/QuotedPrintable.h"

namespace envoy {
namespace {

std::string Decode(const std::vector<std::string>& lines) {
  std::string out;
  EXPECT_TRUE(DecodeQuotedPrintable(lines, &out));
  return out;
}

std::string Encode(const std::string& octets) {
  std::string out;
  EncodeQuotedPrintable(octets, &out);
  return out;
}

// Splits encoder output into the lines a mail reader would see (CR LF removed).
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find("\r\n", begin);
    // Text after the last CR LF is the last line; begin then becomes size + 2 and ends the loop.
    // Text that ends in CR LF gives no empty line after it, and empty text gives no lines.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 2;
  }
  return lines;
}

TEST(DecodeQuotedPrintableTest, Table) {
  struct Case {
    std::vector<std::string> lines;
    std::string expected;
    const char* why;
  } cases[] = {
      {{"abc=", "def"}, "abcdef\r\n", "soft line break joins the lines"},
      {{"=41"}, "A\r\n", "escape at the end still gets CR LF"},
      {{""}, "\r\n", "empty line"},
      {{" \t "}, "\r\n", "line of blanks only"},
      {{"abc= \t", "d"}, "abcd\r\n", "'=' followed by blanks is a soft break"},
      {{"a \t\v\f\r"}, "a\r\n", "trailing white space removed"},
      {{"=3d=3D"}, "==\r\n", "lower and upper case digits"},
      {{"=e9=C3=A9"}, "\xe9\xc3\xa9\r\n", "high octets"},
      {{"x=A"}, "x=A\r\n", "lone '=' and one character copied as they stand"},
      // 'G' gives 0x47 - 55 = 16 and '1' gives 1: 16 * 16 + 1 = 257, modulo 256 is 1.
      {{"=G1"}, std::string("\x01\r\n", 3), "non-hex digits decode by arithmetic"},
      {{"==="}, std::string(1, static_cast<char>(13 * 16 + 13)) + "\r\n", "'=' as digits"},
      {{"a", "", "b"}, "a\r\n\r\nb\r\n", "every line ends in CR LF"},
      {{}, "", "empty body"},
      {{"=", "="}, "", "only soft breaks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Decode(c.lines), c.expected);
  }
  {
    SCOPED_TRACE("octets 0x80 and above count as below 'A'");
    // 0x80 as a signed character is -128: -128 - 48 = -176; '0' gives 0.
    const std::string line = std::string("=") + '\x80' + '0';
    // -176 * 16 is -2816, exactly -11 * 256, so the low eight bits are 0 and the decoded octet is
    // zero. Subtracting 55, as for a letter, would give -183 * 16 and the octet 0x90 instead.
    EXPECT_EQ(Decode({line}), std::string(1, static_cast<char>((-176 * 16) & 0xFF)) + "\r\n");
  }
  {
    SCOPED_TRACE("output is appended");
    std::string out = "keep";
    ASSERT_TRUE(DecodeQuotedPrintable(std::vector<std::string>{"x"}, &out));
    EXPECT_EQ(out, "keepx\r\n");
  }
}

TEST(EncodeQuotedPrintableTest, Table) {
  const std::string letters100(100, 'a');
  struct Case {
    std::string input;
    std::string expected;
    const char* why;
  } cases[] = {
      {letters100, std::string(70, 'a') + "=\r\n" + std::string(30, 'a'), "soft break at 70"},
      {"\xe9", "=E9", "high octet"},
      {"=", "=3D", "equals sign"},
      {"a \r\nb", "a=20\r\nb", "blank before a line break"},
      {"a\t\nb", "a=09\r\nb", "tab before a line break"},
      {"end ", "end=20", "trailing blank at the end"},
      {"a  b", "a  b", "blanks inside a line stay"},
      {"\n", "\r\n", "LF alone"},
      {"\n\r", "\r\n", "LF CR is one break"},
      {"\r\r", "\r\n\r\n", "CR CR is two"},
      {"\n\n", "\r\n\r\n", "LF LF is two"},
      {"\r\n\n", "\r\n\r\n", "CR LF then LF"},
      {std::string("\0\x7f\x1b", 3), "=00=7F=1B", "control characters and DEL"},
      {"", "", "empty"},
      {std::string(69, 'a') + "=b", std::string(69, 'a') + "=3D=\r\nb",
       "an escape may pass column 70"},
      {std::string(70, 'a') + " b", std::string(70, 'a') + "=\r\n b",
       "a blank at the break moves to the next line"},
      {std::string(69, 'a') + "  b", std::string(69, 'a') + "  =\r\nb",
       "a deferred blank is written before the soft break"},
  };
  // In the case of 69 letters and '=', the line is still below 70, so =3D goes on it and makes 72
  // characters; only then comes the soft break.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Encode(c.input), c.expected);
  }
}

TEST(EncodeQuotedPrintableTest, LinesStayShortAndNoBlankEndsALine) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string input(rng() % 2000, '\0');
    for (char& c : input) {
      const unsigned r = rng() % 10;
      // Draws 0 to 2 give a space and 3 a tab, so about four octets in ten are blanks and many
      // fall next to a break; the rest may be any octet, CR and LF included.
      c = r < 3 ? ' ' : r < 4 ? '\t' : static_cast<char>(rng());
    }
    const std::string encoded = Encode(input);
    for (const std::string& line : SplitCrLf(encoded)) {
      // The 74 counts the '=' of a soft break but not the CR LF, which SplitCrLf has removed.
      ASSERT_LE(line.size(), 74u);
      ASSERT_FALSE(line.ends_with(' ') || line.ends_with('\t')) << line;
    }
  }
}

// Line breaks of any kind come back as CR LF, and the decoder ends the last line with CR LF;
// every other octet comes back unchanged.
std::string CanonicalText(const std::string& octets) {
  std::string out;
  for (size_t i = 0; i < octets.size(); ++i) {
    const char c = octets[i];
    if (c == '\r' || c == '\n') {
      // Two different break characters in a row are one break, two equal ones are two: CR LF LF
      // gives two breaks, because the pair is taken first.
      if (i + 1 < octets.size() && (octets[i + 1] == '\r' || octets[i + 1] == '\n') &&
          octets[i + 1] != c) {
        ++i;
      }
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  // Empty input has no lines for the decoder to end, so it stays empty.
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  return out;
}

TEST(QuotedPrintableRoundTripTest, AnyOctetsComeBack) {
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::string input(rng() % 600, '\0');
    const unsigned mode = rng() % 3;
    for (char& c : input) {
      // all octets; mostly text with blanks and line breaks; mostly escapes
      const unsigned r = rng();
      // The literal has nine characters, so r % 9 never reaches its closing zero. In the last mode
      // an odd draw gives '=' and an even one its low octet.
      c = mode == 0   ? static_cast<char>(r)
          : mode == 1 ? " \t\r\nab=.\xe9"[r % 9]
                      : static_cast<char>(r % 2 ? '=' : r);
    }
    SCOPED_TRACE(testing::PrintToString(input));
    ASSERT_EQ(Decode(SplitCrLf(Encode(input))), CanonicalText(input));
  }
  {
    SCOPED_TRACE("text with CR LF breaks ending in CR LF comes back exactly");
    const std::string text = "<a>\r\n  caf\xe9 = x \r\n\r\n</a>\r\n";
    // The blank after x survives because the encoder writes it as =20; the decoder would strip a
    // plain one as trailing white space.
    EXPECT_EQ(Decode(SplitCrLf(Encode(text))), text);
  }
}

}  // namespace
}  // namespace envoy
