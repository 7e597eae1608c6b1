#include "net/SecretScrubber.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "mime/Base64Codec.h"
#include "platform/AsciiCase.h"
#include "platform/AsciiText.h"
#include "platform/Utf8Text.h"

namespace envoy {

namespace {

// A text as the searches see it: symbols[i] stands for text[source[i], source[i + 1]).
struct View {
  std::string symbols;
  std::vector<size_t> source;
};

View RawView(std::string_view text) {
  View view{std::string(text), std::vector<size_t>(text.size() + 1)};
  for (size_t i = 0; i <= text.size(); ++i) view.source[i] = i;
  return view;
}

// The text with each %XX decoded (URL encoding), and with each '+' as a space too when
// `plus_is_space` (form encoding), so that a secret a server quotes so is found as it is.
View DecodedView(std::string_view text, bool plus_is_space) {
  View view;
  for (size_t i = 0; i < text.size();) {
    const int high = text[i] == '%' && text.size() - i >= 3 ? HexDigitValue(text[i + 1]) : -1;
    const int low = high >= 0 ? HexDigitValue(text[i + 2]) : -1;
    view.source.push_back(i);
    if (low >= 0) {
      view.symbols.push_back(static_cast<char>(high * 16 + low));
      i += 3;
    } else {
      view.symbols.push_back(plus_is_space && text[i] == '+' ? ' ' : text[i]);
      i += 1;
    }
  }
  view.source.push_back(text.size());
  return view;
}

// Calls found(begin) for every place where `needle` (not empty) stands in `text`, in linear time.
template <typename Found>
void FindAll(std::string_view text, std::string_view needle, Found found) {
  if (needle.empty()) return;
  std::vector<size_t> border(needle.size() + 1, 0);
  for (size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = border[k];
    if (needle[i] == needle[k]) ++k;
    border[i + 1] = k;
  }
  for (size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != needle[k]) k = border[k];
    if (text[i] == needle[k]) ++k;
    if (k == needle.size()) {
      found(i + 1 - needle.size());
      k = border[k];
    }
  }
}

bool IsAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsBase64(char c) {
  return IsAlphanumeric(c) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_';
}

// The characters of credentials (RFC 7235 token68), and '%' for those written URL-encoded.
bool IsCredential(char c) {
  return IsBase64(c) || c == '.' || c == '~' || c == '%';
}

bool IsSeparator(char c) { return c == ' ' || c == '\t'; }

size_t SkipWhile(std::string_view text, size_t at, bool (*keep)(char)) {
  while (at < text.size() && keep(text[at])) ++at;
  return at;
}

// Overwrites a copy of a secret before its memory is given back.
void Overwrite(std::string* copy) { OPENSSL_cleanse(copy->data(), copy->size()); }

// The parts of a base64 text of `secret` that do not depend on what stands around it, for each
// of the three offsets it may have in a longer base64 text: the characters whose six bits all
// come from the secret.
std::vector<std::string> Base64Cores(std::string_view secret) {
  std::vector<std::string> cores;
  for (size_t offset = 0; offset < 3; ++offset) {
    std::string octets(offset, '\0');
    octets.append(secret);
    std::string encoded;
    Base64Codec::Encode(octets, &encoded);
    const size_t first = (8 * offset + 5) / 6;
    const size_t end = 8 * (offset + secret.size()) / 6;
    std::string core = encoded.substr(first, end - first);
    std::string url_safe = core;
    std::replace(url_safe.begin(), url_safe.end(), '+', '-');
    std::replace(url_safe.begin(), url_safe.end(), '/', '_');
    cores.push_back(core);
    if (url_safe != core) cores.push_back(url_safe);
    for (std::string* copy : {&octets, &encoded, &core, &url_safe}) Overwrite(copy);
  }
  return cores;
}

using Range = std::pair<size_t, size_t>;  // [first, second) of the view's symbols

// Marks the credentials after "Authorization", "Basic" and "Bearer" in `symbols`.
void MarkCredentials(std::string_view symbols, std::vector<Range>* marks) {
  const std::string lowered = AsciiLowered(symbols);
  FindAll(lowered, "authorization", [&](size_t at) {
    size_t value = at + 13;
    // Only a name that is given a value: "Authorization: ...", "authorization=...".
    bool given = false;
    for (; value < symbols.size(); ++value) {
      const char c = symbols[value];
      if (c == ':' || c == '=') {
        given = true;
      } else if (!IsSeparator(c) && c != '"' && c != '\'' && c != '\\') {
        break;
      }
    }
    if (!given) return;
    // A scheme and its credentials, or credentials alone.
    size_t end = SkipWhile(symbols, value, IsCredential);
    const size_t after_blank = SkipWhile(symbols, end, IsSeparator);
    if (after_blank > end) {
      const size_t credentials_end = SkipWhile(symbols, after_blank, IsCredential);
      if (credentials_end > after_blank) end = credentials_end;
    }
    if (end > value) marks->emplace_back(value, end);
  });
  for (std::string_view scheme : {std::string_view("basic"), std::string_view("bearer")}) {
    FindAll(lowered, scheme, [&](size_t at) {
      if (at > 0 && IsAlphanumeric(symbols[at - 1])) return;
      const size_t credentials = SkipWhile(symbols, at + scheme.size(), IsSeparator);
      if (credentials == at + scheme.size()) return;
      const size_t end = SkipWhile(symbols, credentials, IsCredential);
      if (end > credentials) marks->emplace_back(credentials, end);
    });
  }
}

// Appends the escape of a code point below U+0080, or of an octet that is not UTF-8: "\x1b".
void AppendOctetEscape(unsigned char octet, std::string* out) {
  out->append("\\x");
  out->push_back(kLowerHexDigits[octet >> 4]);
  out->push_back(kLowerHexDigits[octet & 15]);
}

// Appends the escape of a code point from U+0080 up: "\u009b", "\u202e".
void AppendCodeEscape(uint32_t code, std::string* out) {
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kLowerHexDigits[(code >> shift) & 15]);
}

// The characters that move or hide what a terminal shows: C1 controls, the bidirectional marks,
// embeddings, overrides and isolates, the invisible separators and joiners.
bool IsHiddenFormat(uint32_t code) {
  return (code >= 0x80 && code <= 0x9f) || code == 0x61c || (code >= 0x200b && code <= 0x200f) ||
         (code >= 0x2028 && code <= 0x202e) || (code >= 0x2060 && code <= 0x2069) ||
         code == 0xfeff;
}

// `text` escaped and cut as EscapedText does; each of `markers` (ascending offsets of
// kScrubbedText in it) is kept whole or cut before.
std::string Escaped(std::string_view text, size_t limit, const std::vector<size_t>& markers);

}  // namespace

SecretScrubber::~SecretScrubber() {
  for (Needle& needle : needles_) Overwrite(&needle.text);
}

void SecretScrubber::Add(std::string_view secret) {
  if (secret.size() < kShortestScrubbedSecret) return;
  needles_.push_back(Needle{std::string(secret)});
  for (std::string& core : Base64Cores(secret)) {
    needles_.push_back(Needle{std::move(core), true});
  }
}

std::string SecretScrubber::Scrubbed(std::string_view text) const { return Scrub(text, nullptr); }

std::string SecretScrubber::Scrub(std::string_view text, std::vector<size_t>* markers) const {
  std::vector<Range> marks;  // in the text's octets
  for (const View& view : {RawView(text), DecodedView(text, false), DecodedView(text, true)}) {
    std::vector<Range> found;
    for (const Needle& needle : needles_) {
      FindAll(view.symbols, needle.text, [&](size_t at) {
        size_t first = at;
        size_t end = at + needle.text.size();
        if (needle.base64) {
          while (first > 0 && IsBase64(view.symbols[first - 1])) --first;
          end = SkipWhile(view.symbols, end, IsBase64);
        }
        found.emplace_back(first, end);
      });
    }
    MarkCredentials(view.symbols, &found);
    for (const Range& range : found) {
      marks.emplace_back(view.source[range.first], view.source[range.second]);
    }
  }
  std::sort(marks.begin(), marks.end());
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < marks.size();) {
    size_t end = marks[i].second;
    size_t j = i + 1;
    while (j < marks.size() && marks[j].first <= end) end = std::max(end, marks[j++].second);
    out.append(text.substr(copied, marks[i].first - copied));
    if (markers != nullptr) markers->push_back(out.size());
    out.append(kScrubbedText);
    copied = end;
    i = j;
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

std::string SecretScrubber::Quote(std::string_view text, size_t limit) const {
  std::vector<size_t> markers;
  const std::string scrubbed = Scrub(text, &markers);
  return Escaped(scrubbed, limit, markers);
}

std::string EscapedText(std::string_view text, size_t limit) { return Escaped(text, limit, {}); }

namespace {

std::string Escaped(std::string_view text, size_t limit, const std::vector<size_t>& markers) {
  std::string out;
  auto marker = markers.begin();
  for (size_t at = 0; at < text.size();) {
    const size_t start = at;
    uint32_t code = 0;
    std::string shown;
    if (marker != markers.end() && *marker == at) {
      shown = kScrubbedText;  // kept whole, so that a cut leaves no piece of it
      at += kScrubbedText.size();
      ++marker;
    } else if (!NextCodePoint(text, &at, &code)) {
      AppendOctetEscape(static_cast<unsigned char>(text[at]), &shown);
      ++at;
    } else if (code < 0x20 || code == 0x7f) {
      AppendOctetEscape(static_cast<unsigned char>(code), &shown);
    } else if (IsHiddenFormat(code)) {
      AppendCodeEscape(code, &shown);
    } else {
      shown = text.substr(start, at - start);
    }
    if (out.size() + shown.size() > limit) {
      out.append("...");
      break;
    }
    out.append(shown);
  }
  return out;
}

}  // namespace

}  // namespace envoy
