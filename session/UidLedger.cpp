#include "session/UidLedger.h"

#include <memory>
#include <utility>

namespace envoy {
namespace {

constexpr char kMagic[] = "envoy-ledger 1\n";

void AppendEscaped(std::string_view key, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char c : key) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte > ' ' && byte < 0x7F && byte != '%') {
      *out += c;
    } else {
      *out += '%';
      *out += kHex[byte >> 4];
      *out += kHex[byte & 15];
    }
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view text, std::string* key) {
  key->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *key += text[i];
      continue;
    }
    if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
      return false;
    }
    *key += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
    i += 2;
  }
  return true;
}

}  // namespace

UidLedger::UidLedger(std::string directory, FileSystem* fs)
    : directory_(std::move(directory)), path_(directory_ + "/ledger"), fs_(fs) {}

bool UidLedger::Load(std::string* err) {
  keys_.clear();
  changed_ = false;
  std::vector<std::string> names;
  if (!fs_->ListDirectory(directory_, &names, err)) return false;
  bool present = false;
  for (const std::string& name : names) present = present || name == "ledger";
  if (!present) return true;
  std::string contents;
  if (!fs_->ReadFile(path_, &contents, err)) return false;
  if (contents.compare(0, sizeof kMagic - 1, kMagic) != 0) {
    *err = "not a ledger: " + path_;
    return false;
  }
  std::string key;
  for (size_t pos = sizeof kMagic - 1; pos < contents.size();) {
    size_t end = contents.find('\n', pos);
    if (end == std::string::npos || !Unescape(std::string_view(contents).substr(pos, end - pos),
                                              &key)) {
      keys_.clear();
      *err = "not a ledger: " + path_;
      return false;
    }
    keys_.insert(key);
    pos = end + 1;
  }
  return true;
}

void UidLedger::KeepOnly(const std::set<std::string>& listed) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (listed.count(*it)) {
      ++it;
    } else {
      it = keys_.erase(it);
      changed_ = true;
    }
  }
}

bool UidLedger::Save(std::string* err) {
  std::string contents = kMagic;
  for (const std::string& key : keys_) {
    AppendEscaped(key, &contents);
    contents += '\n';
  }
  const std::string aside = path_ + ".tmp";
  std::string ignored;
  fs_->RemoveFile(aside, &ignored);
  std::unique_ptr<File> file;
  if (!fs_->OpenFile(aside, FileSystem::OpenMode::kCreateNew, 0600, &file, err) ||
      !file->Append(contents, err) || !file->Sync(err) || !file->Close(err) ||
      !fs_->RenameFile(aside, path_, err) || !fs_->SyncDirectory(directory_, err)) {
    file.reset();
    fs_->RemoveFile(aside, &ignored);
    return false;
  }
  changed_ = false;
  return true;
}

}  // namespace envoy
