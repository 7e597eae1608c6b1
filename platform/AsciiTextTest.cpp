/*
 * Checks the text codecs and decimal readers, mostly through tables whose rows carry an input, the
 * expected results and a reason that is printed when the row fails. Where the range is small
 * enough, all 256 octets are tried instead. Output variables start with a recognisable value, so
 * that a failed call which writes to them, or a successful one which forgets to clear them, shows
 * up. Rows leave out fields whose defaults already state the expectation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/AsciiText.h"

namespace envoy {
namespace {

using namespace std::string_literals;

// The largest value the readers can store, used both as an expected result and as a ceiling.
constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();

TEST(AsciiTextTest, HexDigitValuesOfEveryOctet) {
  // An int counter, since a char could not count up to 256 and end the loop.
  for (int octet = 0; octet < 256; ++octet) {
    const char c = static_cast<char>(octet);
    // The view built from the array stops before its terminating NUL, so octet 0 is not found and
    // -1 is expected for it.
    const std::string_view upper(kUpperHexDigits);
    const std::string_view lower(kLowerHexDigits);
    const size_t in_upper = upper.find(c);
    const size_t in_lower = lower.find(c);
    // The expected value is the position in the digit table. Decimal digits stand in both tables
    // at the same place; 'a' to 'f' are found only in the lower one, so the strict function must
    // give -1 for them.
    const int any = in_upper != std::string_view::npos   ? static_cast<int>(in_upper)
                    : in_lower != std::string_view::npos ? static_cast<int>(in_lower)
                                                         : -1;
    SCOPED_TRACE(octet);
    EXPECT_EQ(HexDigitValue(c), any);
    EXPECT_EQ(UpperHexDigitValue(c),
              in_upper == std::string_view::npos ? -1 : static_cast<int>(in_upper));
  }
}

TEST(AsciiTextTest, EscapedFormTable) {
  struct Case {
    // A std::string keeps its length, so the row with a NUL in front is not cut short; its literal
    // needs the s suffix for the same reason.
    std::string text;
    std::string escaped;
    const char* why;
  };
  const Case cases[] = {
      {.text = "", .escaped = "", .why = "nothing"},
      {.text = "1.1715.abc", .escaped = "1.1715.abc", .why = "printable ASCII as it stands"},
      {.text = "a b", .escaped = "a%20b", .why = "a blank would end the word"},
      {.text = "100%", .escaped = "100%25", .why = "the escape character itself"},
      {.text = "\r\n\t\x7F", .escaped = "%0D%0A%09%7F", .why = "control octets, DEL"},
      {.text = "\0z"s, .escaped = "%00z", .why = "NUL"},
      {.text = "\xC3\xA9\xFF",
       .escaped = "%C3%A9%FF",
       .why = "octets above 0x7F, upper-case digits"},
      {.text = "!~*'()\"\\", .escaped = "!~*'()\"\\", .why = "every other printable octet kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(PercentEscaped(c.text), c.escaped);
    // Starts with a "k" to prove that the function appends and does not replace what is there.
    std::string appended = "k";
    AppendPercentEscaped(c.text, &appended);
    EXPECT_EQ(appended, "k" + c.escaped);
    // Starts filled to prove that unescaping clears its output first.
    std::string back = "left over";
    EXPECT_TRUE(PercentUnescape(c.escaped, &back));
    EXPECT_EQ(back, c.text);
  }
  // Round trip over every octet in one text, which covers the octets that the table does not name.
  // The ASSERT stops the test before a partial result is compared.
  std::string every;
  for (int octet = 0; octet < 256; ++octet) every.push_back(static_cast<char>(octet));
  std::string back;
  ASSERT_TRUE(PercentUnescape(PercentEscaped(every), &back));
  EXPECT_EQ(back, every);
}

// The reader checks the form of an escape, not whether it was needed: "%41" is 4 * 16 + 1 = 65 and
// gives "A", although the writer leaves that letter alone. Lower-case digits and cut-off escapes
// are refused.
TEST(AsciiTextTest, UnescapeTakesOnlyWhatTheWriterWrites) {
  struct Case {
    std::string_view escaped;
    bool readable = false;
    std::string want = {};
    const char* why;
  };
  const Case cases[] = {
      {.escaped = "%41",
       .readable = true,
       .want = "A",
       .why = "an escape the writer would not make"},
      {.escaped = "a b\xC3",
       .readable = true,
       .want = "a b\xC3",
       .why = "raw octets as they stand"},
      {.escaped = "%2a", .readable = false, .why = "lower-case digit"},
      {.escaped = "%4", .readable = false, .why = "one digit at the end"},
      {.escaped = "abc%", .readable = false, .why = "a lone '%' at the end"},
      {.escaped = "%G0", .readable = false, .why = "not a hex digit"},
      {.escaped = "%%41", .readable = false, .why = "'%' is not a digit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string out;
    EXPECT_EQ(PercentUnescape(c.escaped, &out), c.readable);
    // After a refusal the content of `out` is unspecified, so it is compared only for readable
    // rows.
    if (c.readable) {
      EXPECT_EQ(out, c.want);
    }
  }
}

// A '%' that starts no escape is kept alone, and decoding resumes at the very next character. That
// is why "%%41" gives "%A": the first '%' is followed by no hex digit, the second by 41.
TEST(AsciiTextTest, LenientDecodingKeepsWhatIsNotAnEscape) {
  struct Case {
    std::string_view text;
    std::string want;
    const char* why;
  };
  const Case cases[] = {
      {.text = "Sent%20Items", .want = "Sent Items", .why = "an escape"},
      {.text = "a%2fb%2Fc", .want = "a/b/c", .why = "digits of either case"},
      {.text = "100%", .want = "100%", .why = "a lone '%' at the end"},
      {.text = "%4", .want = "%4", .why = "one digit at the end"},
      {.text = "%zz%41", .want = "%zzA", .why = "not an escape, then one"},
      {.text = "%%41", .want = "%A", .why = "a '%' before an escape"},
      {.text = "%00", .want = "\0"s, .why = "NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(PercentDecodedLeniently(c.text), c.want);
  }
}

TEST(AsciiTextTest, DecimalNumbersTable) {
  // One row drives three readers. The defaults describe a refusal, so a row with only `text` and
  // `why` expects all three to fail; a refused non-empty text also needs `rest` set to the whole
  // text, as nothing may be consumed.
  struct Case {
    std::string_view text;
    bool consumed = false;  // ConsumeDecimal
    uint64_t value = 0;     // its value, when consumed
    std::string_view rest = {};
    bool parsed = false;     // ParseDecimal: the whole text
    uint64_t saturated = 0;  // ConsumeDecimalSaturating at 1000; 0 for no digit
    const char* why;
  };
  const Case cases[] = {
      {.text = "0", .consumed = true, .value = 0, .parsed = true, .why = "zero"},
      {.text = "007",
       .consumed = true,
       .value = 7,
       .parsed = true,
       .saturated = 7,
       .why = "leading zeros"},
      {.text = "1000",
       .consumed = true,
       .value = 1000,
       .parsed = true,
       .saturated = 1000,
       .why = "at the ceiling"},
      {.text = "1001",
       .consumed = true,
       .value = 1001,
       .parsed = true,
       .saturated = 1000,
       .why = "above the ceiling"},
      {.text = "42 rest",
       .consumed = true,
       .value = 42,
       .rest = " rest",
       .saturated = 42,
       .why = "digits, then the caller's"},
      {.text = "", .why = "empty"},
      {.text = " 1", .rest = " 1", .why = "no blank before the digits"},
      {.text = "+1", .rest = "+1", .why = "no sign"},
      {.text = "-1", .rest = "-1", .why = "no minus"},
      {.text = "0x1F", .consumed = true, .value = 0, .rest = "x1F", .why = "decimal only"},
      {.text = "18446744073709551615",
       .consumed = true,
       .value = kMost,
       .parsed = true,
       .saturated = 1000,
       .why = "the largest 64-bit number"},
      {.text = "18446744073709551616",
       .rest = "18446744073709551616",
       .saturated = 1000,
       .why = "one more overflows"},
      {.text = "184467440737095516150",
       .rest = "184467440737095516150",
       .saturated = 1000,
       .why = "a digit more overflows"},
      {.text = "99999999999999999999999999999999 ",
       .rest = "99999999999999999999999999999999 ",
       .saturated = 1000,
       .why = "far beyond"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string_view text = c.text;
    // 12345 is the value of no row, so finding it afterwards proves that a failed call left
    // `value` alone.
    uint64_t value = 12345;
    EXPECT_EQ(ConsumeDecimal(&text, &value), c.consumed);
    EXPECT_EQ(value, c.consumed ? c.value : 12345);
    // For an accepted row made of digits only, `rest` keeps its empty default.
    EXPECT_EQ(text, c.rest);

    value = 12345;
    // Reads from c.text, because `text` may have lost its digits by now.
    EXPECT_EQ(ParseDecimal(c.text, &value), c.parsed);
    EXPECT_EQ(value, c.parsed ? c.value : 12345);

    // Restored so that the saturating reader sees the full input again.
    text = c.text;
    value = 12345;
    // The saturating reader fails only for want of a first digit, so rows that overflow
    // ConsumeDecimal succeed here: 18446744073709551616 is refused above but gives 1000.
    const bool digit = !c.text.empty() && c.text[0] >= '0' && c.text[0] <= '9';
    EXPECT_EQ(ConsumeDecimalSaturating(&text, 1000, &value), digit);
    EXPECT_EQ(value, digit ? c.saturated : 12345);
    if (digit) {
      // All digits must be gone even when the number was capped. In a text of digits only the
      // search returns npos; min turns that into the size, so substr gives an empty view instead
      // of throwing.
      EXPECT_EQ(text,
                c.text.substr(std::min(c.text.size(), c.text.find_first_not_of("0123456789"))));
    }
  }
  // With a ceiling below 9 the first digit alone exceeds it; 5 - 9 in unsigned arithmetic would
  // wrap and let the 9 through.
  std::string_view text = "9";
  uint64_t value = 1;
  ASSERT_TRUE(ConsumeDecimalSaturating(&text, 5, &value));
  EXPECT_EQ(value, 5u) << "a first digit above the ceiling";
  // Twenty nines exceed 2^64 - 1. At the highest possible ceiling a sum formed before the test
  // would wrap, so the limit must be checked first.
  text = std::string_view("99999999999999999999");
  ASSERT_TRUE(ConsumeDecimalSaturating(&text, kMost, &value));
  EXPECT_EQ(value, kMost) << "saturates at 2^64 - 1 without wrapping";
}

// Covers the sign, the white space and both ends of the 32-bit range. "- 7" gives 0 because the
// blank after the sign is no digit. "-2147483649" is capped at 2147483648 while being read and so
// ends at the minimum, while the same digits without the sign would give 2147483647.
TEST(AsciiTextTest, LeadingNumberReadsAsAtoiDoes) {
  struct Case {
    std::string_view text;
    int32_t want;
    const char* why;
  };
  const Case cases[] = {
      {.text = "110", .want = 110, .why = "digits"},
      {.text = " \t\r\n\v\f25x", .want = 25, .why = "white space before, a letter after"},
      {.text = "+7", .want = 7, .why = "a plus"},
      {.text = "-7", .want = -7, .why = "a minus"},
      {.text = "- 7", .want = 0, .why = "nothing between sign and digits"},
      {.text = "--7", .want = 0, .why = "one sign only"},
      {.text = "", .want = 0, .why = "empty"},
      {.text = "pop", .want = 0, .why = "no digits"},
      {.text = "2147483647", .want = 2147483647, .why = "the largest"},
      {.text = "2147483648", .want = 2147483647, .why = "clamped above"},
      {.text = "-2147483648", .want = -2147483647 - 1, .why = "the smallest"},
      {.text = "-2147483649", .want = -2147483647 - 1, .why = "clamped below"},
      {.text = "99999999999999999999999", .want = 2147483647, .why = "far beyond"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(LeadingNumber(c.text), c.want);
  }
}

}  // namespace
}  // namespace envoy
