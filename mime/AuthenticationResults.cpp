/*
 * Reads a header field value from left to right: Tokenizer cuts the text into tokens, skipping
 * blanks and comments before each, and the functions below it check their order.
 * ParseAuthenticationResults takes the authserv-id, the optional version and each ';', then hands
 * the method token to ReadResult, which reads up to the next ';' or the end and leaves that for
 * its caller. They share one Tokenizer by reference, so its position is their common state. The
 * first failure sets *err and ends the whole parse.
 */
#include "mime/AuthenticationResults.h"

#include <cstring>

#include "platform/AsciiCase.h"

namespace envoy {

namespace {

// The tokens of the field's grammar: a token (RFC 2045: any printable character but the
// tspecials), a quoted string, one of the specials the grammar uses, or the end.
enum class TokenKind { kToken, kQuoted, kSpecial, kEnd };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;  // the token, the quoted string's content, or the one special character
  size_t at = 0;     // where it began
};

// '.' is not among them, so "header.d" arrives as one token and ReadResult splits it.
constexpr char kTspecials[] = "()<>@,;:\\\"/[]?=";

// The range test also rules out NUL, for which strchr would find the terminator of kTspecials.
// Octets from 0x80 up pass, so UTF-8 text can stand in a token.
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f && std::strchr(kTspecials, c) == nullptr;
}

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // Reads the next token after any CFWS into *token. false with *err for an open comment or
  // quoted string, or a character the grammar has no place for.
  bool Next(Token* token, std::string* err) {
    if (!SkipCfws(err)) return false;
    token->at = pos_;
    token->text.clear();
    if (pos_ == text_.size()) {
      token->kind = TokenKind::kEnd;
      return true;
    }
    const char c = text_[pos_];
    if (c == '"') {
      token->kind = TokenKind::kQuoted;
      ++pos_;
      while (pos_ < text_.size() && text_[pos_] != '"') {
        // Steps over the backslash so that the next character is taken as it is: "a\"b" gives a"b,
        // and the escaped quote does not end the loop.
        if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
        // Dropping CR and LF unfolds a string folded over two lines; the blank that starts the
        // second line stays.
        if (text_[pos_] != '\r' && text_[pos_] != '\n') token->text += text_[pos_];
        ++pos_;
      }
      if (pos_ == text_.size()) return Fail("a quoted string is not closed", token->at, err);
      ++pos_;
      return true;
    }
    if (IsTokenChar(c)) {
      token->kind = TokenKind::kToken;
      while (pos_ < text_.size() && IsTokenChar(text_[pos_])) token->text += text_[pos_++];
      return true;
    }
    if (c == ';' || c == '=' || c == '/' || c == '@') {
      token->kind = TokenKind::kSpecial;
      token->text = c;
      ++pos_;
      return true;
    }
    return Fail(std::string("unexpected '") + c + "'", pos_, err);
  }

  // The next token without taking it.
  bool Peek(Token* token, std::string* err) {
    // Next moves only pos_, so putting it back undoes the read, after a failure too.
    const size_t saved = pos_;
    const bool ok = Next(token, err);
    pos_ = saved;
    return ok;
  }

  static bool Fail(const std::string& what, size_t at, std::string* err) {
    *err = what + " at offset " + std::to_string(at);
    return false;
  }

 private:
  // Stops at the first octet that is neither blank nor in a comment, or at the end. Comments nest:
  // in "(a (b) c)" depth goes 1, 2, 1, 0, and only the last ')' ends it.
  bool SkipCfws(std::string* err) {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
        continue;
      }
      if (c != '(') return true;
      const size_t open = pos_;
      int depth = 0;
      while (pos_ < text_.size()) {
        const char d = text_[pos_];
        // An escaped parenthesis must not change depth. A backslash as the last octet moves pos_
        // one past the end, which the check after the loop reports as an open comment.
        if (d == '\\') {
          pos_ += 2;
          continue;
        }
        ++pos_;
        if (d == '(') ++depth;
        if (d == ')' && --depth == 0) break;
      }
      if (depth != 0 || pos_ > text_.size()) return Fail("a comment is not closed", open, err);
    }
    return true;
  }

  // Only a view: the caller's text must outlive the Tokenizer.
  std::string_view text_;
  size_t pos_ = 0;
};

// The kind is tested first, so a quoted ";" is never taken for a separator.
bool IsSpecial(const Token& token, char c) {
  return token.kind == TokenKind::kSpecial && token.text[0] == c;
}

bool Expect(Tokenizer& in, char c, std::string* err) {
  Token token;
  if (!in.Next(&token, err)) return false;
  if (!IsSpecial(token, c)) {
    return Tokenizer::Fail(std::string("expected '") + c + "'", token.at, err);
  }
  return true;
}

// Accepts a bare token only; a quoted string fails here, though ExpectValue would take it.
bool ExpectKeyword(Tokenizer& in, const char* what, std::string* keyword, std::string* err) {
  Token token;
  if (!in.Next(&token, err)) return false;
  if (token.kind != TokenKind::kToken) {
    return Tokenizer::Fail(std::string("expected ") + what, token.at, err);
  }
  *keyword = AsciiLowered(token.text);
  return true;
}

// value = token / quoted-string
bool ExpectValue(Tokenizer& in, const char* what, std::string* value, std::string* err) {
  Token token;
  if (!in.Next(&token, err)) return false;
  if (token.kind != TokenKind::kToken && token.kind != TokenKind::kQuoted) {
    return Tokenizer::Fail(std::string("expected ") + what, token.at, err);
  }
  *value = token.text;
  return true;
}

// pvalue = [CFWS] ( value / [ [ local-part ] "@" ] domain-name ) [CFWS]
bool ReadPropertyValue(Tokenizer& in, std::string* value, std::string* err) {
  Token token;
  if (!in.Next(&token, err)) return false;
  value->clear();
  if (token.kind == TokenKind::kToken || token.kind == TokenKind::kQuoted) {
    *value = token.text;
    Token next;
    if (!in.Peek(&next, err)) return false;
    if (!IsSpecial(next, '@')) return true;
    if (!in.Next(&token, err)) return false;
  } else if (!IsSpecial(token, '@')) {
    return Tokenizer::Fail("expected a property value", token.at, err);
  }
  Token domain;
  if (!in.Next(&domain, err)) return false;
  if (domain.kind != TokenKind::kToken) {
    return Tokenizer::Fail("expected a domain after '@'", domain.at, err);
  }
  *value += '@';
  *value += domain.text;
  return true;
}

// resinfo after its ';': methodspec [ CFWS reasonspec ] [ CFWS 1*propspec ]
bool ReadResult(Tokenizer& in, const Token& method_token, AuthResult* result, std::string* err) {
  if (method_token.kind != TokenKind::kToken) {
    return Tokenizer::Fail("expected a method", method_token.at, err);
  }
  result->method = AsciiLowered(method_token.text);
  Token token;
  if (!in.Next(&token, err)) return false;
  if (IsSpecial(token, '/')) {
    if (!ExpectKeyword(in, "a method version", &result->method_version, err)) return false;
    if (!in.Next(&token, err)) return false;
  }
  if (!IsSpecial(token, '=')) return Tokenizer::Fail("expected '='", token.at, err);
  if (!ExpectKeyword(in, "a result", &result->result, err)) return false;
  // A reason counts only before the first property. Later, the word "reason" is read as a ptype
  // and fails for want of a '.'.
  bool had_property = false;
  while (true) {
    if (!in.Peek(&token, err)) return false;
    // The ';' is only peeked at, because ParseAuthenticationResults takes it to start the next
    // result.
    if (token.kind == TokenKind::kEnd || IsSpecial(token, ';')) return true;
    if (!in.Next(&token, err)) return false;
    if (token.kind != TokenKind::kToken) {
      return Tokenizer::Fail("expected a property", token.at, err);
    }
    const std::string keyword = AsciiLowered(token.text);
    if (keyword == "reason" && !had_property && result->reason.empty()) {
      if (!Expect(in, '=', err) || !ExpectValue(in, "a reason", &result->reason, err)) {
        return false;
      }
      continue;
    }
    AuthResultProperty property;
    // Splits at the first dot: "policy.a.b" gives ptype "policy" and property "a.b".
    const size_t dot = keyword.find('.');
    if (dot != std::string::npos) {
      property.ptype = keyword.substr(0, dot);
      property.property = keyword.substr(dot + 1);
    } else {
      // "ptype . property" with blanks or comments around the dot.
      property.ptype = keyword;
      // For "header .d" this token is ".d" and holds the name; for "header . d" it is "." alone,
      // and the name is read as one more token.
      Token rest;
      if (!in.Next(&rest, err)) return false;
      if (rest.kind != TokenKind::kToken || rest.text[0] != '.') {
        return Tokenizer::Fail("expected '.' after the ptype", rest.at, err);
      }
      property.property = AsciiLowered(rest.text.substr(1));
      if (property.property.empty() &&
          !ExpectKeyword(in, "a property name", &property.property, err)) {
        return false;
      }
    }
    if (property.ptype.empty() || property.property.empty()) {
      return Tokenizer::Fail("expected ptype.property", token.at, err);
    }
    if (!Expect(in, '=', err) || !ReadPropertyValue(in, &property.value, err)) return false;
    result->properties.push_back(std::move(property));
    had_property = true;
  }
}

}  // namespace

// Compares exactly, so the arguments must be in lower case. The pointer leads into properties and
// is valid only while that vector is unchanged.
const std::string* AuthResult::Property(std::string_view ptype, std::string_view property) const {
  for (const AuthResultProperty& p : properties) {
    if (p.ptype == ptype && p.property == property) return &p.value;
  }
  return nullptr;
}

bool ParseAuthenticationResults(std::string_view value, AuthResultsField* field,
                                std::string* err) {
  Tokenizer in(value);
  // Filled in place of *field, which is assigned only once the whole value has been read.
  AuthResultsField read;
  if (!ExpectValue(in, "an authserv-id", &read.authserv_id, err)) return false;
  Token token;
  if (!in.Next(&token, err)) return false;
  // Only a token of digits is a version; any other token here fails the ';' check below.
  if (token.kind == TokenKind::kToken &&
      token.text.find_first_not_of("0123456789") == std::string::npos) {
    read.version = token.text;
    if (!in.Next(&token, err)) return false;
  }
  bool first = true;
  // A value of just an authserv-id skips the loop and succeeds with no results, as "none" does. A
  // ';' with nothing after it fails in ReadResult, which needs a method.
  while (token.kind != TokenKind::kEnd) {
    if (!IsSpecial(token, ';')) return Tokenizer::Fail("expected ';'", token.at, err);
    Token method;
    if (!in.Next(&method, err)) return false;
    // "none" has this meaning only as the first entry; after a result it is read as a method and
    // needs '='.
    if (first && method.kind == TokenKind::kToken && AsciiLowered(method.text) == "none") {
      Token after;
      if (!in.Next(&after, err)) return false;
      if (after.kind != TokenKind::kEnd) {
        return Tokenizer::Fail("nothing may follow 'none'", after.at, err);
      }
      break;
    }
    AuthResult result;
    if (!ReadResult(in, method, &result, err)) return false;
    read.results.push_back(std::move(result));
    first = false;
    if (!in.Next(&token, err)) return false;
  }
  *field = std::move(read);
  return true;
}

}  // namespace envoy
