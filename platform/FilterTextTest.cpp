/*
 * Pins down how message text is turned into the UTF-8 or UTF-16 that filters receive, and how
 * their answers are turned back. The tests are table-driven: each row carries its input, its
 * expected result and a reason that SCOPED_TRACE prints when the row fails. The two basic
 * conversions are checked first against literal values. They then serve as the reference: the
 * UTF-8 form is compared with converted UTF-16 units, and IsUtf8 and FilterAnswerToText are
 * compared with the route through Utf8ToUtf16. TextCases is shared, so a row added there is tested
 * for both forms a filter can receive.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/FilterText.h"

namespace envoy {
namespace {

using namespace std::string_literals;

// The rows sit at the edges of each encoded length. For the emoji, U+1F600 less 0x10000 is 0xF600;
// its upper ten bits 0x3D give the unit 0xD83D and its lower ten bits 0x200 give 0xDE00.
TEST(Utf8ToUtf16Test, ConvertsWellFormedText) {
  struct Case {
    std::string bytes;
    std::u16string units;
    const char* why;
  } cases[] = {
      {"", u"", "empty"},
      {"abc", u"abc", "ASCII"},
      {"caf\xC3\xA9", u"caf\u00E9", "two-byte form"},
      {"\xE2\x82\xAC", u"\u20AC", "three-byte form"},
      {"\xEF\xBF\xBF", u"\uFFFF", "largest three-byte value"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00", "emoji above U+FFFF becomes a surrogate pair"},
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF", "U+10FFFF, the last character"},
      {"a\0b"s, u"a\0b"s, "NUL is a character here; the caller decides about it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::u16string units;
    // ASSERT rather than EXPECT, since the units mean nothing once the conversion has failed.
    ASSERT_TRUE(Utf8ToUtf16(c.bytes, &units));
    EXPECT_EQ(units, c.units);
  }
}

// Invalid input must fail as a whole; a shortened result would lose message text unnoticed. Some
// rows have the right bit pattern and fail only on their value: C0 AF would decode to 0x2F, which
// has a one-byte form, ED A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000, one past the
// last character.
TEST(Utf8ToUtf16Test, RejectsEveryInvalidSequenceInsteadOfCutting) {
  struct Case {
    std::string bytes;
    const char* why;
  } cases[] = {
      {"ab\x80", "continuation byte without a lead"},
      {"caf\xE9", "ISO-8859-1 letter: a lead byte followed by nothing"},
      {"\xE9t\xE9", "ISO-8859-1 letter followed by ASCII"},
      {"\xC0\xAF", "over-long two-byte form of '/'"},
      {"\xE0\x80\xAF", "over-long three-byte form"},
      {"\xF0\x80\x80\xAF", "over-long four-byte form"},
      {"\xED\xA0\x80", "encoded surrogate"},
      {"\xF4\x90\x80\x80", "beyond U+10FFFF"},
      {"\xF8\x88\x80\x80\x80", "five-byte form"},
      {"\xFC\x84\x80\x80\x80\x80", "six-byte form"},
      {"\xE2\x82", "sequence cut at the end"},
      {"\xE2\x28\xA1", "wrong continuation byte"},
      {"\xFF", "byte that is never UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::u16string units;
    // Only the result is pinned; what a failed call leaves in units is open.
    EXPECT_FALSE(Utf8ToUtf16(c.bytes, &units));
  }
}

// This direction does not mirror Utf8ToUtf16 for NUL: there a NUL byte becomes a unit, here a zero
// unit vanishes, so "a", 0, "b" comes back as "ab".
TEST(Utf16ToUtf8Test, ConvertsAndJoinsSurrogatePairs) {
  struct Case {
    std::u16string units;
    std::optional<std::string> bytes;  // nullopt: fails
    const char* why;
  } cases[] = {
      {u"abc", "abc", "ASCII"},
      {u"\u00E9\u07FF", "\xC3\xA9\xDF\xBF", "two-byte forms"},
      {u"\u0800\uFFFD", "\xE0\xA0\x80\xEF\xBF\xBD", "three-byte forms"},
      {u"\xD83D\xDE00!", "\xF0\x9F\x98\x80!", "a pair becomes one four-byte sequence"},
      {u"a\0b"s, "ab", "a zero unit adds nothing"},
      {u"a\xD83D", std::nullopt, "high surrogate at the end"},
      {u"\xD83Dx", std::nullopt, "high surrogate before an ordinary unit"},
      {u"\xDE00\xD83D", std::nullopt, "pair in the wrong order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string bytes;
    EXPECT_EQ(Utf16ToUtf8(c.units, &bytes), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(bytes, *c.bytes);
    }
  }
}

// One message text with the charset its header declares. The units are the expectation for both
// forms, as the UTF-8 one is derived from them.
struct TextCase {
  std::string text;
  std::string charset;
  std::optional<std::u16string> units;  // nullopt: fails
  const char* why;
};

// How a message's text becomes what a filter sees, for TextToFilterString and TextToFilterUtf8.
const std::vector<TextCase>& TextCases() {
  // The rows fix an order of steps: a byte order mark decides first, then the charset, and the
  // zero terminator is looked for only after conversion. So E9 00 in ISO-8859-1 becomes the units
  // 00E9 0000 and loses the trailing zero, while E9 00 78 fails because text follows the zero. In
  // UTF-16, FF FE 3C 00 61 00 62 gives 003C and 0061, and the single byte left over is dropped.
  static const std::vector<TextCase> cases = {
      {"<a>x</a>", "", u"<a>x</a>", "no charset: UTF-8"},
      {"caf\xC3\xA9", "Utf-8", u"caf\u00E9", "charset names ignore case"},
      {"caf\xE9", "ISO-8859-1", u"caf\u00E9", "converted from the declared charset, whole"},
      {"caf\xE9 au lait", "iso-8859-1", u"caf\u00E9 au lait", "nothing after the letter lost"},
      {"\x80", "windows-1252", u"\u20AC", "euro sign of windows-1252"},
      {"\x82\xA0", "Shift_JIS", u"\u3042", "multi-byte charset"},
      {"\x1B$B$\"\x1B(B", "ISO-2022-JP", u"\u3042", "stateful charset"},
      {"\x1B$B$", "ISO-2022-JP", std::nullopt, "stateful charset cut in a character"},
      {"caf\xE9", "UTF-8", std::nullopt, "ISO-8859-1 bytes declared as UTF-8"},
      {"caf\xE9", "US-ASCII", std::nullopt, "eight-bit byte declared as ASCII"},
      {"caf\xE9", "", std::nullopt, "eight-bit byte with no charset"},
      {"\x81\x20", "Shift_JIS", std::nullopt, "invalid in a multi-byte charset"},
      {"abc", "no-such-charset", std::nullopt, "unknown charset"},
      {"abc", "ISO-8859-1//TRANSLIT", std::nullopt, "no conversion options from a header"},
      {"\xF0\x9F\x98\x80", "utf-8", u"\xD83D\xDE00", "emoji"},
      {"\xEF\xBB\xBF<a/>", "ISO-8859-1", u"<a/>", "UTF-8 mark wins over the charset"},
      {"\xEF\xBB\xBF\xE9", "", std::nullopt, "UTF-8 mark, invalid rest"},
      {"\xFF\xFE<\0a\0"s, "", u"<a", "UTF-16 little-endian mark"},
      {"\xFE\xFF\0<\0a"s, "", u"<a", "UTF-16 big-endian mark"},
      {"\xFF\xFE<\0a\0b"s, "", u"<a", "odd byte after the units is ignored"},
      {"\xFF\xFE=\xD8\0\xDE"s, "", u"\xD83D\xDE00", "pair in UTF-16 little-endian"},
      {"\xFF\xFE=\xD8"s, "", std::nullopt, "lone surrogate in UTF-16"},
      {"\xFF\xFE<\0\0\0\0\0"s, "", u"<", "zero terminator and padding"},
      {"\xFF\xFE<\0\0\0a\0"s, "", std::nullopt, "a zero unit inside the text"},
      {"ab\0"s, "", u"ab", "trailing NUL is a terminator"},
      {"a\0b"s, "", std::nullopt, "NUL inside the text would cut it"},
      {"a\0\0"s, "", u"a", "trailing NULs"},
      {"\xEF\xBB\xBF\xC3\xA9\0"s, "", u"\u00E9", "UTF-8 mark and a terminator"},
      {"\xE9\0"s, "ISO-8859-1", u"\u00E9", "converted, then ended at the terminator"},
      {"\xE9\0x"s, "ISO-8859-1", std::nullopt, "converted, a NUL inside"},
  };
  return cases;
}

TEST(TextToFilterStringTest, ChoosesTheFormByMarkThenCharset) {
  for (const TextCase& c : TextCases()) {
    SCOPED_TRACE(c.why);
    std::u16string units;
    EXPECT_EQ(TextToFilterString(c.text, c.charset, &units), c.units.has_value());
    if (c.units) {
      EXPECT_EQ(units, *c.units);
    }
  }
}

// Only a mark at the very start is dropped; the second U+FEFF is content and comes out as EF BB
// BF. Dropping the mark does not excuse the rest from checking: a low surrogate with no high one
// before it still fails.
TEST(FilterStringToTextTest, DropsTheByteOrderMarkOnly) {
  std::string text;
  ASSERT_TRUE(FilterStringToText(u"\uFEFF<a>\uFEFF</a>", &text));
  EXPECT_EQ(text, "<a>\xEF\xBB\xBF</a>");
  EXPECT_FALSE(FilterStringToText(u"\uFEFF\xDC00", &text));
}

// An executable filter gets the UTF-8 of exactly the units a library gets, with the same
// failures; a text that needs no conversion is given as it is, not copied.
TEST(TextToFilterUtf8Test, GivesTheUnitsAsUtf8WithoutCopyingUtf8) {
  for (const TextCase& c : TextCases()) {
    SCOPED_TRACE(c.why);
    std::string storage;
    std::string_view utf8;
    ASSERT_EQ(TextToFilterUtf8(c.text, c.charset, &storage, &utf8), c.units.has_value());
    if (!c.units) continue;
    std::string expected;
    ASSERT_TRUE(Utf16ToUtf8(*c.units, &expected));
    EXPECT_EQ(utf8, expected);
    // Text with a UTF-16 mark must be converted even when its charset is empty, so it cannot be a
    // view of the input.
    const bool utf16 = c.text.starts_with("\xFF\xFE") || c.text.starts_with("\xFE\xFF");
    // The charset is compared by exact spelling here, although the function ignores case. A new
    // row that succeeds with another spelling, such as "UTF-8", would pass without its view being
    // checked.
    const bool as_is = !utf16 && (c.text.starts_with("\xEF\xBB\xBF") || c.charset.empty() ||
                                  c.charset == "Utf-8" || c.charset == "utf-8");
    if (as_is) {
      // The view may be shorter than the text but must lie within it: for EF BB BF C3 A9 00 it
      // covers just the two bytes at offset 3, without mark or terminator.
      EXPECT_GE(utf8.data(), c.text.data()) << "a view of the text";
      EXPECT_LE(utf8.data() + utf8.size(), c.text.data() + c.text.size());
    }
  }
}

// IsUtf8 keeps the rules of Utf8ToUtf16 wherever a sequence falls against the eight-byte runs
// of ASCII it skips; FilterAnswerToText keeps what the units of the answer would give.
TEST(IsUtf8Test, AgreesWithTheConversionAtEveryOffset) {
  const char* sequences[] = {
      "\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      "\xF4\x8F\xBF\xBF",
      "\x80",
      "\xE9",
      "\xC0\xAF",
      "\xE0\x80\xAF",
      "\xF0\x80\x80\xAF",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xF8\x88\x80\x80\x80",
      "\xE2\x82",
      "\xE2\x28\xA1",
      "\xFF",
      "\xEF\xBB\xBF",
      "\xF5\x80\x80\x80",
  };
  for (const char* sequence : sequences) {
    // Offsets 0 to 17 place the sequence at every position relative to an eight-byte run, with up
    // to two whole runs before it.
    for (size_t before = 0; before <= 17; ++before) {
      // With 0 the sequence ends the input, so a cut one meets the end; with 1 a wrong byte
      // follows it; 9 leaves room for a whole run after it.
      for (size_t after : {size_t{0}, size_t{1}, size_t{9}}) {
        const std::string bytes = std::string(before, 'a') + sequence + std::string(after, 'b');
        SCOPED_TRACE(::testing::PrintToString(bytes));
        std::u16string units;
        const bool valid = Utf8ToUtf16(bytes, &units);
        EXPECT_EQ(IsUtf8(bytes), valid);

        // FilterAnswerToText works in place, so it gets a copy and bytes stays intact for the
        // trace.
        std::string answer = bytes;
        std::string expected;
        ASSERT_EQ(FilterAnswerToText(&answer), valid);
        if (valid) {
          // The expected text takes the long way through UTF-16. This matters for EF BB BF: at
          // offset 0 it is a mark and both routes drop it, at later offsets both keep it.
          ASSERT_TRUE(FilterStringToText(units, &expected));
          EXPECT_EQ(answer, expected);
        }
      }
    }
  }
  std::string answer = "\xEF\xBB\xBF<a>\xEF\xBB\xBF</a>";
  ASSERT_TRUE(FilterAnswerToText(&answer));
  EXPECT_EQ(answer, "<a>\xEF\xBB\xBF</a>") << "the leading mark only";
  // Checked apart from the loop because the two differ here: Utf8ToUtf16 accepts a NUL, an answer
  // may not contain one.
  answer = "<a>\0</a>"s;
  EXPECT_FALSE(FilterAnswerToText(&answer)) << "a NUL is no part of a text";
}

}  // namespace
}  // namespace envoy
