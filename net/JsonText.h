// JsonText: a small, strict reader of JSON texts (RFC 8259), for the answers of OAuth 2.0
// endpoints (token and device authorization responses).
//
// ParseJson reads one whole text into a tree of JsonValue. It accepts exactly the grammar of
// RFC 8259 and refuses everything else:
//   - white space is space, tab, LF and CR only; nothing but white space may follow the value;
//   - numbers have no leading '+', no leading zeros, no bare '.', no NaN or Infinity;
//   - strings hold no unescaped control character (below 0x20), only the escapes \" \\ \/ \b
//     \f \n \r \t and \uXXXX, surrogates only in pairs; the text must be valid UTF-8 (no
//     overlong forms, no surrogates, nothing above U+10FFFF);
//   - an object may not name a member twice (a token response with two access_token members
//     has no single meaning);
//   - arrays and objects nest at most kJsonMaxDepth deep.
// Cost is linear in the text's length (member names are checked for repeats through a hash
// set). Error texts say what was wrong and the octet offset where, never the text itself: a
// token response holds secrets.
//
// Plain values; no threads or shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace envoy {

inline constexpr int kJsonMaxDepth = 64;

enum class JsonType { kNull, kBool, kNumber, kString, kArray, kObject };

struct JsonMember;

struct JsonValue {
  JsonType type = JsonType::kNull;
  bool boolean = false;  // kBool
  // kString: the string's value (escapes undone, UTF-8); kNumber: the number's text as written.
  std::string text;
  std::vector<JsonValue> items;     // kArray, in order
  std::vector<JsonMember> members;  // kObject, in order

  // The member called `name` (exact, case-sensitive) of an object; nullptr when this is not an
  // object or has no such member.
  const JsonValue* Member(std::string_view name) const;
  // The value of member `name` when it is a string; nullptr otherwise.
  const std::string* StringMember(std::string_view name) const;
  // true with *number set when this is a number written as an integer (no fraction, no
  // exponent) that fits in 64 bits; false (and *number unchanged) otherwise.
  bool AsInteger(int64_t* number) const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// Reads `text` as one JSON value into *value. false, with *err ("JSON text: ... at offset N"),
// when the text is not strict JSON; *value is then unspecified.
bool ParseJson(std::string_view text, JsonValue* value, std::string* err);

}  // namespace envoy
