// MimeMessage: the parsed form of one request mail, and the field-level parsers that read it.
//
// A MimeMessage is refilled for every message: ParseHeaderBlock clears every field, unfolds the
// header lines in place, and fills the header table; DecodeBody then reads the content type,
// charset and transfer encoding and decodes the body. The free functions parse single field
// values (addresses, the Message-Id, the MIME version, Content-Type and
// Content-Transfer-Encoding); ParseContentType also reads the Content-Type of an HTTP response.
//
// All text is byte strings, passed through without character-set conversion; upper-casing
// changes only the ASCII letters a-z. Every operation is one pass over its input. Nothing
// throws for malformed input: operations return false and leave the caller to report.
//
// Threads: a MimeMessage belongs to the one thread that processes the message; it has no lock.
// The free functions keep no state and may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/AsciiCase.h"
#include "mime/MessageLines.h"

namespace envoy {

// Header field name (the text before the first ':', upper-cased, not trimmed) to field value.
// A field that occurs more than once holds its values joined by ",".
using HeaderTable = std::map<std::string, std::string, std::less<>>;

// Content-Type parameter name (trimmed, upper-cased) to value (trimmed, quotes removed, case
// kept). A later parameter of the same name replaces an earlier one.
using ParameterTable = std::map<std::string, std::string, std::less<>>;

// Field and parameter names that the request pipeline looks up.
inline constexpr char kHeaderTo[] = "TO";
inline constexpr char kHeaderReplyTo[] = "REPLY-TO";
inline constexpr char kHeaderFrom[] = "FROM";
inline constexpr char kHeaderMimeVersion[] = "MIME-VERSION";
inline constexpr char kHeaderMessageId[] = "MESSAGE-ID";
inline constexpr char kHeaderSubject[] = "SUBJECT";
inline constexpr char kHeaderContentType[] = "CONTENT-TYPE";
inline constexpr char kHeaderContentTransferEncoding[] = "CONTENT-TRANSFER-ENCODING";
inline constexpr char kParameterCharset[] = "CHARSET";

// Transfer encoding names as ParseTransferEncoding stores them.
inline constexpr char kEncodingQuotedPrintable[] = "QUOTED-PRINTABLE";
inline constexpr char kEncodingBase64[] = "BASE64";

class MimeMessage {
 public:
  // Clears every field below, unfolds the header block of `lines` in place (a line that starts
  // with a space or a tab, other than the first line, is appended unchanged to the line before
  // it and removed from the sequence) and fills headerTable from the lines before the first
  // empty line. Returns the index of the first body line: the line after the first empty line,
  // or lines->size() when there is none (the body is then empty). Always succeeds.
  size_t ParseHeaderBlock(MessageLines* lines);

  // Looks up `name` (upper case, exact). On success sets *value (when not null) to the stored
  // value and returns true; returns false and leaves *value unchanged when there is no such
  // field.
  bool FindHeader(std::string_view name, std::string* value) const;

  // The stored value of `name`, or nullptr when there is no such field. Valid until the next
  // ParseHeaderBlock.
  const std::string* FindHeaderValue(std::string_view name) const;

  // Reads Content-Type (must be present, parse, and contain "TEXT/") into contentType and its
  // CHARSET parameter into charset, then Content-Transfer-Encoding (must be present and parse)
  // into transferEncoding, and decodes lines[first_body_line..] into decodedBody by
  // QUOTED-PRINTABLE or BASE64; any other encoding fails. charset and transferEncoding keep
  // what was read even when a later step fails. true when the body was decoded.
  bool DecodeBody(size_t first_body_line, const MessageLines& lines);

  HeaderTable headerTable;
  // type/subtype of the body, trimmed and upper-cased, e.g. "TEXT/XML".
  std::string contentType;
  // The CHARSET parameter of Content-Type, case kept; empty when absent.
  std::string charset;
  // Content-Transfer-Encoding without comments, trimmed and upper-cased; empty when absent.
  std::string transferEncoding;
  // The decoded body octets.
  std::string decodedBody;
};

// Removes comments and backslash escapes from *text in one pass. A backslash drops itself and
// the character after it (in quotes and in comments too); outside quotes '(' ... ')' comments
// nest, and a whole comment is replaced by one space; '"' is kept and toggles quoting. Returns
// false and leaves *text unchanged when a comment or a quoted string is left open, or a ')'
// closes no comment.
bool StripComments(std::string* text);

// Removes leading and trailing space, tab, CR, LF, vertical tab and form feed.
void TrimBlanks(std::string* text);

// Reads the address of a To, Reply-To or From value: after StripComments, the text of the first
// unquoted <...> pair, or else the whole text without its quoted parts, which must then contain
// '@'. An address that would carry a control character (any octet below 0x20 other than tab,
// or DEL) is refused, so that no byte of it can start a new line of an SMTP command or a new
// header. On success appends the address to *out and returns true; on failure *out is
// unchanged.
bool ExtractAddress(std::string_view value, std::string* out);

// Reads the identifier of a Message-Id value: the text between the first unquoted '<' and the
// following unquoted '>' (no comment removal; inside the brackets a backslash and the character
// after it are kept). On success appends it to *out and returns true; on failure *out is
// unchanged.
bool ExtractMessageId(std::string_view value, std::string* out);

// true when the value, after StripComments, contains "1.0".
bool IsSupportedMimeVersion(std::string_view value);

// Parses a Content-Type value: *type receives the text before the first ';', trimmed and
// upper-cased; *parameters is cleared and receives every "name=value" piece after it. Returns
// false (outputs unchanged) only when StripComments fails.
bool ParseContentType(std::string_view value, std::string* type, ParameterTable* parameters);

// Parses a Content-Transfer-Encoding value into *name: comments removed, trimmed, upper-cased.
// Returns false (output unchanged) only when StripComments fails.
bool ParseTransferEncoding(std::string_view value, std::string* name);

// UpperCaseAscii (platform/AsciiCase.h) changes the ASCII letters a-z of *text to A-Z.

}  // namespace envoy
