#include "session/MailSpool.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>
#include <utility>

#include "platform/AsciiCase.h"
#include "platform/AsciiText.h"
#include "platform/Paths.h"
#include "session/SpoolFormat.h"

namespace envoy {
namespace {

constexpr char kSpoolRoot[] = "/var/spool/envoyd";
constexpr size_t kLongestName = 200;
constexpr size_t kLongNamePrefix = 150;
// How much of a journal is written before its writeback is started.
constexpr uint64_t kWritebackEvery = uint64_t{1} << 20;
// Damage is searched for the next record, and copied aside, this much at a time.
constexpr size_t kScanChunk = size_t{1} << 20;
// How much of a set-aside mail is read for its header lines.
constexpr size_t kSetAsideHeadRead = 64 * 1024;

using spool::Digits;
using spool::kJournalSuffix;
using spool::kJournalWritingSuffix;
using spool::kSetAsideSuffix;
using spool::kUnreadableSuffix;
using spool::RecordHeader;

bool ParseHeader(std::string_view text, SpooledMail* mail, size_t* length) {
  spool::RecordHeaderFields fields;
  if (!spool::ParseRecordHeader(text, &fields, length)) return false;
  mail->state = fields.state;
  mail->lines = fields.lines;
  mail->bytes = fields.bytes;
  mail->key = std::move(fields.key);
  return true;
}

// The number and suffix of a spool directory's file name; false for any other name.
bool ParseName(const std::string& name, uint64_t* poll, std::string* suffix) {
  if (name.size() < spool::kNumberDigits ||
      !spool::ParseDigits(std::string_view(name).substr(0, spool::kNumberDigits), poll)) {
    return false;
  }
  *suffix = name.substr(spool::kNumberDigits);
  return true;
}

// Reads and parses the record header at `offset` of `file` (of `size` bytes). false with *err
// empty: no whole, well-formed header there; with *err set: the file cannot be read.
bool ReadHeaderAt(File* file, uint64_t offset, uint64_t size, SpooledMail* mail, size_t* length,
                  std::string* err) {
  err->clear();
  std::string text;
  const uint64_t left = size - offset;
  size_t want = static_cast<size_t>(std::min<uint64_t>(left, spool::kRecordHeaderFirstRead));
  if (!file->ReadAt(offset, want, &text, err)) return false;
  if (text.find('\n') == std::string::npos && want < left) {
    want = static_cast<size_t>(std::min<uint64_t>(left, spool::kLongestRecordHeader));
    if (!file->ReadAt(offset, want, &text, err)) return false;
  }
  if (text.size() > spool::kLongestRecordHeader) text.resize(spool::kLongestRecordHeader);
  return ParseHeader(text, mail, length);
}

// Where the first record after damage at `from` starts: a header at the start of a line whose
// record fits in the file and is followed by the end of the file or by another header (so that
// a mail line that merely looks like a header is not taken for one). `size` when there is none.
uint64_t FindNextRecord(File* file, uint64_t from, uint64_t size, std::string* err) {
  const std::string needle = std::string("\n") + spool::kRecordMagic;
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

// The text of header `name` (with its continuation lines unfolded) in the header block `head`
// (lines ending in CR LF), or empty.
std::string HeaderText(std::string_view head, std::string_view name) {
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    if (line.size() <= name.size() || line[name.size()] != ':') continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      char a = line[i];
      char b = name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (!same) continue;
    std::string text(line.substr(name.size() + 1));
    while (at < head.size() && (head[at] == ' ' || head[at] == '\t')) {
      end = head.find("\r\n", at);
      if (end == std::string_view::npos) end = head.size();
      text += head.substr(at, end - at);  // unfolded: the line break goes, the blank stays
      at = end + 2;
    }
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  }
  return {};
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kLowerHexDigits[digest[i] >> 4];
    hex += kLowerHexDigits[digest[i] & 15];
  }
  return hex;
}

}  // namespace

std::string SpoolDirectoryName(std::string_view entry_name) {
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
      name += kUpperHexDigits[byte >> 4];
      name += kUpperHexDigits[byte & 15];
    }
  }
  if (name.size() <= kLongestName) return name;
  // Cut at the last encoded byte that starts within the prefix.
  size_t cut = *(std::upper_bound(boundaries.begin(), boundaries.end(), kLongNamePrefix) - 1);
  return name.substr(0, cut) + "~" + Sha256Hex(folded);
}

std::string DefaultSpoolRoot() { return RootedPath(kSpoolRoot); }

std::string DefaultSpoolDirectory(std::string_view entry_name) {
  return DefaultSpoolRoot() + "/" + SpoolDirectoryName(entry_name);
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
    } else if (suffix == kJournalWritingSuffix) {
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
      directory_ + "/" + spool::PairName(poll, from, kUnreadableSuffix);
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
    if (!fs_->OpenFile(NameOf(writing_poll_, kJournalWritingSuffix), FileSystem::OpenMode::kCreateNew,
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
  const std::string from = NameOf(writing_poll_, kJournalWritingSuffix);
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
  if (!fs_->RemoveFile(NameOf(writing_poll_, kJournalWritingSuffix), &ignored)) {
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
  bool marked = journal->file->WriteAt(mail->offset + spool::kRecordStateAt, std::string_view(&state, 1), err);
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
      directory_ + "/" + spool::PairName(mail->poll, mail->offset, kSetAsideSuffix);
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

MailSpool::SetAsideHead MailSpool::HeadOf(std::string_view mail) {
  const std::string_view head = mail.substr(0, std::min(mail.size(), kSetAsideHeadRead));
  SetAsideHead found;
  found.sender = HeaderText(head, "From");
  found.message_id = HeaderText(head, "Message-ID");
  found.size = mail.size();
  return found;
}

bool MailSpool::ScanJournal(FileSystem* fs, const std::string& path,
                            const std::function<void(const SpooledMail&)>& visit,
                            std::string* err) {
  std::unique_ptr<File> file;
  if (!fs->OpenFile(path, FileSystem::OpenMode::kReadOnly, 0, &file, err)) return false;
  const uint64_t size = file->Size();
  for (uint64_t at = 0; at < size;) {
    SpooledMail mail;
    size_t length = 0;
    if (!ReadHeaderAt(file.get(), at, size, &mail, &length, err)) return err->empty();
    if (mail.bytes > size - at - length) return true;  // cut short: Recover's to handle
    const uint64_t next = at + length + mail.bytes;
    mail.offset = at;
    visit(mail);
    at = next;
  }
  return true;
}

bool MailSpool::ReadSetAside(FileSystem* fs, const std::string& path, SetAsideHead* head,
                             std::string* err) {
  std::unique_ptr<File> file;
  std::string text;
  int64_t modified = 0;
  if (!fs->OpenFile(path, FileSystem::OpenMode::kReadOnly, 0, &file, err) ||
      !file->ReadAt(0, kSetAsideHeadRead, &text, err) || !fs->ModifiedAt(path, &modified, err)) {
    return false;
  }
  SetAsideHead found = HeadOf(text);
  found.size = file->Size();
  found.set_aside_at = modified;
  *head = std::move(found);
  return true;
}

std::string MailSpool::SetAsidePath(uint64_t poll, uint64_t offset, const char* suffix) const {
  return directory_ + "/" + spool::PairName(poll, offset, suffix);
}

MailSpool::ItemChange MailSpool::DropSetAside(uint64_t poll, uint64_t offset,
                                              const SetAsideRecord& record, SetAsideHead* head,
                                              std::string* err) {
  const std::string path = SetAsidePath(poll, offset, kSetAsideSuffix);
  const std::string dropped = SetAsidePath(poll, offset, spool::kSetAsideDroppedSuffix);
  std::string mail;
  FileSystem::PathKind kind = FileSystem::PathKind::kMissing;
  if (!fs_->KindOf(path, &kind, err)) return ItemChange::kFailed;
  if (kind != FileSystem::PathKind::kFile) return ItemChange::kNoSuchItem;
  if (!fs_->ReadFile(path, &mail, err)) return ItemChange::kFailed;
  if (!fs_->RenameFile(path, dropped, err) || !fs_->SyncDirectory(directory_, err)) {
    return ItemChange::kFailed;
  }
  // From here on no start spools it: the record, then the file goes.
  *head = HeadOf(mail);
  record(*head, mail);
  std::string ignored;
  fs_->RemoveFile(dropped, &ignored);
  metrics_->RemoveSetAsideRequest();
  return ItemChange::kDone;
}

bool MailSpool::Respool(const std::string& path, uint64_t poll, uint64_t offset,
                        SpooledMail* spooled, SetAsideHead* head, std::string* err) {
  // A journal of its own, never the one of a conversation under way: that one is committed
  // with the server's deletions, or dropped with them.
  if (writing_ != nullptr) {
    *err = "a conversation's journal is open: " + NameOf(writing_poll_, kJournalWritingSuffix);
    return false;
  }
  std::string mail;
  if (!fs_->ReadFile(path, &mail, err)) return false;
  if (!BeginMail(std::string(spool::kReleasedKeyPrefix) + spool::PairName(poll, offset, ""), err)) {
    Abandon();
    return false;
  }
  // The mail's lines, each followed by CR LF, as the spool keeps them.
  for (size_t at = 0; at < mail.size();) {
    size_t end = mail.find("\r\n", at);
    if (end == std::string::npos) end = mail.size();
    if (!AppendLine(std::string_view(mail).substr(at, end - at), err)) {
      Abandon();
      return false;
    }
    at = end + 2;
  }
  if (!EndMail(spooled, err) || !Commit(err)) {
    Abandon();
    return false;
  }
  if (head != nullptr) *head = HeadOf(mail);
  return true;
}

MailSpool::ItemChange MailSpool::Release(uint64_t poll, uint64_t offset, SpooledMail* spooled,
                                         SetAsideHead* head, std::string* err) {
  const std::string path = SetAsidePath(poll, offset, kSetAsideSuffix);
  const std::string retrying = SetAsidePath(poll, offset, spool::kSetAsideRetryingSuffix);
  FileSystem::PathKind kind = FileSystem::PathKind::kMissing;
  if (!fs_->KindOf(path, &kind, err)) return ItemChange::kFailed;
  if (kind != FileSystem::PathKind::kFile) return ItemChange::kNoSuchItem;
  if (!fs_->RenameFile(path, retrying, err) || !fs_->SyncDirectory(directory_, err)) {
    return ItemChange::kFailed;
  }
  if (!Respool(retrying, poll, offset, spooled, head, err)) {
    // Back where it was, for another try.
    std::string ignored;
    fs_->RenameFile(retrying, path, &ignored);
    fs_->SyncDirectory(directory_, &ignored);
    return ItemChange::kFailed;
  }
  // Committed in a journal of its own: the .retrying copy is not needed any more.
  std::string ignored;
  fs_->RemoveFile(retrying, &ignored);
  metrics_->RemoveSetAsideRequest();
  return ItemChange::kDone;
}

void MailSpool::FinishAdministration(const SetAsideRecord& record,
                                     std::vector<SpooledMail>* pending) {
  std::vector<std::string> names;
  std::string error;
  if (!fs_->ListDirectory(directory_, &names, &error)) return;
  std::sort(names.begin(), names.end());
  std::set<std::string> keys;
  bool keys_read = false;
  for (const std::string& name : names) {
    const std::string path = directory_ + "/" + name;
    uint64_t poll = 0;
    uint64_t offset = 0;
    std::string ignored;
    if (spool::ParsePairName(name, spool::kSetAsideDroppedSuffix, &poll, &offset)) {
      std::string mail;
      if (fs_->ReadFile(path, &mail, &error)) record(HeadOf(mail), mail);
      fs_->RemoveFile(path, &ignored);
    } else if (spool::ParsePairName(name, spool::kSetAsideRetryingSuffix, &poll, &offset)) {
      if (!keys_read) {
        // The keys of every record of every journal: was it spooled before the crash?
        for (const std::string& other : names) {
          uint64_t number = 0;
          if (!spool::ParseNumberedName(other, kJournalSuffix, &number)) continue;
          ScanJournal(fs_, directory_ + "/" + other, [&keys](const SpooledMail& mail) {
            if (mail.key.starts_with(spool::kReleasedKeyPrefix)) keys.insert(mail.key);
          }, &ignored);
        }
        keys_read = true;
      }
      const std::string key =
          std::string(spool::kReleasedKeyPrefix) + spool::PairName(poll, offset, "");
      SpooledMail spooled;
      if (keys.count(key) != 0) {
        fs_->RemoveFile(path, &ignored);
      } else if (Respool(path, poll, offset, &spooled, nullptr, &error)) {
        pending->insert(pending->begin(), spooled);
        fs_->RemoveFile(path, &ignored);
      }
    }
  }
}

}  // namespace envoy
