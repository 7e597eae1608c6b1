/*
 * Builds and parses the spool's file names and journal record headers, as inverse pairs resting on
 * one fixed-width number codec. Fixed widths let the parsers check the length first and then read
 * each part at a known position. The functions share no state and touch no files.
 */
#include "session/SpoolFormat.h"

#include "platform/AsciiText.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

namespace envoy::spool {
namespace {

// The size test must come first: for a shorter text the subtraction would wrap and substr would
// throw.
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string Digits(uint64_t value) {
  // The largest uint64_t, 18446744073709551615, has exactly 20 digits, so nothing is cut off.
  char text[kNumberDigits + 1];
  std::snprintf(text, sizeof text, "%020" PRIu64, value);
  return text;
}

bool ParseDigits(std::string_view text, uint64_t* value) {
  return text.size() == kNumberDigits && ParseDecimal(text, value);
}

std::string NumberedName(uint64_t number, std::string_view suffix) {
  return Digits(number) + std::string(suffix);
}

bool ParseNumberedName(std::string_view name, std::string_view suffix, uint64_t* number) {
  return name.size() == kNumberDigits + suffix.size() && EndsWith(name, suffix) &&
         ParseDigits(name.substr(0, kNumberDigits), number);
}

std::string PairName(uint64_t poll, uint64_t offset, std::string_view suffix) {
  return Digits(poll) + "-" + Digits(offset) + std::string(suffix);
}

bool ParsePairName(std::string_view name, std::string_view suffix, uint64_t* poll,
                   uint64_t* offset) {
  // The exact length keeps suffixes apart: with ".failed" only 48 characters pass, so a
  // ".failed-dropped" name is refused.
  if (name.size() != 2 * kNumberDigits + 1 + suffix.size() || !EndsWith(name, suffix) ||
      name[kNumberDigits] != '-') {
    return false;
  }
  // Parsed into locals so that a bad second number leaves both outputs unchanged.
  uint64_t a = 0;
  uint64_t b = 0;
  if (!ParseDigits(name.substr(0, kNumberDigits), &a) ||
      !ParseDigits(name.substr(kNumberDigits + 1, kNumberDigits), &b)) {
    return false;
  }
  *poll = a;
  *offset = b;
  return true;
}

void AppendEscapedKey(std::string_view key, std::string* out) { AppendPercentEscaped(key, out); }

bool UnescapeKey(std::string_view escaped, std::string* key) {
  // The old content of *key is lost even when unescaping fails.
  key->clear();
  return PercentUnescape(escaped, key);
}

// Escaping turns a line feed in the key into %0A, so the header's first line feed is its end,
// which ParseRecordHeader relies on.
std::string RecordHeader(char state, uint64_t lines, uint64_t bytes, std::string_view key) {
  std::string header = kRecordMagic;
  header += state;
  header += ' ';
  header += Digits(lines);
  header += ' ';
  header += Digits(bytes);
  header += " k";
  AppendEscapedKey(key, &header);
  header += '\n';
  return header;
}

bool ParseRecordHeader(std::string_view text, RecordHeaderFields* fields, size_t* length) {
  const size_t end = text.find('\n');
  // This bound keeps the fixed offsets below inside the line; a line feed at exactly 58 means an
  // empty key.
  if (end == std::string_view::npos || end < kRecordKeyAt) return false;
  if (text.compare(0, kRecordStateAt, kRecordMagic) != 0 || text[kRecordStateAt + 1] != ' ' ||
      text[kRecordBytesAt - 1] != ' ' || text.compare(kRecordKeyAt - 2, 2, " k") != 0) {
    return false;
  }
  RecordHeaderFields read;
  if (!ParseDigits(text.substr(kRecordLinesAt, kNumberDigits), &read.lines) ||
      !ParseDigits(text.substr(kRecordBytesAt, kNumberDigits), &read.bytes) ||
      !UnescapeKey(text.substr(kRecordKeyAt, end - kRecordKeyAt), &read.key)) {
    return false;
  }
  read.state = text[kRecordStateAt];
  *fields = std::move(read);
  *length = end + 1;
  return true;
}

}  // namespace envoy::spool
