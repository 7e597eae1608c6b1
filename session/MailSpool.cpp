#include "session/MailSpool.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "platform/AsciiCase.h"
#include "platform/Paths.h"

namespace envoy {
namespace {

constexpr char kSpoolRoot[] = "/var/spool/envoyd";
constexpr char kJournalSuffix[] = ".poll";
constexpr char kTemporarySuffix[] = ".tmp";
constexpr char kUnreadableSuffix[] = ".unreadable";
constexpr char kSetAsideSuffix[] = ".failed";
constexpr size_t kNumberDigits = 20;
constexpr size_t kLongestName = 200;
constexpr size_t kLongNamePrefix = 150;

// The record header: "envoy-mail 2 S LLLLLLLLLLLLLLLLLLLL BBBBBBBBBBBBBBBBBBBB k" KEY "\n".
constexpr char kRecordMagic[] = "envoy-mail 2 ";
constexpr size_t kStateAt = 13;
constexpr size_t kLinesAt = 15;
constexpr size_t kBytesAt = 36;
constexpr size_t kKeyAt = 58;
// The longest header a reader accepts: a key of 1,000 bytes, each escaped.
constexpr size_t kLongestHeader = kKeyAt + 3000 + 1;

std::string Digits(uint64_t value) {
  char text[kNumberDigits + 1];
  std::snprintf(text, sizeof text, "%020" PRIu64, value);
  return text;
}

bool ParseDigits(std::string_view text, uint64_t* value) {
  if (text.size() != kNumberDigits) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = result;
  return true;
}

std::string EscapeKey(std::string_view key) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (char c : key) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte > ' ' && byte < 0x7F && byte != '%') {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 15];
    }
  }
  return escaped;
}

bool UnescapeKey(std::string_view escaped, std::string* key) {
  key->clear();
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      *key += escaped[i];
      continue;
    }
    if (i + 2 >= escaped.size()) return false;
    unsigned value = 0;
    for (size_t k = 1; k <= 2; ++k) {
      const char c = escaped[i + k];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    *key += static_cast<char>(value);
    i += 2;
  }
  return true;
}

std::string RecordHeader(char state, uint64_t lines, uint64_t bytes, std::string_view key) {
  return std::string(kRecordMagic) + state + " " + Digits(lines) + " " + Digits(bytes) + " k" +
         EscapeKey(key) + "\n";
}

// Parses a record header at the start of `text`; *length is its size with the line feed.
bool ParseHeader(std::string_view text, SpooledMail* mail, size_t* length) {
  const size_t end = text.find('\n');
  if (end == std::string_view::npos || end < kKeyAt) return false;
  if (text.compare(0, kStateAt, kRecordMagic) != 0 || text[kStateAt + 1] != ' ' ||
      text[kBytesAt - 1] != ' ' || text.compare(kKeyAt - 2, 2, " k") != 0) {
    return false;
  }
  if (!ParseDigits(text.substr(kLinesAt, kNumberDigits), &mail->lines) ||
      !ParseDigits(text.substr(kBytesAt, kNumberDigits), &mail->bytes) ||
      !UnescapeKey(text.substr(kKeyAt, end - kKeyAt), &mail->key)) {
    return false;
  }
  mail->state = text[kStateAt];
  *length = end + 1;
  return true;
}

// The number and suffix of a spool directory's file name; false for any other name.
bool ParseName(const std::string& name, uint64_t* poll, std::string* suffix) {
  if (name.size() < kNumberDigits || !ParseDigits(name.substr(0, kNumberDigits), poll)) {
    return false;
  }
  *suffix = name.substr(kNumberDigits);
  return true;
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace

std::string SpoolDirectoryName(std::string_view entry_name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string folded = AsciiLowered(entry_name);
  if (folded.empty()) return "%";
  std::string name;
  std::vector<size_t> boundaries;  // where each encoded byte starts
  for (char c : folded) {
    boundaries.push_back(name.size());
    unsigned char byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '_') {
      name += c;
    } else {
      name += '%';
      name += kHex[byte >> 4];
      name += kHex[byte & 15];
    }
  }
  if (name.size() <= kLongestName) return name;
  // Cut at the last encoded byte that starts within the prefix.
  size_t cut = *(std::upper_bound(boundaries.begin(), boundaries.end(), kLongNamePrefix) - 1);
  return name.substr(0, cut) + "~" + Sha256Hex(folded);
}

std::string DefaultSpoolDirectory(std::string_view entry_name) {
  return RootedPath(kSpoolRoot) + "/" + SpoolDirectoryName(entry_name);
}


MailSpool::MailSpool(std::string directory, FileSystem* fs)
    : directory_(std::move(directory)), fs_(fs) {}

MailSpool::~MailSpool() {
  // An unfinished conversation's journal stays for Recover to discard, as after a crash.
}

std::string MailSpool::NameOf(uint64_t poll, const char* suffix) const {
  return directory_ + "/" + Digits(poll) + suffix;
}

std::string MailSpool::JournalPath(uint64_t poll) const { return NameOf(poll, kJournalSuffix); }

bool MailSpool::Recover(std::vector<SpooledMail>* pending, std::vector<std::string>* keys,
                        std::vector<std::string>* discarded, std::vector<std::string>* unreadable,
                        std::string* err) {
  pending->clear();
  keys->clear();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    journals_.clear();
  }
  std::vector<std::string> names;
  if (!fs_->MakeDirectories(directory_, 0700, err) ||
      !fs_->ListDirectory(directory_, &names, err)) {
    return false;
  }
  std::vector<uint64_t> polls;
  for (const std::string& name : names) {
    uint64_t poll = 0;
    std::string suffix;
    if (!ParseName(name, &poll, &suffix)) continue;
    next_poll_ = std::max(next_poll_, poll + 1);
    if (suffix == kJournalSuffix) {
      polls.push_back(poll);
    } else if (suffix == kTemporarySuffix) {
      std::string ignored;
      if (fs_->RemoveFile(directory_ + "/" + name, &ignored)) {
        discarded->push_back(directory_ + "/" + name);
      }
    }
  }
  std::sort(polls.begin(), polls.end());
  for (uint64_t poll : polls) {
    std::string error;
    if (!TakeUp(poll, pending, keys, unreadable, &error)) {
      // A journal that cannot be opened at all is left where it is, for the administrator.
      unreadable->push_back(error);
    }
  }
  return true;
}

bool MailSpool::TakeUp(uint64_t poll, std::vector<SpooledMail>* pending,
                       std::vector<std::string>* keys, std::vector<std::string>* unreadable,
                       std::string* err) {
  Journal journal;
  if (!fs_->OpenFile(JournalPath(poll), FileSystem::OpenMode::kOpenExisting, 0, &journal.file,
                     err)) {
    return false;
  }
  const uint64_t size = journal.file->Size();
  uint64_t offset = 0;
  std::string text;
  while (offset < size) {
    SpooledMail mail;
    size_t length = 0;
    if (!journal.file->ReadAt(offset, kLongestHeader, &text, err)) return false;
    if (!ParseHeader(text, &mail, &length) || offset + length + mail.bytes > size) break;
    if (mail.state == kWriting || mail.state == kDropped) {
      // The poll's spooling failed there, and nothing was written after it.
      offset = size;
      break;
    }
    mail.poll = poll;
    mail.offset = offset;
    if (!mail.key.empty()) keys->push_back(mail.key);
    if (Unfinished(mail.state)) {
      pending->push_back(mail);
      ++journal.unfinished;
    }
    offset += length + mail.bytes;
  }
  if (offset < size) {
    // What follows the last good record was never a whole record: keep it aside.
    SpooledMail rest;
    std::string header;
    size_t length = 0;
    const bool dropped = journal.file->ReadAt(offset, kLongestHeader, &header, err) &&
                         ParseHeader(header, &rest, &length) &&
                         (rest.state == kWriting || rest.state == kDropped);
    if (!dropped) {
      const std::string aside = NameOf(poll, kUnreadableSuffix);
      std::unique_ptr<File> copy;
      std::string data;
      std::string error;
      if (journal.file->ReadAt(offset, static_cast<size_t>(size - offset), &data, &error) &&
          fs_->OpenFile(aside, FileSystem::OpenMode::kCreateNew, 0600, &copy, &error) &&
          copy->Append(data, &error) && copy->Sync(&error) && copy->Close(&error)) {
        unreadable->push_back(aside);
      } else {
        unreadable->push_back(error);
      }
    }
  }
  if (journal.unfinished == 0) {
    journal.file.reset();
    std::string ignored;
    fs_->RemoveFile(JournalPath(poll), &ignored);
    return true;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  journals_[poll] = std::move(journal);
  return true;
}

bool MailSpool::BeginMail(std::string_view key, std::string* err) {
  if (current_open_) DropMail();
  if (writing_broken_) {
    *err = "the spool journal of this poll cannot take more mail";
    return false;
  }
  if (writing_ == nullptr) {
    writing_poll_ = next_poll_++;
    ended_ = 0;
    if (!fs_->OpenFile(NameOf(writing_poll_, kTemporarySuffix),
                       FileSystem::OpenMode::kCreateNew, 0600, &writing_, err)) {
      writing_.reset();
      return false;
    }
  }
  current_ = SpooledMail{};
  current_.poll = writing_poll_;
  current_.offset = writing_->Size();
  current_.key = std::string(key);
  current_.state = kWriting;
  if (!writing_->Append(RecordHeader(kWriting, 0, 0, key), err)) {
    writing_broken_ = true;
    return false;
  }
  current_open_ = true;
  return true;
}

bool MailSpool::AppendLine(std::string_view line, std::string* err) {
  if (!current_open_) {
    *err = "no mail is being spooled";
    return false;
  }
  ++current_.lines;
  if (writing_->Append(line, err) && writing_->Append("\r\n", err)) return true;
  DropMail();
  // What reached the file is unknown: no record may follow this one.
  writing_broken_ = true;
  return false;
}

bool MailSpool::EndMail(SpooledMail* mail, std::string* err) {
  if (!current_open_) {
    *err = "no mail is being spooled";
    return false;
  }
  const std::string header_start = RecordHeader(kWriting, 0, 0, current_.key);
  current_.bytes = writing_->Size() - current_.offset - header_start.size();
  const std::string header = RecordHeader(kSpooled, current_.lines, current_.bytes, current_.key);
  if (!writing_->WriteAt(current_.offset, header, err)) {
    DropMail();
    writing_broken_ = true;
    return false;
  }
  // The data is synced at the commit; its writeback starts now, while the conversation goes on.
  std::string ignored;
  writing_->StartWriteback(&ignored);
  current_.state = kSpooled;
  current_open_ = false;
  ++ended_;
  *mail = current_;
  return true;
}

void MailSpool::DropMail() {
  if (!current_open_) return;
  current_open_ = false;
  const std::string header_start = RecordHeader(kWriting, 0, 0, current_.key);
  const uint64_t bytes = writing_->Size() - current_.offset - header_start.size();
  std::string ignored;
  if (!writing_->WriteAt(current_.offset,
                         RecordHeader(kDropped, current_.lines, bytes, current_.key), &ignored)) {
    // Readers stop at a record in state w, so later mails could not be found: take no more.
    writing_broken_ = true;
  }
}

bool MailSpool::Commit(std::string* err) {
  if (current_open_) DropMail();
  writing_broken_ = false;
  if (writing_ == nullptr) return true;
  const std::string from = NameOf(writing_poll_, kTemporarySuffix);
  const std::string to = JournalPath(writing_poll_);
  Journal journal;
  journal.unfinished = ended_;
  bool committed = ended_ == 0 || (writing_->Sync(err) && writing_->Close(err) &&
                                   fs_->RenameFile(from, to, err) &&
                                   fs_->SyncDirectory(directory_, err) &&
                                   fs_->OpenFile(to, FileSystem::OpenMode::kOpenExisting, 0,
                                                 &journal.file, err));
  if (!committed || ended_ == 0) {
    Abandon();
    return committed;
  }
  writing_.reset();
  ended_ = 0;
  std::lock_guard<std::mutex> guard(mutex_);
  journals_[writing_poll_] = std::move(journal);
  return true;
}

void MailSpool::Abandon() {
  current_open_ = false;
  writing_broken_ = false;
  if (writing_ == nullptr) return;
  writing_.reset();
  std::string ignored;
  if (!fs_->RemoveFile(NameOf(writing_poll_, kTemporarySuffix), &ignored)) {
    fs_->RemoveFile(JournalPath(writing_poll_), &ignored);
  }
  ended_ = 0;
}

MailSpool::Journal* MailSpool::Find(uint64_t poll, std::string* err) {
  auto found = journals_.find(poll);
  if (found == journals_.end()) {
    *err = "no spool journal " + JournalPath(poll);
    return nullptr;
  }
  return &found->second;
}

bool MailSpool::Read(const SpooledMail& mail, MessageLines* message, std::string* err) {
  std::string data;
  SpooledMail found;
  size_t length = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    Journal* journal = Find(mail.poll, err);
    if (journal == nullptr) return false;
    const size_t header_length = RecordHeader(kSpooled, 0, 0, mail.key).size();
    if (!journal->file->ReadAt(mail.offset, header_length + static_cast<size_t>(mail.bytes),
                               &data, err)) {
      return false;
    }
  }
  bool good = ParseHeader(data, &found, &length) && found.bytes == mail.bytes &&
              found.lines == mail.lines && data.size() == length + found.bytes;
  MessageLines lines;
  for (size_t pos = length; good && pos < data.size();) {
    const size_t end = data.find("\r\n", pos);
    if (end == std::string::npos) {
      good = false;
      break;
    }
    lines.emplace_back(data, pos, end - pos);
    pos = end + 2;
  }
  if (!good || lines.size() != mail.lines) {
    *err = "not a spooled mail as written: " + JournalPath(mail.poll) + " at " +
           std::to_string(mail.offset);
    return false;
  }
  *message = std::move(lines);
  return true;
}

bool MailSpool::Mark(SpooledMail* mail, char state, std::string* err) {
  const char before = mail->state;
  mail->state = state;
  std::lock_guard<std::mutex> guard(mutex_);
  Journal* journal = Find(mail->poll, err);
  if (journal == nullptr) return false;
  bool marked = journal->file->WriteAt(mail->offset + kStateAt, std::string_view(&state, 1), err);
  journal->marked = true;
  if (marked && state == kAnswered) {
    // A restart must not send the reply again: hand the mark to the disk at once.
    std::string ignored;
    journal->file->StartWriteback(&ignored);
  }
  if (Open(before) && !Open(state) && --journal->unfinished == 0) {
    // Every record of the journal is finished: it is not needed any more.
    std::string ignored;
    journal->file.reset();
    fs_->RemoveFile(JournalPath(mail->poll), &ignored);
    journals_.erase(mail->poll);
  }
  return marked;
}

bool MailSpool::SetAside(SpooledMail* mail, std::string* aside, std::string* err) {
  const std::string path =
      directory_ + "/" + Digits(mail->poll) + "-" + Digits(mail->offset) + kSetAsideSuffix;
  std::string data;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    Journal* journal = Find(mail->poll, err);
    if (journal == nullptr) return false;
    const size_t header_length = RecordHeader(kSpooled, 0, 0, mail->key).size();
    if (!journal->file->ReadAt(mail->offset + header_length, static_cast<size_t>(mail->bytes),
                               &data, err)) {
      return false;
    }
  }
  std::unique_ptr<File> copy;
  if (!fs_->OpenFile(path, FileSystem::OpenMode::kCreateNew, 0600, &copy, err) ||
      !copy->Append(data, err) || !copy->Sync(err) || !copy->Close(err) ||
      !fs_->SyncDirectory(directory_, err)) {
    std::string ignored;
    copy.reset();
    fs_->RemoveFile(path, &ignored);
    return false;
  }
  *aside = path;
  return Mark(mail, kSetAside, err);
}

bool MailSpool::SyncMarks(std::string* err) {
  std::lock_guard<std::mutex> guard(mutex_);
  bool synced = true;
  for (auto& [poll, journal] : journals_) {
    if (!journal.marked) continue;
    if (journal.file->Sync(err)) {
      journal.marked = false;
    } else {
      synced = false;
    }
  }
  return synced;
}

}  // namespace envoy
