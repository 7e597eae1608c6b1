/*
 * Builds messages and strings that each stress one part of the parser, and runs the parsing steps
 * over a message. The header makers return lines as the parser expects them, with an empty line
 * before the body. The request maker encodes a text first and cuts the result at CR LF. The runner
 * ignores whether single steps succeed and adds up the sizes they leave.
 */
#include "mime/GrowthCases.h"

#include <string>
#include <utility>

#include "mime/Base64Codec.h"
#include "mime/MimeMessage.h"
#include "mime/QuotedPrintable.h"

namespace envoy {

MessageLines MakeLongHeaderLineMessage(size_t n) {
  std::string to = "To: ";
  while (to.size() < n) to += "\"Some One (x)\" <some.one@example.org>, ";
  return {std::move(to), "MIME-Version: 1.0", "", "body"};
}

MessageLines MakeManyHeaderLinesMessage(size_t n) {
  MessageLines lines;
  lines.reserve(n + 2);
  for (size_t i = 0; i < n; ++i) {
    // Even lines share one name, so their values are joined into one growing table entry; odd
    // lines spread over at most 301 names.
    lines.push_back(i % 2 == 0 ? "Received: from relay" + std::to_string(i % 97)
                               : "X-Field-" + std::to_string(i % 301) + ": value");
  }
  lines.push_back("");
  lines.push_back("body");
  return lines;
}

MessageLines MakeFoldedLinesMessage(size_t n) {
  MessageLines lines;
  lines.reserve(n + 4);
  lines.push_back("Subject: start");
  // The leading tab makes each of these a continuation that unfolding appends to the Subject line.
  for (size_t i = 0; i < n; ++i) lines.push_back("\tcontinued line");
  lines.push_back("To: a@example.org");
  lines.push_back("");
  lines.push_back("body");
  return lines;
}

std::string MakeOpenParentheses(size_t n) { return std::string(n, '('); }

MessageLines MakeRequestMessage(size_t n, bool base64) {
  std::string text;
  text.reserve(n + 128);
  // Whole phrases are added, so the text may pass n by less than one phrase, which the extra 128
  // octets reserved leave room for.
  while (text.size() < n) {
    text += "<m:GetQuote xmlns:m=\"urn:x\"><symbol>caf\xc3\xa9 na\xc3\xafve</symbol>\r\n";
  }
  std::string body;
  if (base64) {
    EncodeBase64Body(text, &body);
  } else {
    EncodeQuotedPrintable(text, &body);
  }
  MessageLines lines = {
      "From: \"Client\" <client@example.org>",
      "To: <soap@example.net>",
      "MIME-Version: 1.0",
      "Message-Id: <1@example.org>",
      "Content-Type: text/xml; charset=\"utf-8\"",
      base64 ? "Content-Transfer-Encoding: base64" : "Content-Transfer-Encoding: quoted-printable",
      ""};
  size_t begin = 0;
  while (begin < body.size()) {
    size_t end = body.find("\r\n", begin);
    if (end == std::string::npos) end = body.size();
    lines.emplace_back(body, begin, end - begin);
    // Steps over CR LF; after a last line without one, begin lands past the end and the loop
    // stops.
    begin = end + 2;
  }
  return lines;
}

size_t ParseWholeMessage(MessageLines message) {
  MimeMessage parsed;
  // Unfolding moves the body lines up, so this index fits only the changed `message`, the one
  // DecodeBody gets below.
  const size_t body = parsed.ParseHeaderBlock(&message);
  std::string out;
  for (const char* name : {kHeaderTo, kHeaderFrom}) {
    if (const std::string* value = parsed.FindHeaderValue(name)) ExtractAddress(*value, &out);
  }
  if (const std::string* value = parsed.FindHeaderValue(kHeaderMimeVersion)) {
    IsSupportedMimeVersion(*value);
  }
  if (const std::string* value = parsed.FindHeaderValue(kHeaderMessageId)) {
    ExtractMessageId(*value, &out);
  }
  parsed.DecodeBody(body, message);
  return parsed.decodedBody.size() + out.size() + parsed.headerTable.size();
}

}  // namespace envoy
