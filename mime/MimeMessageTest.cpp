/*
 * Runs the header, field and body parsers over tables of small inputs and compares both the
 * returned result and what was written. Where a parser can refuse its input, the output usually
 * starts with a marker text: a refusal must leave the marker alone, an appending parser must leave
 * it in front, and a replacing one must remove it. Body decoding is tested through
 * ParseHeaderBlock, because DecodeBody needs the header table and the body index which that call
 * produces. Table loops name the failing row, so one bad row does not hide the others.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/MimeMessage.h"

namespace envoy {
namespace {

// One row for the parsers that turn one string into another. When ok is false the loops ignore
// expected and compare with the starting value instead, so refused rows leave it empty. The input
// is a std::string rather than a char pointer so that a row can hold a NUL octet.
struct TextCase {
  std::string input;
  bool ok;
  std::string expected;  // the result when ok
  const char* why;
};

TEST(ParseHeaderBlockTest, KeysValuesUnfoldingAndBodyPosition) {
  // Thirteen lines go in. The two that start with a blank before the empty line are joined to
  // "Received", which leaves eleven: the empty line moves to index 8 and the body starts at 9.
  MessageLines lines = {
      "to: a@example.org",     // lower-case name found under TO
      "Subject:  two blanks",  // one blank taken, the second kept
      "X-Tight:nospace",       // no blank: whole value
      "X-Empty:",              // colon at the end: empty value
      "X-Name :value",         // blank before the colon stays in the key
      "Received: first",       // folded with a tab
      "\tsecond",
      "  third",
      "no colon here",      // ignored
      "To: b@example.org",  // repeated field joined with ','
      "",
      "body line 1",
      "\tbody continuation is not unfolded",
  };
  MimeMessage message;
  // Set by hand so that the check after parsing shows the field being cleared; a new message would
  // have an empty body anyway.
  message.decodedBody = "left over";
  const size_t body = message.ParseHeaderBlock(&lines);

  EXPECT_TRUE(message.decodedBody.empty());
  // ASSERT rather than EXPECT, because the fixed indexes below would read past the end if
  // unfolding left fewer lines.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[5], "Received: first\tsecond  third");
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(body, 9u);
  EXPECT_EQ(lines[body], "body line 1");
  EXPECT_EQ(lines[body + 1], "\tbody continuation is not unfolded");

  struct Expect {
    const char* key;
    const char* value;  // nullptr: not present
  } expectations[] = {
      {"TO", "a@example.org,b@example.org"},
      {"SUBJECT", " two blanks"},
      {"X-TIGHT", "nospace"},
      {"X-EMPTY", ""},
      {"X-NAME ", "value"},
      {"X-NAME", nullptr},
      {"RECEIVED", "first\tsecond  third"},
      {"to", nullptr},
  };
  // A missing key must also leave the caller's string alone, hence the marker value. The "to" row
  // shows that lookup does not fold case: the caller has to pass the upper-case name.
  for (const Expect& e : expectations) {
    SCOPED_TRACE(e.key);
    std::string value = "unchanged";
    EXPECT_EQ(message.FindHeader(e.key, &value), e.value != nullptr);
    EXPECT_EQ(value, e.value != nullptr ? e.value : "unchanged");
  }
  // Six keys from eight unfolded header lines: the two To lines share one entry and the line
  // without a colon adds none.
  EXPECT_EQ(message.headerTable.size(), 6u);
}

TEST(ParseHeaderBlockTest, EdgesOfTheBlock) {
  {
    SCOPED_TRACE("no empty line: everything is header, body empty");
    MessageLines lines = {"From: a@b", "Subject: x"};
    MimeMessage message;
    // With no empty line the result equals lines.size(), an index DecodeBody accepts as an empty
    // body.
    EXPECT_EQ(message.ParseHeaderBlock(&lines), 2u);
    EXPECT_TRUE(message.FindHeader("SUBJECT", nullptr));
  }
  {
    SCOPED_TRACE("a first line that starts with a blank is an ordinary line");
    MessageLines lines = {" X: y", "\tZ", "", "b"};
    MimeMessage message;
    // The tab line joins the first one, so the empty line is at index 1 and the body at 2. The
    // leading blank stays in the key, which is why the lookup below asks for " X".
    EXPECT_EQ(message.ParseHeaderBlock(&lines), 2u);
    EXPECT_EQ(lines, (MessageLines{" X: y\tZ", "", "b"}));
    EXPECT_TRUE(message.FindHeader(" X", nullptr));
  }
  {
    SCOPED_TRACE("empty message");
    MessageLines lines;
    MimeMessage message;
    EXPECT_EQ(message.ParseHeaderBlock(&lines), 0u);
  }
  {
    SCOPED_TRACE("refilled: nothing survives from the previous message");
    MessageLines first = {"To: a@b", "Content-Type: text/xml", "Content-Transfer-Encoding: base64",
                          "", "QUJD"};
    MimeMessage message;
    size_t body = message.ParseHeaderBlock(&first);
    // The first message must really decode. Otherwise the fields checked below could be empty
    // because they were never filled, and the test would prove nothing about clearing.
    ASSERT_TRUE(message.DecodeBody(body, first));
    MessageLines second = {"From: c@d", ""};
    message.ParseHeaderBlock(&second);
    EXPECT_FALSE(message.FindHeader("TO", nullptr));
    EXPECT_TRUE(message.contentType.empty());
    EXPECT_TRUE(message.transferEncoding.empty());
    EXPECT_TRUE(message.decodedBody.empty());
  }
}

// The row "a) (b" has as many opening as closing parentheses and still fails, so comparing totals
// is not enough: depth must never drop below zero. In "a(b(c)d)e" depth goes 1, 2, 1, 0, and the
// single blank stands for the whole outer comment.
TEST(StripCommentsTest, Table) {
  const TextCase cases[] = {
      {"a@b (Name)", true, "a@b  ", "blank before the comment plus the one replacing it"},
      {"a(b(c)d)e", true, "a e", "nested comment becomes one blank"},
      {"\"(not a comment)\"", true, "\"(not a comment)\"", "parentheses inside quotes kept"},
      {"a\\(b\\)c", true, "abc", "backslash drops itself and the next character"},
      {"\"q\\\"x\"", true, "\"qx\"", "escaped quote inside quotes"},
      {"(a \\) b)", true, " ", "escaped ')' inside a comment"},
      {"(\"open quote in comment)", true, " ", "a quote inside a comment does not count"},
      {"tail\\", true, "tail", "backslash at the end drops itself"},
      {"", true, "", "empty"},
      {"(open", false, "", "unclosed comment"},
      {"close)", false, "", "')' closes nothing"},
      {"\"open", false, "", "unclosed quote"},
      {"a) (b", false, "", "close before open"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.why);
    std::string text = c.input;
    EXPECT_EQ(StripComments(&text), c.ok);
    // A refused text must come back exactly as given, even when the fault shows only at its end,
    // as with an unclosed comment.
    EXPECT_EQ(text, c.ok ? c.expected : c.input);
  }
}

TEST(TrimBlanksTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n\v\fx y\f\v\n\r\t ", "x y"}, {"   ", ""}, {"", ""}, {"x", "x"}, {"x ", "x"}};
  for (const auto& [input, expected] : cases) {
    std::string text = input;
    TrimBlanks(&text);
    EXPECT_EQ(text, expected) << "input [" << input << "]";
  }
}

TEST(ExtractAddressTest, Table) {
  // The NUL row passes its length, 7, explicitly. Built from the bare literal, the string would
  // stop at the NUL and become "<a@b", which fails for its unclosed bracket and would never reach
  // the control-character check. Results are not trimmed: in the John Doe row one blank was in the
  // input and the other replaces the comment.
  const TextCase cases[] = {
      {"a@example.org", true, "a@example.org", "plain address"},
      {"<a@example.org>", true, "a@example.org", "bracketed"},
      {"\"Doe, John\" <jd@example.org>", true, "jd@example.org", "quoted name with comma"},
      {"jd@example.org (John Doe)", true, "jd@example.org  ", "comment leaves two blanks"},
      {"<postmaster>", true, "postmaster", "bracketed local name needs no '@'"},
      {"a@b, c@d", true, "a@b, c@d", "unbracketed list is taken whole"},
      {"<a@b>, <c@d>", true, "a@b", "first bracketed address of a list"},
      {"<x<a@b>", true, "a@b", "a second '<' starts the address again"},
      {"<\"odd name\"@b>", true, "odd name@b", "quotes inside brackets are dropped"},
      {"\"x <y@z>\" w@v", true, " w@v", "brackets inside quotes are not an address"},
      {"Name <a@b", false, "", "unclosed angle bracket"},
      {"\"Name <a@b>", false, "", "unclosed quote"},
      {"just a name", false, "", "no brackets and no '@'"},
      {"a@b (comment", false, "", "comment left open"},
      {"", false, "", "empty"},
      {"<a@b\rRCPT TO:c@d>", false, "", "CR inside the address"},
      {"a@b\nRCPT TO:c@d", false, "", "LF inside the address"},
      {std::string("<a@b\0c>", 7), false, "", "NUL inside the address"},
      {"<a@b\x1b>", false, "", "escape character"},
      {"<a@b\x7f>", false, "", "DEL"},
      {"a@b,\tc@d", true, "a@b,\tc@d", "a tab from unfolding is kept"},
      {"\"evil\rname\" <a@b>", true, "a@b", "control characters in dropped parts are harmless"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.why);
    std::string out = "prefix:";
    EXPECT_EQ(ExtractAddress(c.input, &out), c.ok);
    EXPECT_EQ(out, c.ok ? "prefix:" + c.expected : "prefix:");
  }
}

TEST(ExtractMessageIdTest, Table) {
  // Unlike addresses, the identifier keeps its quotes and backslashes, so these rows expect the
  // text between the brackets octet for octet. Quotes and backslashes still decide which '<' and
  // '>' count.
  const TextCase cases[] = {
      {"<123@host>", true, "123@host", "ordinary"},
      {"  <abc>  (comment)", true, "abc", "no '@' needed, surroundings ignored"},
      {"123@host", false, "", "no angle brackets"},
      {"<123@host", false, "", "not closed"},
      {"\"<x>\" <y@z>", true, "y@z", "brackets in quotes outside are skipped"},
      {"<a\"b>c\"d>", true, "a\"b>c\"d", "quotes inside are kept and protect '>'"},
      {"<a\\>b>", true, "a\\>b", "backslash pair inside is kept"},
      {"\\<a> <b>", true, "b", "escaped '<' outside is skipped"},
      {"<a\\", false, "", "trailing backslash inside, never closed"},
      {"", false, "", "empty"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.why);
    std::string out = "p";
    EXPECT_EQ(ExtractMessageId(c.input, &out), c.ok);
    EXPECT_EQ(out, c.ok ? "p" + c.expected : "p");
  }
}

TEST(IsSupportedMimeVersionTest, Table) {
  // The search runs on the stripped text. "(1.0)" shrinks to one blank and "1.\0" to "1.", so
  // neither contains the version, while "(c)1.0" becomes " 1.0" and does.
  const std::pair<const char*, bool> cases[] = {
      {"1.0", true},        {"1.0 (produced by x)", true},
      {"   1.0", true},     {"(c)1.0", true},
      {"1.1", false},       {"", false},
      {"1.0 (open", false}, {"(1.0)", false},
      {"1.\\0", false},
  };
  for (const auto& [value, ok] : cases) {
    EXPECT_EQ(IsSupportedMimeVersion(value), ok) << value;
  }
}

TEST(ParseContentTypeTest, Table) {
  struct Case {
    const char* value;
    bool ok;
    const char* type;
    ParameterTable parameters;
  } cases[] = {
      {"text/xml; charset=\"utf-8\"", true, "TEXT/XML", {{"CHARSET", "utf-8"}}},
      {"text/xml", true, "TEXT/XML", {}},
      {"  Text/Plain ; CharSet = ISO-8859-1 ; format=flowed",
       true,
       "TEXT/PLAIN",
       {{"CHARSET", "ISO-8859-1"}, {"FORMAT", "flowed"}}},
      {"text/xml; charset=a; charset=b", true, "TEXT/XML", {{"CHARSET", "b"}}},
      {"text/xml; junk; =x; a==b", true, "TEXT/XML", {{"", "x"}, {"A", "=b"}}},
      {"text/xml (comment); charset=utf-8 (c)", true, "TEXT/XML", {{"CHARSET", "utf-8"}}},
      {"text/xml; name=\"a;b\"", true, "TEXT/XML", {{"NAME", "a"}}},
      {"text/xml; x=\"one\" \"two\"", true, "TEXT/XML", {{"X", "one\" \"two"}}},
      {"text/xml; x=  \"  spaced  \"  ", true, "TEXT/XML", {{"X", "  spaced  "}}},
      {"", true, "", {}},
      {"text/xml; charset=(open", false, "old", {{"OLD", "kept"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string type = "old";
    // The old entry must vanish on success, even when the new value has no parameters, and survive
    // when the comment is left open.
    ParameterTable parameters = {{"OLD", "kept"}};
    EXPECT_EQ(ParseContentType(c.value, &type, &parameters), c.ok);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(parameters, c.parameters);
  }
}

TEST(ParseTransferEncodingTest, Table) {
  const TextCase cases[] = {
      {" Quoted-Printable ", true, "QUOTED-PRINTABLE", "trimmed and upper-cased"},
      {"base64 (because)", true, "BASE64", "comment removed"},
      {"7bit", true, "7BIT", "any name is read"},
      {"base64 (", false, "", "open comment"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.why);
    std::string name = "old";
    EXPECT_EQ(ParseTransferEncoding(c.input, &name), c.ok);
    EXPECT_EQ(name, c.ok ? c.expected : "old");
  }
}

TEST(DecodeBodyTest, Table) {
  // The expected fields record how far DecodeBody got before it stopped. A type that is not text
  // is still stored but the encoding is not read; 7bit is stored and then refused; a base64 error
  // comes last, with type and encoding both set and the body empty.
  struct Case {
    std::vector<std::string> headers;
    std::vector<std::string> body;
    bool ok;
    const char* contentType;
    const char* charset;
    const char* transferEncoding;
    std::string decoded;
    const char* why;
  } cases[] = {
      {{"Content-Type: text/xml; charset=utf-8", "Content-Transfer-Encoding: quoted-printable"},
       {"<a>=3D</a>"},
       true,
       "TEXT/XML",
       "utf-8",
       "QUOTED-PRINTABLE",
       "<a>=</a>\r\n",
       "quoted-printable"},
      {{"Content-Type: text/xml", "Content-Transfer-Encoding: BASE64"},
       {"PGE+", "PC9h", "Pg=="},
       true,
       "TEXT/XML",
       "",
       "BASE64",
       "<a></a>",
       "base64 over lines"},
      {{"Content-Type: application/soap+xml", "Content-Transfer-Encoding: base64"},
       {"QUJD"},
       false,
       "APPLICATION/SOAP+XML",
       "",
       "",
       "",
       "not a text type"},
      {{"Content-Type: text/xml; charset=x", "Content-Transfer-Encoding: 7bit"},
       {"plain"},
       false,
       "TEXT/XML",
       "x",
       "7BIT",
       "",
       "7bit is not accepted, but is recorded"},
      {{"Content-Transfer-Encoding: base64"}, {"QUJD"}, false, "", "", "", "", "no Content-Type"},
      {{"Content-Type: text/plain"},
       {"QUJD"},
       false,
       "TEXT/PLAIN",
       "",
       "",
       "",
       "no Content-Transfer-Encoding"},
      {{"Content-Type: text/xml (", "Content-Transfer-Encoding: base64"},
       {"QUJD"},
       false,
       "",
       "",
       "",
       "",
       "Content-Type does not parse"},
      {{"Content-Type: text/xml", "Content-Transfer-Encoding: base64 ("},
       {"QUJD"},
       false,
       "TEXT/XML",
       "",
       "",
       "",
       "Content-Transfer-Encoding does not parse"},
      {{"Content-Type: text/xml", "Content-Transfer-Encoding: base64"},
       {"QUJD "},
       false,
       "TEXT/XML",
       "",
       "BASE64",
       "",
       "base64 with a trailing blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MessageLines lines = c.headers;
    // The separator makes ParseHeaderBlock return headers.size() + 1, the index of the first body
    // line. Without it the body lines would be read as headers.
    lines.push_back("");
    lines.insert(lines.end(), c.body.begin(), c.body.end());
    MimeMessage message;
    const size_t body = message.ParseHeaderBlock(&lines);
    // Quoted-printable ends each line with CR LF unless a soft break removes it: in "<a>=3D</a>"
    // the escape gives 3 * 16 + 13 = 61, which is '=', and CR LF follows. Base64 adds no line
    // ends, so its three body lines join into seven octets.
    EXPECT_EQ(message.DecodeBody(body, lines), c.ok);
    EXPECT_EQ(message.contentType, c.contentType);
    EXPECT_EQ(message.charset, c.charset);
    EXPECT_EQ(message.transferEncoding, c.transferEncoding);
    EXPECT_EQ(message.decodedBody, c.decoded);
  }
  for (const char* encoding : {"base64", "quoted-printable"}) {
    SCOPED_TRACE(std::string("header only, ") + encoding);
    MessageLines lines = {"Content-Type: text/xml",
                          std::string("Content-Transfer-Encoding: ") + encoding};
    MimeMessage message;
    // The nested call is safe in either argument order: lines is bound by reference, and
    // DecodeBody's body starts only after ParseHeaderBlock has filled the table. The index equals
    // lines.size(), so no body line is decoded and the result is still true.
    EXPECT_TRUE(message.DecodeBody(message.ParseHeaderBlock(&lines), lines));
    EXPECT_EQ(message.decodedBody, "");
  }
}

}  // namespace
}  // namespace envoy
