/*
 * Checks ParseJson and the lookups of JsonValue from outside, through the public header alone. Two
 * of the tests run tables of texts: one compares converted integers, the other the exact error
 * text with its offset, so a change to a message or to where the reader stops shows up here. The
 * others cover a realistic response, error texts that must not repeat their input, and objects
 * large enough to need the hashed check for repeated names.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "net/JsonText.h"

namespace envoy {
namespace {

using namespace std::string_literals;

// One response that holds every JsonType, with space, tab, CR and LF between the tokens.
TEST(JsonTextTest, TokenResponseRead) {
  // The first value mixes an escaped slash, a two-octet character and a surrogate pair; d83d with
  // de00 is U+1F600, the octets F0 9F 98 80 expected below.
  const std::string text =
      " {\"access_token\":\"a\\/b\\u00e9\\ud83d\\ude00\",\"token_type\":\"Bearer\",\r\n"
      "\t\"expires_in\":3600,\"ok\":true,\"no\":false,\"none\":null,"
      "\"scope\":[\"x\",{\"y\":[]}],\"ratio\":-0.5e+3} ";
  JsonValue value;
  std::string err;
  // ASSERT rather than EXPECT: the lines below would follow null pointers if the text had not been
  // read.
  ASSERT_TRUE(ParseJson(text, &value, &err)) << err;
  ASSERT_EQ(value.type, JsonType::kObject);
  // Must come before the next line, which dereferences the pointer.
  ASSERT_NE(value.StringMember("access_token"), nullptr);
  EXPECT_EQ(*value.StringMember("access_token"), "a/b\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(*value.StringMember("token_type"), "Bearer");
  EXPECT_EQ(value.StringMember("expires_in"), nullptr) << "a number is not a string";
  EXPECT_EQ(value.StringMember("Access_Token"), nullptr) << "names are case-sensitive";
  int64_t seconds = 0;
  // Also leaves 3600 in `seconds`, which the failed conversion at the end must not change.
  ASSERT_TRUE(value.Member("expires_in")->AsInteger(&seconds));
  EXPECT_EQ(seconds, 3600);
  EXPECT_TRUE(value.Member("ok")->boolean);
  EXPECT_EQ(value.Member("no")->type, JsonType::kBool);
  EXPECT_FALSE(value.Member("no")->boolean);
  EXPECT_EQ(value.Member("none")->type, JsonType::kNull);
  const JsonValue* scope = value.Member("scope");
  ASSERT_EQ(scope->items.size(), 2u);
  EXPECT_EQ(scope->items[0].text, "x");
  EXPECT_EQ(scope->items[1].Member("y")->type, JsonType::kArray);
  // A number is kept as written, with sign, fraction and exponent, and is not normalised.
  EXPECT_EQ(value.Member("ratio")->text, "-0.5e+3");
  EXPECT_FALSE(value.Member("ratio")->AsInteger(&seconds));
  EXPECT_EQ(seconds, 3600) << "unchanged on failure";
}

// The texts are all valid JSON; what differs is whether AsInteger accepts the value. The cases go
// to both ends of int64_t and one step beyond each.
TEST(JsonTextTest, Integers) {
  struct Case {
    std::string text;
    bool integer;
    // Left at 0 and not looked at when `integer` is false.
    int64_t want = 0;
  };
  // "5.0" and "5e0" equal 5 but are not written as integers, so they are refused; "\"5\"" has the
  // right digits but is a string.
  const Case cases[] = {
      {.text = "0", .integer = true, .want = 0},
      {.text = "-0", .integer = true, .want = 0},
      {.text = "5", .integer = true, .want = 5},
      {.text = "9223372036854775807", .integer = true, .want = INT64_MAX},
      {.text = "-9223372036854775808", .integer = true, .want = INT64_MIN},
      {.text = "9223372036854775808", .integer = false},
      {.text = "-9223372036854775809", .integer = false},
      {.text = "99999999999999999999999", .integer = false},
      {.text = "5.0", .integer = false},
      {.text = "5e0", .integer = false},
      {.text = "\"5\"", .integer = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonValue value;
    std::string err;
    ASSERT_TRUE(ParseJson(c.text, &value, &err)) << err;
    // Differs from every wanted value, so a conversion that fails but still writes, or succeeds
    // without writing, is noticed.
    int64_t number = 42;
    EXPECT_EQ(value.AsInteger(&number), c.integer);
    EXPECT_EQ(number, c.integer ? c.want : 42);
  }
}

// Runs accepted and refused texts through one table; `err` gives both the expected result and the
// expected message.
TEST(JsonTextTest, StrictGrammar) {
  struct Case {
    std::string text;
    std::string err = {};  // empty: the text is read
    // Names the case in the output, since many of the texts are hard to read or hold unprintable
    // octets.
    std::string why = {};
  };
  // 64 brackets are the last depth allowed. One more fails at offset 64, where the 65th bracket
  // stands, because the depth is tested before the bracket is passed.
  const std::string deep_ok = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  const std::string too_deep =
      std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
  // Offsets count octets from 0 and show where the reader stood. In {"a":1,"a":2} the repeated
  // name starts at 7, and the offset points there, not behind the name. A bad UTF-8 sequence is
  // reported at its first octet, a lone surrogate after the escape that was read. The text with a
  // raw NUL needs the s suffix, since a plain literal would end at the NUL when made into a
  // string.
  const Case cases[] = {
      {.text = "\"\"", .why = "an empty string"},
      {.text = "[]", .why = "an empty array"},
      {.text = " {} ", .why = "an empty object with white space"},
      {.text = deep_ok, .why = "nesting at the limit"},
      {.text = "\"\x7F\"", .why = "DEL is not a control character in JSON"},
      {.text = "\"\xF4\x8F\xBF\xBF\"", .why = "U+10FFFF"},
      {.text = "", .err = "JSON text: missing value at offset 0", .why = "nothing"},
      {.text = "  ", .err = "JSON text: missing value at offset 2", .why = "white space only"},
      {.text = too_deep, .err = "JSON text: nesting too deep at offset 64", .why = "too deep"},
      {.text = "{} x", .err = "JSON text: text after the value at offset 3", .why = "trailing"},
      {.text = "{}{}", .err = "JSON text: text after the value at offset 2", .why = "two values"},
      {.text = "\f1", .err = "JSON text: unexpected character at offset 0", .why = "form feed"},
      {.text = "{\"a\":1,\"a\":2}",
       .err = "JSON text: member named twice at offset 7",
       .why = "duplicate member"},
      {.text = "{\"a\":1,}",
       .err = "JSON text: missing member name at offset 7",
       .why = "trailing comma in an object"},
      {.text = "[1,]",
       .err = "JSON text: unexpected character at offset 3",
       .why = "trailing comma in an array"},
      {.text = "{a:1}",
       .err = "JSON text: missing member name at offset 1",
       .why = "unquoted name"},
      {.text = "{\"a\" 1}", .err = "JSON text: missing ':' at offset 5", .why = "no colon"},
      {.text = "{\"a\":1", .err = "JSON text: unterminated object at offset 6", .why = "open"},
      {.text = "[1 2]", .err = "JSON text: missing ',' or ']' at offset 3", .why = "no comma"},
      {.text = "['a']",
       .err = "JSON text: unexpected character at offset 1",
       .why = "single quotes"},
      {.text = "tru", .err = "JSON text: unknown word at offset 0", .why = "cut literal"},
      {.text = "True",
       .err = "JSON text: unexpected character at offset 0",
       .why = "literals are lower case"},
      {.text = "NaN", .err = "JSON text: unexpected character at offset 0", .why = "NaN"},
      {.text = "-Infinity", .err = "JSON text: bad number at offset 1", .why = "Infinity"},
      {.text = "+1", .err = "JSON text: unexpected character at offset 0", .why = "plus sign"},
      {.text = "01", .err = "JSON text: leading zero in number at offset 1", .why = "octal"},
      {.text = "-", .err = "JSON text: bad number at offset 1", .why = "sign alone"},
      {.text = "1.", .err = "JSON text: bad fraction at offset 2", .why = "empty fraction"},
      {.text = ".5", .err = "JSON text: unexpected character at offset 0", .why = "bare dot"},
      {.text = "1e", .err = "JSON text: bad exponent at offset 2", .why = "empty exponent"},
      {.text = "1e+", .err = "JSON text: bad exponent at offset 3", .why = "signed nothing"},
      {.text = "\"abc", .err = "JSON text: unterminated string at offset 4", .why = "open"},
      {.text = "\"a\nb\"",
       .err = "JSON text: control character in string at offset 2",
       .why = "raw line feed"},
      {.text = "\"a\0b\""s,
       .err = "JSON text: control character in string at offset 2",
       .why = "raw NUL"},
      {.text = "\"\\x41\"", .err = "JSON text: bad escape at offset 2", .why = "\\x escape"},
      {.text = "\"\\u12G4\"", .err = "JSON text: bad \\u escape at offset 3", .why = "bad hex"},
      {.text = "\"\\u12", .err = "JSON text: short \\u escape at offset 3", .why = "cut hex"},
      {.text = "\"\\ud83d\"",
       .err = "JSON text: lone high surrogate at offset 7",
       .why = "high surrogate alone"},
      {.text = "\"\\ud83d\\u0041\"",
       .err = "JSON text: lone high surrogate at offset 13",
       .why = "high surrogate before a plain unit"},
      {.text = "\"\\ude00\"",
       .err = "JSON text: lone low surrogate at offset 7",
       .why = "low surrogate alone"},
      {.text = "\"\xC0\x80\"", .err = "JSON text: bad UTF-8 at offset 1", .why = "overlong NUL"},
      {.text = "\"\xE0\x80\xAF\"",
       .err = "JSON text: bad UTF-8 at offset 1",
       .why = "overlong slash"},
      {.text = "\"\xED\xA0\x80\"",
       .err = "JSON text: bad UTF-8 at offset 1",
       .why = "an encoded surrogate"},
      {.text = "\"\xF4\x90\x80\x80\"",
       .err = "JSON text: bad UTF-8 at offset 1",
       .why = "above U+10FFFF"},
      {.text = "\"\xC3\"", .err = "JSON text: bad UTF-8 at offset 1", .why = "cut sequence"},
      {.text = "\"\x80\"", .err = "JSON text: bad UTF-8 at offset 1", .why = "continuation"},
      {.text = "\xEF\xBB\xBF{}",
       .err = "JSON text: unexpected character at offset 0",
       .why = "a byte order mark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    JsonValue value;
    std::string err;
    // EXPECT lets the remaining cases run after a failure.
    EXPECT_EQ(ParseJson(c.text, &value, &err), c.err.empty());
    // For accepted texts this also checks that the error string stays empty.
    EXPECT_EQ(err, c.err);
  }
}

// Error texts may end up in logs, so they must not carry any of the input.
TEST(JsonTextTest, ErrorsNeverQuoteTheText) {
  const std::string secret = "s3cr3t-refresh-token";
  // Four ways to fail near the secret: a repeated member, a raw line feed right after it, an
  // object left open, and the secret itself as the whole text, which fails on its first letter.
  const std::string texts[] = {
      "{\"refresh_token\":\"" + secret + "\",\"refresh_token\":\"" + secret + "\"}",
      "{\"refresh_token\":\"" + secret + "\n\"}",
      "{\"refresh_token\":\"" + secret + "\"",
      secret,
  };
  for (const std::string& text : texts) {
    JsonValue value;
    std::string err;
    EXPECT_FALSE(ParseJson(text, &value, &err));
    // Searching for the first part only also catches a message that quotes a shortened piece.
    EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
  }
}

// No time is measured here; the size does the work. Comparing 100000 names pairwise would take
// about five billion comparisons.
TEST(JsonTextTest, CostIsLinear) {
  // Many members, long strings and long arrays read in time proportional to their size.
  std::string object = "{";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) object += ',';
    // Each member holds an array with a string and a number, so nested values are read while the
    // outer object keeps growing.
    object += "\"m" + std::to_string(i) + "\":[\"" + std::string(20, 'x') + "\",1.5]";
  }
  object += '}';
  JsonValue value;
  std::string err;
  ASSERT_TRUE(ParseJson(object, &value, &err)) << err;
  EXPECT_EQ(value.members.size(), 100000u);
  // The last member shows that the values still belong to their names after all the growth.
  EXPECT_EQ(value.Member("m99999")->items[1].text, "1.5");
  // A name that comes again after many others is still found.
  object.back() = ',';
  // The comma has replaced the closing brace, so the present length is the offset at which the
  // quote of the repeated "m5" will stand.
  const size_t again_at = object.size();
  object += "\"m5\":0}";
  // `value` still holds the large object; ParseJson clears it before reading.
  EXPECT_FALSE(ParseJson(object, &value, &err));
  EXPECT_EQ(err, "JSON text: member named twice at offset " + std::to_string(again_at));
  // These counts lie around the limit of 16 at which the check turns from direct search to the
  // table. With 15 members the repeat is found by search; with 16 the table is built on that very
  // call; with 17 and 40 the name was entered in the table when first seen.
  for (int members : {15, 16, 17, 40}) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += "\"n" + std::to_string(i) + "\":1,";
    // Repeats the newest name, the one whose entry was made last.
    text += "\"n" + std::to_string(members - 1) + "\":2}";
    EXPECT_FALSE(ParseJson(text, &value, &err)) << members;
    // Compares only the start of the message, because the offset changes with the number of
    // members.
    EXPECT_EQ(err.rfind("JSON text: member named twice at offset ", 0), 0u) << members;
  }
}

}  // namespace
}  // namespace envoy
