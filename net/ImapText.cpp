#include "net/ImapText.h"

#include <cctype>

#include "platform/AsciiText.h"
#include "platform/Utf8Text.h"

namespace envoy {
namespace {

// Folds a to z only and ignores the locale, which toupper would consult; bytes over 0x7f pass
// unchanged.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool StartsWithScheme(const std::string& field, std::string_view scheme) {
  // A field shorter than the scheme and "://" cannot match; the test also keeps compare below from
  // getting a start past the end, which would throw.
  if (field.size() < scheme.size() + 3) return false;
  if (!ImapEqual(std::string_view(field).substr(0, scheme.size()), scheme)) return false;
  // Asking for "://" right after the scheme keeps "imap" from matching an imaps field, so the
  // order of the tests in ParseImapServerField does not matter.
  return field.compare(scheme.size(), 3, "://") == 0;
}

}  // namespace

bool ImapEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

bool ParseImapServerField(const std::string& field, ImapServerField* out) {
  ImapServerField parsed;
  size_t start;
  if (StartsWithScheme(field, "imap+starttls")) {
    parsed.tls = TlsMode::kStartTls;
    start = sizeof "imap+starttls://" - 1;
  } else if (StartsWithScheme(field, "imaps")) {
    parsed.tls = TlsMode::kImplicit;
    start = sizeof "imaps://" - 1;
  } else if (StartsWithScheme(field, "imap")) {
    parsed.tls = TlsMode::kPlain;
    start = sizeof "imap://" - 1;
  } else {
    return false;
  }
  std::string_view rest = std::string_view(field).substr(start);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string folder = PercentDecodedLeniently(rest.substr(slash + 1));
    if (!folder.empty()) parsed.folder = folder;
  }
  if (parsed.folder.empty()) parsed.folder = "INBOX";
  // host, host:port, [v6], [v6]:port
  size_t colon = std::string_view::npos;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close != std::string_view::npos && close + 1 < authority.size() &&
        authority[close + 1] == ':') {
      colon = close + 1;
    }
  } else {
    colon = authority.rfind(':');
  }
  if (colon != std::string_view::npos) {
    parsed.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  }
  parsed.host = std::string(authority);
  if (out != nullptr) *out = std::move(parsed);
  return true;
}

bool EncodeModifiedUtf7(std::string_view utf8, std::string* out) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::string result;
  std::vector<uint16_t> pending;  // UTF-16 units of the run being shifted
  // Writes the pending units as one shifted run: '&', the bits in groups of six, '-'. U+00E9 is
  // 0000000011101001, cut into 000000, 001110 and 1001; the last is padded to 100100, which gives
  // "&AOk-".
  auto flush = [&] {
    if (pending.empty()) return;
    result.push_back('&');
    uint32_t bits = 0;
    int count = 0;
    for (uint16_t unit : pending) {
      bits = (bits << 16) | unit;
      count += 16;
      while (count >= 6) {
        count -= 6;
        result.push_back(kAlphabet[(bits >> count) & 0x3f]);
      }
      // Drops the bits already written. At most 4 remain, so the next shift by 16 stays within 32
      // bits.
      bits &= (1u << count) - 1;
    }
    if (count > 0) result.push_back(kAlphabet[(bits << (6 - count)) & 0x3f]);
    result.push_back('-');
    pending.clear();
  };
  size_t at = 0;
  while (at < utf8.size()) {
    uint32_t cp = 0;
    if (!NextCodePoint(utf8, &at, &cp)) return false;
    if (cp < 0x20 || cp == 0x7f) return false;
    if (cp < 0x7f) {
      // The run must be written before the plain character that ends it, or the order of the name
      // would change.
      flush();
      if (cp == '&') {
        // '&' opens a shifted run, so a literal one is written as an empty run.
        result += "&-";
      } else {
        result.push_back(static_cast<char>(cp));
      }
      continue;
    }
    // Modified UTF-7 carries UTF-16, so higher code points become a surrogate pair: U+1F600 less
    // 0x10000 is 0xf600, which gives d83d and de00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      pending.push_back(static_cast<uint16_t>(0xd800 + (cp >> 10)));
      pending.push_back(static_cast<uint16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      pending.push_back(static_cast<uint16_t>(cp));
    }
  }
  // A name that ends in a non-ASCII character still has its run pending here.
  flush();
  *out = std::move(result);
  return true;
}

bool ImapQuoted(std::string_view text, std::string* out) {
  std::string result = "\"";
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b == '\r' || b == '\n' || b == 0 || b > 0x7f) return false;
    // These two would otherwise end the string or start an escape.
    if (c == '"' || c == '\\') result.push_back('\\');
    result.push_back(c);
  }
  result.push_back('"');
  *out = std::move(result);
  return true;
}

std::string UidSet(const std::vector<uint32_t>& uids) {
  std::string set;
  for (size_t i = 0; i < uids.size();) {
    // Extends j to the end of the run that starts at i: 3,4,5,6,7,9 gives "3:7", then "9". An
    // empty list gives an empty string.
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!set.empty()) set.push_back(',');
    set += std::to_string(uids[i]);
    if (j > i) set += ":" + std::to_string(uids[j]);
    i = j + 1;
  }
  return set;
}

namespace {

// Without a blank the whole text is the word and *text becomes empty. Two blanks in a row yield an
// empty word.
std::string_view NextWord(std::string_view* text) {
  size_t blank = text->find(' ');
  std::string_view word = text->substr(0, blank);
  *text = blank == std::string_view::npos ? std::string_view() : text->substr(blank + 1);
  return word;
}

bool IsStatus(std::string_view word) {
  return ImapEqual(word, "OK") || ImapEqual(word, "NO") || ImapEqual(word, "BAD") ||
         ImapEqual(word, "BYE") || ImapEqual(word, "PREAUTH");
}

}  // namespace

ImapLine ParseImapLine(std::string_view line) {
  ImapLine parsed;
  // A literal announcement closes the line: {n} or {n+}.
  if (!line.empty() && line.back() == '}') {
    size_t open = line.rfind('{');
    if (open != std::string_view::npos) {
      std::string_view digits = line.substr(open + 1, line.size() - open - 2);
      if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
      uint64_t n = 0;
      if (digits.size() <= 19 && ParseDecimal(digits, &n)) {
        parsed.literal = true;
        parsed.literal_size = n;
      }
    }
  }
  std::string_view text = line;
  std::string_view first = NextWord(&text);
  if (first == "+") {
    parsed.kind = ImapLine::Kind::kContinuation;
    parsed.rest = text;
    return parsed;
  }
  if (first.empty()) return parsed;
  parsed.kind = first == "*" ? ImapLine::Kind::kUntagged : ImapLine::Kind::kTagged;
  if (parsed.kind == ImapLine::Kind::kTagged) parsed.tag = first;
  std::string_view word = NextWord(&text);
  uint64_t n = 0;
  if (parsed.kind == ImapLine::Kind::kUntagged && word.size() <= 10 && ParseDecimal(word, &n)) {
    parsed.has_number = true;
    parsed.number = n > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(n);
    word = NextWord(&text);
  }
  parsed.keyword = word;
  if (IsStatus(word)) {
    parsed.status = word;
    if (!text.empty() && text[0] == '[') {
      size_t close = text.find(']');
      if (close != std::string_view::npos) {
        parsed.code = text.substr(1, close - 1);
        text = text.substr(close + 1);
        if (!text.empty() && text[0] == ' ') text.remove_prefix(1);
      }
    }
  } else if (parsed.kind == ImapLine::Kind::kTagged) {
    parsed.kind = ImapLine::Kind::kBad;  // a tagged line must carry a status
  }
  parsed.rest = text;
  return parsed;
}

std::vector<std::string> ImapAtoms(std::string_view text) {
  std::vector<std::string> atoms;
  while (!text.empty()) {
    std::string_view word = NextWord(&text);
    if (word.empty()) continue;
    std::string atom(word);
    for (char& c : atom) c = Upper(c);
    atoms.push_back(std::move(atom));
  }
  return atoms;
}

bool FetchNumber(std::string_view items, std::string_view name, uint64_t* value) {
  size_t at = 0;
  while (at < items.size()) {
    while (at < items.size() && (items[at] == ' ' || items[at] == '(')) ++at;
    size_t end = at;
    while (end < items.size() && items[end] != ' ' && items[end] != ')' && items[end] != '(') {
      ++end;
    }
    std::string_view word = items.substr(at, end - at);
    if (!word.empty() && ImapEqual(word, name)) {
      std::string_view digits = items.substr(end);
      digits.remove_prefix(std::min(digits.size(), digits.find_first_not_of(' ')));
      return ConsumeDecimal(&digits, value);
    }
    at = end == at ? at + 1 : end;
  }
  return false;
}

}  // namespace envoy
