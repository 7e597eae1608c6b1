/*
 * Runs a table of header texts through the real header parser and then IsAutomaticResponse,
 * comparing the reason word with the one each row expects. ReasonFor turns a row's text into
 * message lines, parses them and folds the yes/no result and the reason into one string, where ""
 * stands for a request. A row therefore tests the parsing of names, folds and repeated fields
 * together with the classification.
 */
#include <gtest/gtest.h>

#include <string>

#include "session/AutomaticResponse.h"

namespace envoy {
namespace {

// The reason IsAutomaticResponse gives for a mail with `header_lines` (CR LF separated) before
// an ordinary request's fields, or "" when it is a request.
std::string ReasonFor(const std::string& header_lines) {
  MessageLines lines;
  // `header_lines` must be empty or end in CR LF, or its last field would run into From. The
  // closing CR LF here also matters: the loop below drops text after the last one.
  const std::string text = header_lines + "From: <alice@client.example>\r\nMIME-Version: 1.0\r\n";
  // For "Precedence: bulk\r\n", `end` is 16 and the next `start` 18, so lines are stored without
  // CR LF. A folded field becomes two lines, left for ParseHeaderBlock to join.
  for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  // The empty line ends the header block, keeping "body" out of the fields.
  lines.push_back("");
  lines.push_back("body");
  MimeMessage message;
  message.ParseHeaderBlock(&lines);
  // A marker that is no reason word, so a write to `reason` on a false result shows up.
  const char* reason = "unchanged";
  if (!IsAutomaticResponse(message, &reason)) {
    EXPECT_STREQ(reason, "unchanged");
    return "";
  }
  return reason;
}

// The last three rows list their fields in the reverse of the checking order, so taking the first
// field in the mail would fail them.
TEST(AutomaticResponseTest, RecognisesEachKindOfAutomaticMail) {
  struct Case {
    const char* headers;
    const char* reason;
    const char* why;
  } cases[] = {
      {"", "", "an ordinary request"},
      {"Auto-Submitted: auto-replied\r\n", "AUTO-SUBMITTED", "out-of-office reply"},
      {"auto-submitted: Auto-Replied (vacation)\r\n", "AUTO-SUBMITTED", "case and a comment"},
      {"Auto-Submitted:\t auto-notified; owner-email=\"x@client.example\"\r\n", "AUTO-SUBMITTED",
       "notification with a parameter"},
      {"Auto-Submitted: auto-replied (never closed\r\n", "AUTO-SUBMITTED",
       "an open comment leaves the value as it is"},
      {"Auto-Submitted: auto-generated\r\nAuto-Submitted: auto-replied\r\n", "AUTO-SUBMITTED",
       "either of two fields counts"},
      {"Auto-Submitted: auto-generated\r\n", "", "a program's own request is answered"},
      {"Auto-Submitted: no\r\n", "", "explicitly not automatic"},
      {"Auto-Submitted : auto-replied\r\n", "", "a blank before the colon is another field"},
      {"X-Auto-Submitted: auto-replied\r\n", "", "another field name"},
      {"Content-Type: multipart/report; report-type=delivery-status;\r\n\tboundary=\"b,1\"\r\n",
       "REPORT", "delivery status notification, folded"},
      {"Content-Type: Multipart/Report\r\n", "REPORT", "type in mixed case"},
      {"Content-Type: multipart/mixed; boundary=b\r\n", "", "another multipart type"},
      {"Content-Type: text/xml; note=\"multipart/report\"\r\n", "", "a parameter is not the type"},
      {"Return-Path: <>\r\n", "NULL-SENDER", "bounce"},
      {"Return-Path:< >  (mailer-daemon)\r\n", "NULL-SENDER", "blanks and a comment"},
      {"Return-Path: <bob@client.example>\r\n", "", "a real sender"},
      {"Return-Path:\r\n", "", "empty"},
      {"Precedence: bulk\r\n", "PRECEDENCE", "bulk"},
      {"Precedence: JUNK\r\n", "PRECEDENCE", "junk, upper case"},
      {"Precedence:  list \r\n", "PRECEDENCE", "list, with blanks"},
      {"Precedence: first-class\r\n", "", "another precedence"},
      {"Precedence: bulky\r\n", "", "the whole word must match"},
      {"Precedence: bulk\r\nReturn-Path: <>\r\nContent-Type: multipart/report\r\n"
       "Auto-Submitted: auto-replied\r\n",
       "AUTO-SUBMITTED", "all four: Auto-Submitted comes first"},
      {"Precedence: bulk\r\nReturn-Path: <>\r\nContent-Type: multipart/report\r\n", "REPORT",
       "then the report type"},
      {"Precedence: bulk\r\nReturn-Path: <>\r\n", "NULL-SENDER", "then the null sender"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(ReasonFor(c.headers), c.reason) << c.headers;
  }
}

}  // namespace
}  // namespace envoy
