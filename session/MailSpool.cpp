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
// How much of a journal is written before its writeback is started.
constexpr uint64_t kWritebackEvery = uint64_t{1} << 20;

// The record header: "envoy-mail 2 S LLLLLLLLLLLLLLLLLLLL BBBBBBBBBBBBBBBBBBBB k" KEY "\n".
constexpr char kRecordMagic[] = "envoy-mail 2 ";
constexpr size_t kStateAt = 13;
constexpr size_t kLinesAt = 15;
constexpr size_t kBytesAt = 36;
constexpr size_t kKeyAt = 58;
// The longest header: the longest key, each byte escaped. Most headers are read whole by the
// first, short read.
constexpr size_t kLongestHeader = kKeyAt + 3 * MailSpool::kLongestKey + 1;
constexpr size_t kFirstHeaderRead = 4096;
// Damage is searched for the next record, and copied aside, this much at a time.
constexpr size_t kScanChunk = size_t{1} << 20;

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
      if (c >= '0' && c <= '9')
        value |= static_cast<unsigned>(c - '0');
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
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

// Reads and parses the record header at `offset` of `file` (of `size` bytes). false with *err
// empty: no whole, well-formed header there; with *err set: the file cannot be read.
bool ReadHeaderAt(File* file, uint64_t offset, uint64_t size, SpooledMail* mail, size_t* length,
                  std::string* err) {
  err->clear();
  std::string text;
  const uint64_t left = size - offset;
  size_t want = static_cast<size_t>(std::min<uint64_t>(left, kFirstHeaderRead));
  if (!file->ReadAt(offset, want, &text, err)) return false;
  if (text.find('\n') == std::string::npos && want < left) {
    want = static_cast<size_t>(std::min<uint64_t>(left, kLongestHeader));
    if (!file->ReadAt(offset, want, &text, err)) return false;
  }
  if (text.size() > kLongestHeader) text.resize(kLongestHeader);
  return ParseHeader(text, mail, length);
}

// Where the first record after damage at `from` starts: a header at the start of a line whose
// record fits in the file and is followed by the end of the file or by another header (so that
// a mail line that merely looks like a header is not taken for one). `size` when there is none.
uint64_t FindNextRecord(File* file, uint64_t from, uint64_t size, std::string* err) {
  const std::string_view needle = "\nenvoy-mail 2 ";
  std::string chunk;
  for (uint64_t at = from; at < size;) {
    if (!file->ReadAt(at, kScanChunk, &chunk, err)) return size;
    for (size_t hit = chunk.find(needle); hit != std::string::npos;
         hit = chunk.find(needle, hit + 1)) {
      const uint64_t start = at + hit + 1;
      SpooledMail mail, next;
      size_t length = 0, next_length = 0;
      if (!ReadHeaderAt(file, start, size, &mail, &length, err) || !err->empty()) continue;
      const uint64_t end = start + length + mail.bytes;
      if (end == size || (end < size && ReadHeaderAt(file, end, size, &next, &next_length, err))) {
        return start;
      }
    }
    if (chunk.size() < needle.size()) break;
    at += chunk.size() - (needle.size() - 1);
  }
  return size;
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

void MailSpool::SetMetrics(MailboxMetrics* metrics) { metrics_ = metrics; }

bool MailSpool::Recover(std::vector<SpooledMail>* pending, std::vector<std::string>* keys,
                        std::vector<std::string>* discarded, std::vector<SpoolDamage>* damage,
                        std::string* err, uint64_t keys_after) {
  pending->clear();
  keys->clear();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    journals_.clear();
    spooled_ = 0;
    metrics_->SetSpooledRequests(0);
  }
  // Polls up to keys_after have been; the next is numbered past them, whatever is left.
  next_poll_ = std::max(next_poll_, keys_after + 1);
  std::vector<std::string> names;
  if (!fs_->MakeDirectories(directory_, 0700, err) ||
      !fs_->ListDirectory(directory_, &names, err)) {
    return false;
  }
  std::vector<uint64_t> polls;
  uint64_t set_aside = 0;
  for (const std::string& name : names) {
    uint64_t poll = 0;
    std::string suffix;
    if (!ParseName(name, &poll, &suffix)) continue;
    next_poll_ = std::max(next_poll_, poll + 1);
    if (suffix.ends_with(kSetAsideSuffix)) ++set_aside;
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
    SpoolDamage unusable;
    std::vector<std::string> ignored_keys;
    if (!TakeUp(poll, pending, poll > keys_after ? keys : &ignored_keys, damage,
                &unusable.error)) {
      // A journal that cannot be opened or read at all is left where it is, for the
      // administrator, and taken up again at the next start.
      unusable.what = "the journal " + JournalPath(poll) + " cannot be read";
      damage->push_back(std::move(unusable));
    }
  }
  metrics_->SetSetAsideRequests(set_aside);
  std::lock_guard<std::mutex> guard(mutex_);
  spooled_ = pending->size();
  metrics_->SetSpooledRequests(spooled_);
  return true;
}

bool MailSpool::KnownState(char state) {
  switch (state) {
    case kSpooled:
    case kInHand:
    case kInHandAgain:
    case kAnswered:
    case kQueued:
    case kDone:
    case kSetAside:
      return true;
    default:
      return false;
  }
}

void MailSpool::KeepAside(File* journal, uint64_t poll, uint64_t from, uint64_t to,
                          std::string what, std::vector<SpoolDamage>* damage) {
  SpoolDamage found;
  found.what = std::move(what) + " at offset " + std::to_string(from) + " of " + Digits(poll) +
               kJournalSuffix;
  const std::string aside =
      directory_ + "/" + Digits(poll) + "-" + Digits(from) + kUnreadableSuffix;
  std::unique_ptr<File> copy;
  std::string error;
  // Kept aside at an earlier start already: the journal still holds it (for its other records).
  std::unique_ptr<File> existing;
  if (fs_->OpenFile(aside, FileSystem::OpenMode::kReadOnly, 0, &existing, &error) &&
      existing->Size() == to - from) {
    found.aside = aside;
    damage->push_back(std::move(found));
    return;
  }
  existing.reset();
  fs_->RemoveFile(aside, &error);
  bool kept = fs_->OpenFile(aside, FileSystem::OpenMode::kCreateNew, 0600, &copy, &error);
  std::string data;
  for (uint64_t at = from; kept && at < to; at += data.size()) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(to - at, kScanChunk));
    kept = journal->ReadAt(at, want, &data, &error) && !data.empty() && copy->Append(data, &error);
  }
  kept = kept && copy->Sync(&error) && copy->Close(&error) && fs_->SyncDirectory(directory_, &error);
  if (kept) {
    found.aside = aside;
  } else {
    found.error = error;
    copy.reset();
    fs_->RemoveFile(aside, &error);
  }
  damage->push_back(std::move(found));
}

bool MailSpool::TakeUp(uint64_t poll, std::vector<SpooledMail>* pending,
                       std::vector<std::string>* keys, std::vector<SpoolDamage>* damage,
                       std::string* err) {
  Journal journal;
  if (!fs_->OpenFile(JournalPath(poll), FileSystem::OpenMode::kOpenExisting, 0, &journal.file,
                     err)) {
    return false;
  }
  const size_t damage_before = damage->size();
  // Taken on only when the whole journal could be read.
  std::vector<SpooledMail> found;
  std::vector<std::string> found_keys;
  const uint64_t size = journal.file->Size();
  if (size == 0) {
    // A commit never leaves an empty journal: what it held was lost under it.
    SpoolDamage empty;
    empty.what = "the journal " + JournalPath(poll) + " is empty";
    journal.file.reset();
    if (!fs_->RemoveFile(JournalPath(poll), &empty.error)) {
      empty.what += "; it cannot be removed";
    }
    damage->push_back(std::move(empty));
    return true;
  }
  uint64_t offset = 0;
  while (offset < size) {
    SpooledMail mail;
    size_t length = 0;
    const bool whole = ReadHeaderAt(journal.file.get(), offset, size, &mail, &length, err) &&
                       offset + length + mail.bytes <= size;
    if (!err->empty()) return false;
    if (!whole) {
      // A damaged record: its length is unknown, so what follows is searched for the next
      // record, and the bytes between go aside.
      const uint64_t next = FindNextRecord(journal.file.get(), offset + 1, size, err);
      if (!err->empty()) return false;
      KeepAside(journal.file.get(), poll, offset, next,
                next == size ? "a record cut short or damaged" : "a damaged record", damage);
      offset = next;
      continue;
    }
    const uint64_t end = offset + length + mail.bytes;
    if (mail.state == kDropped) {
      offset = end;  // not spooled after all: the server kept that mail
      continue;
    }
    if (!KnownState(mail.state)) {
      // Whether it was answered is unknown: it is not processed, but kept aside for the
      // administrator.
      std::string what = std::string("a record in the unknown state '") +
                         (mail.state >= ' ' && mail.state < 0x7F ? mail.state : '?') + "'";
      KeepAside(journal.file.get(), poll, offset, end, std::move(what), damage);
      offset = end;
      continue;
    }
    mail.poll = poll;
    mail.offset = offset;
    if (!mail.key.empty()) found_keys.push_back(mail.key);
    if (Unfinished(mail.state)) {
      found.push_back(mail);
      ++journal.unfinished;
    }
    offset = end;
  }
  pending->insert(pending->end(), found.begin(), found.end());
  keys->insert(keys->end(), found_keys.begin(), found_keys.end());
  // A journal whose damage could not be copied aside is the only copy of it: it stays.
  bool copied = true;
  for (size_t i = damage_before; i < damage->size(); ++i) copied = copied && !(*damage)[i].aside.empty();
  if (journal.unfinished == 0 && copied) {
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
  if (key.size() > kLongestKey) {
    *err = "the message's unique id is longer than " + std::to_string(kLongestKey) + " bytes";
    return false;
  }
  if (writing_broken_) {
    *err = "the spool journal of this poll cannot take more mail";
    return false;
  }
  if (writing_ == nullptr) {
    writing_poll_ = next_poll_++;
    ended_ = 0;
    written_back_ = 0;
    good_end_ = 0;
    tail_unclean_ = false;
    if (!fs_->OpenFile(NameOf(writing_poll_, kTemporarySuffix), FileSystem::OpenMode::kCreateNew,
                       0600, &writing_, err)) {
      writing_.reset();
      return false;
    }
  }
  current_ = SpooledMail{};
  current_.poll = writing_poll_;
  current_.offset = good_end_;
  current_.key = std::string(key);
  current_.state = kWriting;
  if (!writing_->Append(RecordHeader(kWriting, 0, 0, key), err)) {
    WriteFailed();
    return false;
  }
  current_open_ = true;
  return true;
}

bool MailSpool::AppendLine(std::string_view line, std::string* err) {
  if (!AppendLinePiece(line, err)) return false;
  ++current_.lines;
  return AppendLinePiece("\r\n", err);
}

bool MailSpool::AppendLinePiece(std::string_view piece, std::string* err) {
  if (!current_open_) {
    *err = "no mail is being spooled";
    return false;
  }
  if (writing_->Append(piece, err)) return true;
  current_open_ = false;
  WriteFailed();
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
  current_open_ = false;
  // Handed to the system before the POP3 client may send DELE: a full disk shows here, on this
  // mail (which then stays on the server), not at the commit, which would cost the whole poll.
  if (!writing_->WriteAt(current_.offset, header, err) || !writing_->Flush(err)) {
    WriteFailed();
    return false;
  }
  good_end_ = writing_->Size();
  // The data is synced at the commit; its writeback starts now, a megabyte at a time, while the
  // conversation goes on (a writeback per small mail would cost more than it saves).
  if (good_end_ - written_back_ >= kWritebackEvery) {
    std::string ignored;
    writing_->StartWriteback(&ignored);
    written_back_ = good_end_;
  }
  current_.state = kSpooled;
  ++ended_;
  *mail = current_;
  return true;
}

void MailSpool::DropMail() {
  if (!current_open_) return;
  current_open_ = false;
  // The journal is cut back to the mails ended before this one.
  std::string ignored;
  if (!writing_->Truncate(good_end_, &ignored)) tail_unclean_ = true;
}

void MailSpool::WriteFailed() {
  // What reached the file is unknown, and the disk may be full: the journal is cut back to the
  // mails ended before, and this poll takes no more.
  writing_broken_ = true;
  std::string ignored;
  if (writing_ != nullptr && !writing_->Truncate(good_end_, &ignored)) tail_unclean_ = true;
}

bool MailSpool::Commit(std::string* err) {
  if (current_open_) DropMail();
  writing_broken_ = false;
  if (writing_ == nullptr) return true;
  const std::string from = NameOf(writing_poll_, kTemporarySuffix);
  const std::string to = JournalPath(writing_poll_);
  Journal journal;
  journal.unfinished = ended_;
  // A journal that still holds part of a mail after its last whole one is never committed.
  const bool whole = !tail_unclean_ || writing_->Truncate(good_end_, err);
  if (whole && writing_->Size() != good_end_) {
    *err = "the spool journal " + from + " lost mail it had taken";
  }
  bool committed = ended_ == 0 ||
                   (whole && writing_->Size() == good_end_ && writing_->Sync(err) && writing_->Close(err) &&
                    fs_->RenameFile(from, to, err) && fs_->SyncDirectory(directory_, err) &&
                    fs_->OpenFile(to, FileSystem::OpenMode::kOpenExisting, 0, &journal.file, err));
  if (committed && ended_ > 0 && journal.file->Size() != good_end_) {
    *err = "the spool journal " + to + " does not hold what was written";
    committed = false;
  }
  if (!committed || ended_ == 0) {
    journal.file.reset();
    Abandon();
    return committed;
  }
  writing_.reset();
  ended_ = 0;
  std::lock_guard<std::mutex> guard(mutex_);
  journals_[writing_poll_] = std::move(journal);
  spooled_ += journals_[writing_poll_].unfinished;
  metrics_->SetSpooledRequests(spooled_);
  return true;
}

void MailSpool::Abandon() {
  current_open_ = false;
  writing_broken_ = false;
  tail_unclean_ = false;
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
    if (!journal->file->ReadAt(mail.offset, header_length + static_cast<size_t>(mail.bytes), &data,
                               err)) {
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
    *err = std::string(kSpoolNotAsWritten) + ": " + JournalPath(mail.poll) + " at " +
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
  if (Unfinished(before) != Unfinished(state)) {
    spooled_ = Unfinished(state) ? spooled_ + 1 : spooled_ - std::min<uint64_t>(spooled_, 1);
    metrics_->SetSpooledRequests(spooled_);
  }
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
  metrics_->AddSetAsideRequest();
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
