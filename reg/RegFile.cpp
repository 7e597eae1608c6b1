/*
 * Turns the settings store into REGEDIT4 text and applies such text to a store. Export walks a key
 * depth first, writing a key's values before its subkeys, into a local string that reaches the
 * caller only if the whole walk succeeds. Import reads line by line and changes the store as it
 * goes: a section line sets the current key, and value lines act on it. That is why ImportRegText
 * wraps the run in a transaction and rolls back at the first bad line. The writing and reading
 * helpers mirror each other, so a change to quoting, byte order or wrapping has to be made on both
 * sides.
 */
#include "reg/RegFile.h"

#include <cstdio>
#include <vector>

#include "platform/AsciiText.h"

namespace envoy {

namespace {

// A hex list line is wrapped before it grows past this many columns.
constexpr size_t kWrapColumn = 77;
// Ends a line with a backslash and indents the next by two blanks; AppendHexList restarts its
// column at 2 to match.
constexpr const char* kContinuation = "\\\n  ";

// Import splits at line feeds and drops a carriage return before them, and quoting has no escape
// for either, so a name with one could not be read back.
bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Escapes the backslash and the quote and nothing else, the two escapes that ParseQuoted accepts:
// a\b becomes "a\\b".
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The bare @ stands for the empty name. A value really named @ comes out in quotes, so the two
// stay distinct.
std::string ValueNameText(std::string_view name) { return name.empty() ? "@" : Quote(name); }

void AppendHexList(std::string_view bytes, size_t start_column, std::string* out, bool wrap) {
  size_t column = start_column;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The 3 columns are two digits and a comma. After the 8 columns of "n"=hex: there is room for
    // 23 bytes (8 + 23 * 3 = 77), and continuation lines take 25 (2 + 25 * 3 = 77). The first byte
    // is never moved to a new line, however long the name is.
    if (wrap && i > 0 && column + 3 > kWrapColumn) {
      *out += kContinuation;
      column = 2;
    }
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    *out += kLowerHexDigits[c >> 4];
    *out += kLowerHexDigits[c & 15];
    column += 2;
    if (i + 1 < bytes.size()) {
      *out += ',';
      ++column;
    }
  }
}

// Picks the most readable form that loses nothing. A dword with other than 4 bytes has no dword:
// form and falls through to hex with its type: 58 02 becomes hex(4):58,02.
std::string FormatData(const StoreValue& value, size_t start_column, bool wrap) {
  std::string text;
  if (IsPlainText(value, &text)) return Quote(text);
  if (value.type == kRegDword && value.data.size() == 4) {
    // The bytes are read as unsigned, since a negative char would spread its sign over the upper
    // bits. Low byte first: 58 02 00 00 gives 0x258, written dword:00000258.
    const auto* b = reinterpret_cast<const unsigned char*>(value.data.data());
    uint32_t number = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                      static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "dword:%08x", number);
    return buffer;
  }
  std::string out;
  if (value.type == kRegBinary) {
    out = "hex:";
  } else {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "hex(%x):", value.type);
    out = buffer;
  }
  AppendHexList(value.data, start_column + out.size(), &out, wrap);
  return out;
}

// Appends the key and everything below it to `*out`. On failure the text written so far stays
// there, so the caller must throw it away.
bool ExportKey(SettingsStore* store, const StoreKey& key, std::string* out, std::string* err) {
  std::string full = HiveName(key.hive());
  if (!key.path().empty()) full += "\\" + key.path();
  if (HasLineBreak(full)) {
    *err = "cannot export the key " + Quote(full) + ": its name holds a line break";
    return false;
  }
  std::vector<StoreNamedValue> values;
  if (store->ListValues(key, &values, err) != kStoreOk) return false;
  // A hive is written only for its own values; every other key is written, so that empty keys
  // come back too.
  if (!key.path().empty() || !values.empty()) {
    *out += "\n[" + full + "]\n";
    for (const StoreNamedValue& entry : values) {
      if (HasLineBreak(entry.name)) {
        *err = "cannot export a value of " + full + ": its name holds a line break";
        return false;
      }
      std::string line = ValueNameText(entry.name) + "=";
      // line.size() is the width of the name and '=', which counts towards the wrap column of the
      // first line.
      line += FormatData(entry.value, line.size(), true);
      *out += line + "\n";
    }
  }
  std::vector<std::string> subkeys;
  if (store->ListSubkeys(key, &subkeys, err) != kStoreOk) return false;
  for (const std::string& name : subkeys) {
    StoreKey child;
    // Directly under a hive the path is the bare name; a leading backslash would make an empty
    // first part.
    std::string path = key.path().empty() ? name : key.path() + "\\" + name;
    if (store->OpenKey(key.hive(), path, &child, err) != kStoreOk) return false;
    if (!ExportKey(store, child, out, err)) return false;
  }
  return true;
}

// The lines of an import, with their numbers; the header has been checked.
class RegReader {
 public:
  // Drops a UTF-8 byte order mark, which would otherwise keep the first line from matching the
  // header. The text is viewed, not copied, so it must outlive the reader.
  explicit RegReader(std::string_view text) : text_(text) {
    if (text_.substr(0, 3) == "\xef\xbb\xbf") text_.remove_prefix(3);
  }

  // The next line without its line end. false at the end of the text.
  bool Next(std::string_view* line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view got = text_.substr(pos_, end - pos_);
    if (!got.empty() && got.back() == '\r') got.remove_suffix(1);
    // Steps over the line feed. Without one this lands one past the end, which the >= test above
    // accepts; a final line feed does not yield an extra empty line.
    pos_ = end + 1;
    // Counts each line handed out, blank, comment and continuation lines included, so error
    // messages match the numbers an editor shows.
    ++number_;
    *line = got;
    return true;
  }

  size_t number() const { return number_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t number_ = 0;
};

std::string_view TrimLeft(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

std::string_view TrimRight(std::string_view text) {
  size_t end = text.find_last_not_of(" \t");
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

// Reads 1 to 8 hex digits as a 32-bit number.
bool ParseHexNumber(std::string_view text, uint32_t* number) {
  // Eight digits are 32 bits, so the shifts below cannot push a digit out. Empty text is refused,
  // which ParseHexList relies on.
  if (text.empty() || text.size() > 8) return false;
  uint32_t value = 0;
  for (char c : text) {
    int digit = HexDigitValue(c);
    if (digit < 0) return false;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  *number = value;
  return true;
}

// Reads a quoted string at the start of `*text` (which starts with '"'), undoing the escapes,
// and leaves `*text` after the closing quote.
bool ParseQuoted(std::string_view* text, std::string* out, std::string* why) {
  std::string result;
  for (size_t i = 1; i < text->size(); ++i) {
    char c = (*text)[i];
    if (c == '"') {
      text->remove_prefix(i + 1);
      *out = std::move(result);
      return true;
    }
    if (c == '\\') {
      // A backslash at the very end has nothing to escape; leaving the loop reports the missing
      // quote.
      if (i + 1 >= text->size()) break;
      char next = (*text)[++i];
      if (next != '\\' && next != '"') {
        *why = std::string("unknown escape \\") + next + " in a quoted name or text";
        return false;
      }
      // The escaped character is added here without passing the closing-quote test above, so \"
      // stays inside the text.
      c = next;
    }
    result += c;
  }
  *why = "a quoted name or text has no closing '\"'";
  return false;
}

// Blank text is a valid list of no bytes, as export writes for empty data. Otherwise each comma
// needs a byte on both sides: "0a,,ff" and "0a," fail on an empty token, while a single digit such
// as "a" counts as 0a.
bool ParseHexList(std::string_view text, std::string* bytes, std::string* why) {
  std::string out;
  text = TrimLeft(TrimRight(text));
  if (text.empty()) {
    *bytes = std::string();
    return true;
  }
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view token = TrimLeft(TrimRight(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    uint32_t byte = 0;
    if (token.size() > 2 || !ParseHexNumber(token, &byte)) {
      *why = "bad byte '" + std::string(token) + "' in a hex list";
      return false;
    }
    out += static_cast<char>(byte);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  *bytes = std::move(out);
  return true;
}

// Applies the text while parsing it, so a failed Run leaves earlier changes in the store; undoing
// them is the caller's job.
class Importer {
 public:
  Importer(SettingsStore* store, std::string_view text) : store_(store), reader_(text) {}

  bool Run(std::string* err) {
    std::string_view line;
    bool header = false;
    // Blank lines may come before the header, but the first line with text must be it. A text with
    // no such line falls out of the loop to the check below.
    while (reader_.Next(&line)) {
      line = TrimRight(TrimLeft(line));
      if (line.empty()) continue;
      if (line != kRegFileHeader) return Fail("the file does not start with REGEDIT4", err);
      header = true;
      break;
    }
    if (!header) return Fail("the file does not start with REGEDIT4", err);
    while (reader_.Next(&line)) {
      std::string_view trimmed = TrimLeft(line);
      if (trimmed.empty() || trimmed[0] == ';') continue;
      std::string why;
      bool ok = false;
      if (trimmed[0] == '[') {
        ok = Section(trimmed, &why);
      } else if (trimmed[0] == '"' || trimmed[0] == '@') {
        ok = Value(trimmed, &why);
      } else {
        why = "not a key, a value or a comment";
      }
      if (!ok) return Fail(why, err);
    }
    return true;
  }

 private:
  // Names the last line read. For a hex list that was continued, that is its last line and not the
  // one with the value's name. Returns false so that Run can pass it on.
  bool Fail(const std::string& why, std::string* err) {
    *err = "line " + std::to_string(reader_.number()) + ": " + why;
    return false;
  }

  bool Section(std::string_view line, std::string* why) {
    line = TrimRight(line);
    // Also makes the substr below valid: a lone "[" stops here, so at least two characters are
    // left.
    if (line.back() != ']') {
      *why = "a key section must end with ']'";
      return false;
    }
    std::string_view name = line.substr(1, line.size() - 2);
    bool remove = !name.empty() && name[0] == '-';
    if (remove) name.remove_prefix(1);
    Hive hive;
    std::string path;
    if (!SplitFullKeyPath(name, &hive, &path)) {
      *why = "unknown hive in [" + std::string(name) + "]";
      return false;
    }
    // Closed before anything else, so value lines after a [-KEY] section are refused instead of
    // landing in the key of an earlier section.
    key_ = StoreKey();
    if (remove) {
      int rc = store_->DeleteKeyTree(hive, path, why);
      // A key that is already gone is what the line asks for, so the same file can be applied
      // twice. Deleting a value below works alike.
      return rc == kStoreOk || rc == kStoreNotFound;
    }
    return store_->CreateKey(hive, path, &key_, nullptr, why) == kStoreOk;
  }

  bool Value(std::string_view line, std::string* why) {
    if (!key_.IsOpen()) {
      *why = "a value outside a key section";
      return false;
    }
    std::string name;
    // For @ the name stays empty, which is the default value's name in the store.
    if (line[0] == '@') {
      line.remove_prefix(1);
    } else if (!ParseQuoted(&line, &name, why)) {
      return false;
    }
    line = TrimLeft(line);
    if (line.empty() || line[0] != '=') {
      *why = "a value name must be followed by '='";
      return false;
    }
    line = TrimLeft(line.substr(1));
    std::string_view data = TrimRight(line);
    if (data == "-") {
      int rc = store_->DeleteValue(key_, name, why);
      return rc == kStoreOk || rc == kStoreNotFound;
    }
    StoreValue value;
    if (!data.empty() && data[0] == '"') {
      std::string text;
      if (!ParseQuoted(&data, &text, why)) return false;
      if (!TrimLeft(data).empty()) {
        *why = "text after the closing '\"'";
        return false;
      }
      value.type = kRegSz;
      // Puts back the terminating NUL that IsPlainText took off on export.
      value.data = text + '\0';
    } else if (data.substr(0, 6) == "dword:") {
      uint32_t number = 0;
      if (!ParseHexNumber(data.substr(6), &number)) {
        *why = "a dword needs 1 to 8 hex digits";
        return false;
      }
      value.type = kRegDword;
      // Low byte first, the reverse of FormatData: 0x258 is stored as 58 02 00 00.
      for (int i = 0; i < 4; ++i) value.data += static_cast<char>((number >> (8 * i)) & 0xff);
    } else if (data.substr(0, 4) == "hex:" || data.substr(0, 4) == "hex(") {
      size_t colon = data.find(':');
      if (data[3] == ':') {
        value.type = kRegBinary;
      } else {
        size_t close = data.find(')');
        // The ')' must stand right before the colon: in hex(7): they are at 5 and 6, and the one
        // digit between is the type. A missing colon fails here as well.
        if (close == std::string_view::npos || close + 1 != colon ||
            !ParseHexNumber(data.substr(4, close - 4), &value.type)) {
          *why = "a type must be written hex(N): with N in hex";
          return false;
        }
      }
      std::string list(data.substr(colon + 1));
      // Joins continued lines into one list. Trimming takes off the indent and any blanks after
      // the backslash, so that the backslash is last and the loop sees it. Reading through reader_
      // keeps Run from taking these lines for values.
      while (!list.empty() && list.back() == '\\') {
        list.pop_back();
        std::string_view more;
        if (!reader_.Next(&more)) {
          *why = "a hex list goes on past the end of the file";
          return false;
        }
        list += TrimRight(TrimLeft(more));
      }
      if (!ParseHexList(list, &value.data, why)) return false;
    } else {
      *why = "unknown value data (expected \"text\", dword:, hex:, hex(N): or -)";
      return false;
    }
    return store_->SetValue(key_, name, value, why) == kStoreOk;
  }

  // Borrowed from the caller, whose open transaction covers the changes made through it.
  SettingsStore* store_;
  RegReader reader_;
  // The key of the current section; not open before the first section and after a delete section.
  StoreKey key_;
};

}  // namespace

// True if quotes can show the value without loss: a NUL at the end, and no control character
// before it, a second NUL or a tab included. "hi" without its NUL is refused and gets written as
// hex(1):68,69. Bytes from 0x80 up are let through.
bool IsPlainText(const StoreValue& value, std::string* text) {
  const std::string& data = value.data;
  if (value.type != kRegSz || data.empty() || data.back() != '\0') return false;
  for (size_t i = 0; i + 1 < data.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 || c == 0x7f) return false;
  }
  *text = data.substr(0, data.size() - 1);
  return true;
}

// Wrapping is off, so the result stays on one line and the start column has no effect.
std::string FormatRegData(const StoreValue& value) { return FormatData(value, 0, false); }

// An empty `full_key` means both hives under one header. `*text` is set at the very end, so a
// failed export leaves it as it was.
bool ExportRegText(SettingsStore* store, std::string_view full_key, std::string* text,
                   std::string* err) {
  std::string out = std::string(kRegFileHeader) + "\n";
  if (full_key.empty()) {
    for (Hive hive : {Hive::LocalMachine, Hive::ClassesRoot}) {
      StoreKey root;
      if (store->OpenKey(hive, "", &root, err) != kStoreOk) return false;
      if (!ExportKey(store, root, &out, err)) return false;
    }
  } else {
    Hive hive;
    std::string path;
    if (!SplitFullKeyPath(full_key, &hive, &path)) {
      *err = "unknown hive in " + std::string(full_key);
      return false;
    }
    StoreKey key;
    if (store->OpenKey(hive, path, &key, err) != kStoreOk) return false;
    if (!ExportKey(store, key, &out, err)) return false;
  }
  *text = std::move(out);
  return true;
}

bool ImportRegText(SettingsStore* store, std::string_view text, std::string* err) {
  if (store->BeginTransaction(err) != kStoreOk) return false;
  Importer importer(store, text);
  if (!importer.Run(err)) {
    // Takes back every line applied before the bad one; `*err` already holds the line number and
    // reason from Run.
    store->RollbackTransaction();
    return false;
  }
  return store->CommitTransaction(err) == kStoreOk;
}

}  // namespace envoy
