#include "session/UidLedger.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

#include "session/SpoolFormat.h"

namespace envoy {
namespace {

// Version 1 had no number of settled polls; it is still read (as 0).
using spool::kLedgerMagicVersion1;
constexpr const char* kMagicVersion2 = spool::kLedgerMagic;
constexpr size_t kMagicVersion2Length = sizeof spool::kLedgerMagic - 1;
constexpr size_t kSettledDigits = spool::kNumberDigits;

}  // namespace

UidLedger::UidLedger(std::string directory, FileSystem* fs)
    : directory_(std::move(directory)), path_(directory_ + "/" + spool::kLedgerName), fs_(fs) {}

bool UidLedger::MoveAside(std::string* err) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path_ + spool::kLedgerBrokenInfix + stamp;
  std::string aside = base;
  FileSystem::PathKind kind = FileSystem::PathKind::kOther;
  for (int n = 2; fs_->KindOf(aside, &kind, err) && kind != FileSystem::PathKind::kMissing; ++n) {
    aside = base + "-" + std::to_string(n);
  }
  if (kind != FileSystem::PathKind::kMissing || !fs_->RenameFile(path_, aside, err) ||
      !fs_->SyncDirectory(directory_, err)) {
    return false;
  }
  moved_aside_ = aside;
  return true;
}

bool UidLedger::Displaced() const {
  FileSystem::PathKind kind = FileSystem::PathKind::kFile;
  std::string ignored;
  return fs_->KindOf(path_, &kind, &ignored) && kind == FileSystem::PathKind::kOther;
}

bool UidLedger::Load(std::string* err) {
  keys_.clear();
  settled_ = 0;
  changed_ = false;
  moved_aside_.clear();
  std::vector<std::string> names;
  if (!fs_->ListDirectory(directory_, &names, err)) return false;
  bool present = false;
  for (const std::string& name : names) present = present || name == spool::kLedgerName;
  if (!present) return true;
  FileSystem::PathKind kind = FileSystem::PathKind::kFile;
  if (!fs_->KindOf(path_, &kind, err)) return false;
  if (kind == FileSystem::PathKind::kOther) {
    // Not read (a pipe would not even open): moved aside, and written anew at the next Save.
    if (!MoveAside(err)) return false;
    changed_ = true;
    *err = "not a file: " + path_;
    return false;
  }
  std::string contents;
  if (!fs_->ReadFile(path_, &contents, err)) return false;
  size_t pos = 0;
  if (contents.compare(0, sizeof kLedgerMagicVersion1 - 1, kLedgerMagicVersion1) == 0) {
    pos = sizeof kLedgerMagicVersion1 - 1;
  } else if (contents.compare(0, kMagicVersion2Length, kMagicVersion2) == 0) {
    pos = kMagicVersion2Length;
    uint64_t settled = 0;
    size_t digits = 0;
    for (; pos < contents.size() && contents[pos] >= '0' && contents[pos] <= '9'; ++pos, ++digits) {
      settled = settled * 10 + static_cast<uint64_t>(contents[pos] - '0');
    }
    if (digits != kSettledDigits || pos >= contents.size() || contents[pos] != '\n') {
      changed_ = true;
      *err = "not a ledger: " + path_;
      return false;
    }
    settled_ = settled;
    ++pos;
  } else {
    // Not a ledger at all (empty, or another file): none of it is taken for an id.
    changed_ = true;
    *err = "not a ledger: " + path_;
    return false;
  }
  // A damaged line costs that line only; an unfinished last line may be cut short, so it is
  // not taken either.
  size_t damaged = 0;
  std::string key;
  while (pos < contents.size()) {
    size_t end = contents.find('\n', pos);
    if (end == std::string::npos) {
      ++damaged;
      break;
    }
    if (spool::UnescapeKey(std::string_view(contents).substr(pos, end - pos), &key)) {
      keys_.insert(key);
    } else {
      ++damaged;
    }
    pos = end + 1;
  }
  if (damaged > 0) {
    changed_ = true;
    *err = std::to_string(damaged) + (damaged == 1 ? " line" : " lines") + " of " + path_ +
           " cannot be read";
    return false;
  }
  return true;
}

void UidLedger::SetSettled(uint64_t poll) {
  if (poll == settled_) return;
  settled_ = poll;
  changed_ = true;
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
  char head[kMagicVersion2Length + 1 + kSettledDigits + 2];
  std::snprintf(head, sizeof head, "%s%020" PRIu64 "\n", kMagicVersion2, settled_);
  std::string contents = head;
  for (const std::string& key : keys_) {
    spool::AppendEscapedKey(key, &contents);
    contents += '\n';
  }
  moved_aside_.clear();
  const std::string aside = path_ + ".tmp";
  std::string ignored;
  fs_->RemoveFile(aside, &ignored);
  std::unique_ptr<File> file;
  bool saved = fs_->OpenFile(aside, FileSystem::OpenMode::kCreateNew, 0600, &file, err) &&
               file->Append(contents, err) && file->Sync(err) && file->Close(err);
  if (saved && !fs_->RenameFile(aside, path_, err)) {
    // A directory in the ledger's place cannot be renamed over: it goes aside, once.
    FileSystem::PathKind kind = FileSystem::PathKind::kFile;
    saved = fs_->KindOf(path_, &kind, &ignored) && kind == FileSystem::PathKind::kOther &&
            MoveAside(&ignored) && fs_->RenameFile(aside, path_, err);
  }
  if (!saved || !fs_->SyncDirectory(directory_, err)) {
    file.reset();
    fs_->RemoveFile(aside, &ignored);
    return false;
  }
  changed_ = false;
  return true;
}

}  // namespace envoy
