/*
 * Parses a JSON text by recursive descent into a tree of JsonValue and offers lookups on the
 * finished tree. ParseJson clears the result and runs a Reader, whose ReadValue picks a routine by
 * the first character and is called again by ReadObject and ReadArray for what they contain. The
 * routines share one position, pos_, and move it past what they accept; the first refusal records
 * that position in the error text, and the callers above it return false at once. MemberNames
 * stops an object from naming a member twice.
 */
#include "net/JsonText.h"

#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/AsciiText.h"

namespace envoy {

// Searches from the first member on. The pointer leads into this value's own vector and dies when
// the tree is changed or destroyed.
const JsonValue* JsonValue::Member(std::string_view name) const {
  if (type != JsonType::kObject) return nullptr;
  for (const JsonMember& member : members) {
    if (member.name == name) return &member.value;
  }
  return nullptr;
}

const std::string* JsonValue::StringMember(std::string_view name) const {
  const JsonValue* member = Member(name);
  return member != nullptr && member->type == JsonType::kString ? &member->text : nullptr;
}

// Works from the number's text, which ReadNumber keeps as written, so no digit is lost to
// rounding; -0 gives 0.
bool JsonValue::AsInteger(int64_t* number) const {
  if (type != JsonType::kNumber || text.empty()) return false;
  size_t i = 0;
  bool negative = text[0] == '-';
  if (negative) i = 1;
  // Digits only: a fraction or an exponent is no integer.
  uint64_t magnitude = 0;
  if (!ParseDecimal(std::string_view(text).substr(i), &magnitude)) return false;
  constexpr uint64_t kMost = std::numeric_limits<int64_t>::max();
  // The negative range reaches one further: 9223372036854775808 is refused as it stands but
  // accepted after a minus sign. That case has its own branch below, since its magnitude does not
  // fit in int64_t.
  if (magnitude > kMost + (negative ? 1 : 0)) return false;
  if (!negative) {
    *number = static_cast<int64_t>(magnitude);
  } else if (magnitude > kMost) {
    *number = std::numeric_limits<int64_t>::min();  // no positive counterpart
  } else {
    *number = -static_cast<int64_t>(magnitude);
  }
  return true;
}

namespace {

// The member names of one object, for the check that none comes twice: a table of indices
// into the object's members (open addressing, kept at most half full), so that the names are
// not copied and the check costs one probe per member on average. Small objects, such as
// token responses, are searched directly.
class MemberNames {
 public:
  explicit MemberNames(const std::vector<JsonMember>* members) : members_(members) {}

  // Whether `name` is already a member; if not, member number members_->size() will be it.
  bool Seen(const std::string& name) {
    const std::vector<JsonMember>& members = *members_;
    if (members.size() < kDirectSearch) {
      for (const JsonMember& member : members) {
        if (member.name == name) return true;
      }
      return false;
    }
    // Growing before the search keeps a slot free, without which the probe loop might not end.
    // With 16 members, 2 * 17 exceeds the empty table's 0 and Grow makes 128 slots; with 64
    // members, 130 exceeds 128 and Grow makes 512.
    if (slots_.size() < 2 * (members.size() + 1)) Grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = Hash(name) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        // The slot is filled before the member exists. After false the caller must append that
        // very name before it calls again, or a later probe could index past the end of members.
        slots_[i] = static_cast<uint32_t>(members.size() + 1);
        return false;
      }
      if (members[slots_[i] - 1].name == name) return true;
    }
  }

 private:
  static constexpr size_t kDirectSearch = 16;

  static size_t Hash(const std::string& name) { return std::hash<std::string>()(name); }

  void Grow() {
    const std::vector<JsonMember>& members = *members_;
    size_t size = 64;
    while (size < 4 * (members.size() + 1)) size *= 2;
    slots_.assign(size, 0);
    size_t mask = size - 1;
    // A name's place depends on the mask, so after a change of size the indices are all placed
    // anew.
    for (size_t index = 0; index < members.size(); ++index) {
      size_t i = Hash(members[index].name) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = static_cast<uint32_t>(index + 1);
    }
  }

  const std::vector<JsonMember>* members_;
  std::vector<uint32_t> slots_;  // member index + 1; 0: empty
};

// Each Read method starts with pos_ on the first character of its item and, on true, leaves it
// just behind the last. ReadValue skips no white space; ReadDocument and the containers do that
// around it.
class Reader {
 public:
  Reader(std::string_view text, std::string* err) : text_(text), err_(err) {}

  bool ReadDocument(JsonValue* value) {
    SkipSpace();
    if (!ReadValue(value, 0)) return false;
    SkipSpace();
    if (pos_ != text_.size()) return Fail("text after the value");
    return true;
  }

 private:
  // The offset reported is pos_ as it stands now, so a caller that wants to point elsewhere moves
  // pos_ first. A null err_ is allowed.
  bool Fail(const char* what) {
    if (err_ != nullptr) {
      *err_ = std::string("JSON text: ") + what + " at offset " + std::to_string(pos_);
    }
    return false;
  }

  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return text_[pos_]; }

  void SkipSpace() {
    while (!AtEnd()) {
      char c = Peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool ReadLiteral(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return Fail("unknown word");
    pos_ += word.size();
    return true;
  }

  // depth counts the containers already open around this value, 0 at the top. Only '{' and '[' add
  // to it, so 64 nested arrays are read and the 65th is refused, which bounds the recursion and
  // its use of the stack.
  bool ReadValue(JsonValue* value, int depth) {
    if (AtEnd()) return Fail("missing value");
    switch (Peek()) {
      case '{':
        return ReadObject(value, depth + 1);
      case '[':
        return ReadArray(value, depth + 1);
      case '"':
        value->type = JsonType::kString;
        return ReadString(&value->text);
      case 't':
        value->type = JsonType::kBool;
        value->boolean = true;
        return ReadLiteral("true");
      case 'f':
        value->type = JsonType::kBool;
        value->boolean = false;
        return ReadLiteral("false");
      case 'n':
        value->type = JsonType::kNull;
        return ReadLiteral("null");
      default:
        value->type = JsonType::kNumber;
        return ReadNumber(&value->text);
    }
  }

  bool ReadObject(JsonValue* value, int depth) {
    if (depth > kJsonMaxDepth) return Fail("nesting too deep");
    value->type = JsonType::kObject;
    ++pos_;  // '{'
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return true;
    }
    MemberNames names(&value->members);
    for (;;) {
      // This check also runs after a comma, so the trailing comma in {"a":1,} is refused here.
      if (AtEnd() || Peek() != '"') return Fail("missing member name");
      size_t name_at = pos_;
      std::string name;
      if (!ReadString(&name)) return false;
      if (names.Seen(name)) {
        // Goes back to the name's opening quote, so the error points at the repeated name and not
        // behind it.
        pos_ = name_at;
        return Fail("member named twice");
      }
      SkipSpace();
      if (AtEnd() || Peek() != ':') return Fail("missing ':'");
      ++pos_;
      SkipSpace();
      // The member is added before its value is read, which fills the index Seen has recorded and
      // lets the value be built in place. Nested reads add to the child's own vectors, so back()
      // does not move meanwhile.
      value->members.push_back(JsonMember{.name = std::move(name), .value = {}});
      if (!ReadValue(&value->members.back().value, depth)) return false;
      SkipSpace();
      if (AtEnd()) return Fail("unterminated object");
      if (Peek() == '}') {
        ++pos_;
        return true;
      }
      if (Peek() != ',') return Fail("missing ',' or '}'");
      ++pos_;
      SkipSpace();
    }
  }

  bool ReadArray(JsonValue* value, int depth) {
    if (depth > kJsonMaxDepth) return Fail("nesting too deep");
    value->type = JsonType::kArray;
    ++pos_;  // '['
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      // In [1,] the ']' after the comma reaches ReadNumber as the start of a value and is refused
      // as an unexpected character.
      value->items.emplace_back();
      if (!ReadValue(&value->items.back(), depth)) return false;
      SkipSpace();
      if (AtEnd()) return Fail("unterminated array");
      if (Peek() == ']') {
        ++pos_;
        return true;
      }
      if (Peek() != ',') return Fail("missing ',' or ']'");
      ++pos_;
      SkipSpace();
    }
  }

  bool ReadDigits() {
    size_t start = pos_;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    return pos_ > start;
  }

  bool ReadNumber(std::string* number) {
    size_t start = pos_;
    if (!AtEnd() && Peek() == '-') ++pos_;
    if (AtEnd()) return Fail("bad number");
    if (Peek() == '0') {
      ++pos_;
      if (!AtEnd() && Peek() >= '0' && Peek() <= '9') return Fail("leading zero in number");
    } else if (!ReadDigits()) {
      return Fail(pos_ == start ? "unexpected character" : "bad number");
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (!ReadDigits()) return Fail("bad fraction");
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (!ReadDigits()) return Fail("bad exponent");
    }
    number->assign(text_.substr(start, pos_ - start));
    return true;
  }

  // pos_ never passes the end of the text, so the subtraction cannot wrap. It moves only once all
  // four digits are good.
  bool ReadHex4(uint32_t* unit) {
    if (text_.size() - pos_ < 4) return Fail("short \\u escape");
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = HexDigitValue(text_[pos_ + i]);
      if (digit < 0) return Fail("bad \\u escape");
      value = value * 16 + static_cast<uint32_t>(digit);
    }
    pos_ += 4;
    *unit = value;
    return true;
  }

  // Writes the shortest UTF-8 form: U+20AC takes the third branch and becomes E2 82 AC. ReadEscape
  // has already refused lone surrogates and joined pairs.
  static void AppendUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  bool ReadEscape(std::string* out) {
    ++pos_;  // '\'
    if (AtEnd()) return Fail("unterminated string");
    char c = Peek();
    ++pos_;
    switch (c) {
      case '"':
        out->push_back('"');
        return true;
      case '\\':
        out->push_back('\\');
        return true;
      case '/':
        out->push_back('/');
        return true;
      case 'b':
        out->push_back('\b');
        return true;
      case 'f':
        out->push_back('\f');
        return true;
      case 'n':
        out->push_back('\n');
        return true;
      case 'r':
        out->push_back('\r');
        return true;
      case 't':
        out->push_back('\t');
        return true;
      case 'u':
        break;
      default:
        --pos_;
        return Fail("bad escape");
    }
    uint32_t unit = 0;
    if (!ReadHex4(&unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return Fail("lone low surrogate");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") return Fail("lone high surrogate");
      pos_ += 2;
      uint32_t low = 0;
      if (!ReadHex4(&low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return Fail("lone high surrogate");
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200, which is
      // 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(unit, out);
    return true;
  }

  // One UTF-8 sequence starting at pos_ (its first octet is 0x80 or above), copied to *out.
  bool ReadUtf8(std::string* out) {
    auto lead = static_cast<unsigned char>(Peek());
    size_t length;
    uint32_t code;
    uint32_t least;
    // C0 and C1 could only begin overlong forms, and F5 upwards only values above U+10FFFF, so
    // they are refused along with stray continuation octets. least is the smallest code that needs
    // the length.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code = lead & 0x07, least = 0x10000;
    } else {
      return Fail("bad UTF-8");
    }
    if (text_.size() - pos_ < length) return Fail("bad UTF-8");
    for (size_t i = 1; i < length; ++i) {
      auto next = static_cast<unsigned char>(text_[pos_ + i]);
      if ((next & 0xC0) != 0x80) return Fail("bad UTF-8");
      code = (code << 6) | (next & 0x3F);
    }
    // Catches what the lead octet lets through: E0 80 80 decodes to 0, below least; ED A0 80 is
    // the surrogate D800; F4 90 80 80 is 0x110000.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return Fail("bad UTF-8");
    }
    out->append(text_.substr(pos_, length));
    pos_ += length;
    return true;
  }

  bool ReadString(std::string* out) {
    ++pos_;  // '"'
    for (;;) {
      // Copy the plain run at once.
      size_t run = pos_;
      while (run < text_.size()) {
        auto c = static_cast<unsigned char>(text_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out->append(text_.substr(pos_, run - pos_));
      pos_ = run;
      if (AtEnd()) return Fail("unterminated string");
      auto c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!ReadEscape(out)) return false;
      } else if (c < 0x20) {
        return Fail("control character in string");
      } else if (!ReadUtf8(out)) {
        return false;
      }
    }
  }

  std::string_view text_;
  std::string* err_;
  size_t pos_ = 0;
};

}  // namespace

// Old contents of *value are dropped first, since the readers append to its vectors. The tree
// holds copies, so text need not outlive the call.
bool ParseJson(std::string_view text, JsonValue* value, std::string* err) {
  *value = JsonValue{};
  return Reader(text, err).ReadDocument(value);
}

}  // namespace envoy
