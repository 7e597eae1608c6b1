#include "session/SpoolFormat.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

namespace envoy::spool {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string Digits(uint64_t value) {
  char text[kNumberDigits + 1];
  std::snprintf(text, sizeof text, "%020" PRIu64, value);
  return text;
}

bool ParseDigits(std::string_view text, uint64_t* value) {
  if (text.size() != kNumberDigits) return false;
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  *value = number;
  return true;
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
  if (name.size() != 2 * kNumberDigits + 1 + suffix.size() || !EndsWith(name, suffix) ||
      name[kNumberDigits] != '-') {
    return false;
  }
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

void AppendEscapedKey(std::string_view key, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char c : key) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte > ' ' && byte < 0x7F && byte != '%') {
      *out += c;
    } else {
      *out += '%';
      *out += kHex[byte >> 4];
      *out += kHex[byte & 15];
    }
  }
}

bool UnescapeKey(std::string_view escaped, std::string* key) {
  key->clear();
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      *key += escaped[i];
      continue;
    }
    if (i + 2 >= escaped.size()) return false;
    const int high = HexValue(escaped[i + 1]);
    const int low = HexValue(escaped[i + 2]);
    if (high < 0 || low < 0) return false;
    *key += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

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
