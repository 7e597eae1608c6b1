/*
 * Turns the lines of a mail message into a header table and a decoded text body, and picks single
 * values out of header fields. ParseHeaderBlock comes first: it unfolds the lines in place, fills
 * the table and returns the index where the body starts. DecodeBody then takes that index with the
 * same changed lines, reads type and encoding from the table and chooses the decoder. The field
 * parsers keep no state and can be used alone; all but ExtractMessageId strip comments first.
 */
#include "mime/MimeMessage.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>

#include "mime/Base64Codec.h"
#include "mime/QuotedPrintable.h"

namespace envoy {
namespace {

bool IsFoldingBlank(char c) { return c == ' ' || c == '\t'; }

bool IsTrimBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// An octet that could end a line or a command on the way to the SMTP server, or confuse a
// reader of the reply's header block.
bool IsUnsafeInAddress(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

}  // namespace

void TrimBlanks(std::string* text) {
  size_t end = text->size();
  while (end > 0 && IsTrimBlank((*text)[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && IsTrimBlank((*text)[begin])) ++begin;
  if (begin == 0) {
    text->resize(end);
  } else {
    *text = text->substr(begin, end - begin);
  }
}

// Clears the results of an earlier message first, so one object can parse several in turn. Without
// an empty line the whole message counts as header and the body is empty.
size_t MimeMessage::ParseHeaderBlock(MessageLines* lines) {
  headerTable.clear();
  contentType.clear();
  charset.clear();
  transferEncoding.clear();
  decodedBody.clear();

  // Unfold by compaction: `kept` is the number of header lines written so far; each
  // continuation line is appended to the last kept line. Lines are moved, never erased one by
  // one, so the whole pass stays linear in the number of lines.
  MessageLines& all = *lines;
  size_t read = 0;
  size_t kept = 0;
  while (read < all.size() && !all[read].empty()) {
    // A blank at the start of the very first line continues nothing, so that line is kept as a
    // header line of its own.
    if (kept > 0 && IsFoldingBlank(all[read][0])) {
      all[kept - 1].append(all[read]);
    } else {
      // While nothing has been folded, kept equals read and the move would be a string onto
      // itself, which may lose its content.
      if (kept != read) all[kept] = std::move(all[read]);
      ++kept;
    }
    ++read;
  }
  const size_t header_end = kept;
  // For "A: 1", "\t2", "B: 3", "", "body" the loop ends with read 3 and kept 2. The last two lines
  // move up by one and the size falls from 5 to 4.
  if (kept != read) {
    // Close the gap left by the continuation lines: the empty line and the body move up.
    std::move(all.begin() + static_cast<std::ptrdiff_t>(read), all.end(),
              all.begin() + static_cast<std::ptrdiff_t>(kept));
    all.resize(all.size() - (read - kept));
  }

  for (size_t i = 0; i < header_end; ++i) {
    const std::string& line = all[i];
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    UpperCaseAscii(&key);
    size_t value_begin = colon + 1;
    // Takes off one blank at most; further blanks stay in the value.
    if (value_begin < line.size() && IsFoldingBlank(line[value_begin])) ++value_begin;
    std::string_view value(line.data() + value_begin, line.size() - value_begin);
    // A repeated name keeps its first entry and grows: "X: a" and "x: b" give "a,b" under "X".
    auto [slot, inserted] = headerTable.try_emplace(std::move(key), value);
    if (!inserted) {
      slot->second.push_back(',');
      slot->second.append(value);
    }
  }

  return header_end < all.size() ? header_end + 1 : all.size();
}

bool MimeMessage::FindHeader(std::string_view name, std::string* value) const {
  const std::string* found = FindHeaderValue(name);
  if (found == nullptr) return false;
  if (value != nullptr) *value = *found;
  return true;
}

// The pointer leads into headerTable and must not be used after the next ParseHeaderBlock, which
// clears the table.
const std::string* MimeMessage::FindHeaderValue(std::string_view name) const {
  auto it = headerTable.find(name);
  return it == headerTable.end() ? nullptr : &it->second;
}

// Fills contentType, charset and transferEncoding as it goes, so after false the ones read before
// the failing step are still set. Only text types with one of the two known encodings are decoded.
bool MimeMessage::DecodeBody(size_t first_body_line, const MessageLines& lines) {
  const std::string* type_value = FindHeaderValue(kHeaderContentType);
  if (type_value == nullptr) return false;
  ParameterTable parameters;
  if (!ParseContentType(*type_value, &contentType, &parameters)) return false;
  if (contentType.find("TEXT/") == std::string::npos) return false;
  auto charset_it = parameters.find(kParameterCharset);
  if (charset_it != parameters.end()) charset = charset_it->second;

  const std::string* encoding_value = FindHeaderValue(kHeaderContentTransferEncoding);
  if (encoding_value == nullptr) return false;
  if (!ParseTransferEncoding(*encoding_value, &transferEncoding)) return false;

  decodedBody.clear();
  // An index past the end gives an empty body instead of a span outside the vector.
  const size_t first = std::min(first_body_line, lines.size());
  std::span<const std::string> body(lines.data() + first, lines.size() - first);
  if (transferEncoding == kEncodingQuotedPrintable)
    return DecodeQuotedPrintable(body, &decodedBody);
  if (transferEncoding == kEncodingBase64) return DecodeBase64Body(body, &decodedBody);
  return false;
}

// Each outermost comment becomes one blank, so words on both sides stay apart: "a(b(c))d" gives "a
// d". Parentheses within quotes are plain text. The result is built aside and *text is replaced
// only on success.
bool StripComments(std::string* text) {
  const std::string& in = *text;
  std::string out;
  out.reserve(in.size());
  size_t depth = 0;
  bool in_quotes = false;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\\') {
      // Skipping the next character also keeps an escaped quote or parenthesis from changing
      // in_quotes or depth.
      ++i;  // the backslash and the character after it are both dropped
      continue;
    }
    if (!in_quotes && c == '(') {
      ++depth;
    } else if (!in_quotes && c == ')') {
      if (depth == 0) return false;
      if (--depth == 0) out.push_back(' ');
    } else if (depth > 0) {
      // inside a comment: dropped
    } else {
      // Reached only at depth 0, so a lone quote inside a comment doesn't open a quoted part.
      if (c == '"') in_quotes = !in_quotes;
      out.push_back(c);
    }
  }
  if (depth > 0 || in_quotes) return false;
  *text = std::move(out);
  return true;
}

bool ExtractAddress(std::string_view value, std::string* out) {
  std::string text(value);
  if (!StripComments(&text)) return false;
  std::string outside;
  std::string angle;
  bool in_quotes = false;
  bool in_angle = false;
  const std::string* address = nullptr;
  for (char c : text) {
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (!in_quotes && c == '<') {
      in_angle = true;
      // A second '<' before any '>' starts the address again.
      angle.clear();
    } else if (!in_quotes && c == '>' && in_angle) {
      address = &angle;
      break;
    } else if (in_angle) {
      angle.push_back(c);
    } else if (!in_quotes) {
      outside.push_back(c);
    }
  }
  if (address == nullptr) {
    if (in_angle || in_quotes) return false;
    if (outside.find('@') == std::string::npos) return false;
    address = &outside;
  }
  for (char c : *address) {
    if (IsUnsafeInAddress(static_cast<unsigned char>(c))) return false;
  }
  out->append(*address);
  return true;
}

// Works on the raw value, because StripComments would drop the backslashes that belong to the id.
// Quotes and escapes inside the brackets are copied as they stand, and a '>' within quotes doesn't
// end the id: <"a>b"@c> gives "a>b"@c.
bool ExtractMessageId(std::string_view value, std::string* out) {
  std::string id;
  bool in_quotes = false;
  bool in_angle = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\') {
      if (in_angle) {
        id.push_back(c);
        if (i + 1 < value.size()) id.push_back(value[++i]);
      } else {
        ++i;
      }
    } else if (c == '"') {
      in_quotes = !in_quotes;
      if (in_angle) id.push_back(c);
    } else if (!in_quotes && c == '<') {
      in_angle = true;
    } else if (!in_quotes && c == '>' && in_angle) {
      out->append(id);
      return true;
    } else if (in_angle) {
      id.push_back(c);
    }
  }
  return false;
}

bool IsSupportedMimeVersion(std::string_view value) {
  std::string text(value);
  // Comments go first so that a version named in one doesn't count: "2.0 (not 1.0)" is refused.
  if (!StripComments(&text)) return false;
  return text.find("1.0") != std::string::npos;
}

// For text/xml; charset="utf-8" the type is TEXT/XML and CHARSET maps to utf-8: names are put in
// upper case, parameter values keep theirs. If the comments are malformed, neither output is
// touched.
bool ParseContentType(std::string_view value, std::string* type, ParameterTable* parameters) {
  std::string text(value);
  if (!StripComments(&text)) return false;
  const size_t semicolon = text.find(';');
  std::string new_type = text.substr(0, semicolon);
  TrimBlanks(&new_type);
  UpperCaseAscii(&new_type);
  *type = std::move(new_type);
  parameters->clear();
  if (semicolon == std::string::npos) return true;

  size_t piece_begin = semicolon + 1;
  while (true) {
    size_t piece_end = text.find(';', piece_begin);
    if (piece_end == std::string::npos) piece_end = text.size();
    std::string_view piece(text.data() + piece_begin, piece_end - piece_begin);
    const size_t equals = piece.find('=');
    // A piece without '=' is skipped, such as the empty one after a final semicolon.
    if (equals != std::string_view::npos) {
      std::string name(piece.substr(0, equals));
      TrimBlanks(&name);
      UpperCaseAscii(&name);
      std::string parameter(piece.substr(equals + 1));
      TrimBlanks(&parameter);
      const size_t first_quote = parameter.find('"');
      if (first_quote != std::string::npos) {
        const size_t last_quote = parameter.rfind('"');
        // Takes what lies between the first and last quote; with a single quote, everything after
        // it.
        parameter = last_quote > first_quote
                        ? parameter.substr(first_quote + 1, last_quote - first_quote - 1)
                        : parameter.substr(first_quote + 1);
      }
      (*parameters)[std::move(name)] = std::move(parameter);
    }
    if (piece_end == text.size()) break;
    piece_begin = piece_end + 1;
  }
  return true;
}

bool ParseTransferEncoding(std::string_view value, std::string* name) {
  std::string text(value);
  if (!StripComments(&text)) return false;
  // Needed after StripComments, which leaves a blank for each comment: "base64 (x)" becomes BASE64
  // only once the end is trimmed.
  TrimBlanks(&text);
  UpperCaseAscii(&text);
  *name = std::move(text);
  return true;
}

}  // namespace envoy
