/*
 * Turns queued replies into spool files and back, and keeps an index of them in memory. Push
 * builds a file with FirstLine and AppendField; ParseFirstLine and ReadField take it apart, for
 * Peek from a few short reads and for ParseReply from the whole text. In the index, recipients_
 * and first_attempts_ are derived from replies_, so the three change together; Remove, SetAside
 * and Drop do this through Forget. Recover has to run before the first Push, because it raises
 * next_number_ past the numbers already on the disk.
 */
#include "session/OutboundQueue.h"

#include <algorithm>
#include <cinttypes>
#include <iterator>
#include <cstdio>
#include <utility>

#include "session/SpoolFormat.h"

namespace envoy {
namespace {

using spool::kNumberDigits;
using spool::kReplyFirstLineLength;
using spool::kReplyMagic;
using spool::kReplyMagicLength;
using spool::kReplySuffix;
// What Recover reads of each reply at first: the first line and, mostly, the recipient.
constexpr size_t kHeadLength = kReplyFirstLineLength + 512;
// A recipient longer than this is damage, not an address.
constexpr uint64_t kLongestRecipient = 65536;

// Every number is padded to 20 digits, so the line has one length whatever its values and Update
// can overwrite it without moving the fields behind it. Times must not be negative: a minus sign
// would stand where the parser wants a digit.
std::string FirstLine(const QueuedReply& reply) {
  char line[kReplyFirstLineLength + 1];
  std::snprintf(line, sizeof line, "%s%020" PRId64 " %020" PRId64 " %020" PRIu64 " %c\n", kReplyMagic,
                reply.first_attempt, reply.next_attempt, reply.attempts, reply.outcome);
  return line;
}

// Exactly 20 decimal digits at `at`.
bool ReadNumber(std::string_view text, size_t at, uint64_t* value) {
  return spool::ParseDigits(text.substr(at, kNumberDigits), value);
}

// Sets *reply only after every check has passed. A fresh reply with a bad first line so keeps
// first_attempt 0, which Track ignores.
bool ParseFirstLine(std::string_view text, QueuedReply* reply) {
  if (text.size() < kReplyFirstLineLength || text.compare(0, kReplyMagicLength, kReplyMagic) != 0 ||
      text[kReplyFirstLineLength - 1] != '\n') {
    return false;
  }
  uint64_t numbers[3];
  for (size_t i = 0; i < 3; ++i) {
    // Each number takes 20 digits and a space, so they start 0, 21 and 42 bytes after the magic.
    const size_t at = kReplyMagicLength + i * (kNumberDigits + 1);
    if (!ReadNumber(text, at, &numbers[i]) || text[at + kNumberDigits] != ' ') return false;
  }
  const char outcome = text[kReplyFirstLineLength - 2];
  if (outcome != 'c' && outcome != 't' && outcome != '-') return false;
  // 20 digits can hold more than an int64_t: 09223372036854775808, one above INT64_MAX, is refused
  // before the casts below.
  if (numbers[0] > INT64_MAX || numbers[1] > INT64_MAX) return false;
  reply->first_attempt = static_cast<int64_t>(numbers[0]);
  reply->next_attempt = static_cast<int64_t>(numbers[1]);
  reply->attempts = numbers[2];
  reply->outcome = outcome;
  return true;
}

// The byte count goes before the text, so the text may itself hold newlines: "a@b" as sender
// becomes "sender 3", a newline, "a@b" and a newline.
void AppendField(const char* name, const std::string& value, std::string* out) {
  *out += name;
  *out += ' ';
  *out += std::to_string(value.size());
  *out += '\n';
  *out += value;
  *out += '\n';
}

enum class Field { kRead, kBad, kShort };

// The field `name` at *pos. kShort: the text ends before the field does (Recover reads a head
// only, so it may have to read on).
Field ReadField(std::string_view text, size_t* pos, const char* name, std::string* value,
                size_t* needed = nullptr) {
  const std::string prefix = std::string(name) + " ";
  if (text.size() < *pos + prefix.size()) return Field::kShort;
  if (text.compare(*pos, prefix.size(), prefix) != 0) return Field::kBad;
  const size_t end = text.find('\n', *pos);
  const size_t digits = (end == std::string_view::npos ? text.size() : end) - *pos - prefix.size();
  if (digits == 0 && end != std::string_view::npos) return Field::kBad;
  if (digits > spool::kReplyLengthDigits) return Field::kBad;
  size_t length = 0;
  for (size_t i = *pos + prefix.size(); i < *pos + prefix.size() + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return Field::kBad;
    length = length * 10 + static_cast<size_t>(text[i] - '0');
  }
  // The length may still lack digits here, so *needed is not set; Peek takes its own initial 0 as
  // "length unknown".
  if (end == std::string_view::npos) return Field::kShort;
  // Counted from the start of text, not from *pos, with the closing newline included. For "sender
  // 5", newline, "alice", newline at offset 0, the first newline is at 8, which gives 8 + 1 + 5 +
  // 1 = 15.
  if (needed) *needed = end + 1 + length + 1;
  if (end + 1 + length + 1 > text.size()) return Field::kShort;
  if (text[end + 1 + length] != '\n') return Field::kBad;
  // *value and *pos change on success only, so after kShort a caller can try the same place again
  // with more text.
  value->assign(text.substr(end + 1, length));
  *pos = end + 1 + length + 1;
  return Field::kRead;
}

}  // namespace

OutboundQueue::OutboundQueue(std::string directory, FileSystem* fs)
    : directory_(std::move(directory)), fs_(fs) {}

std::string OutboundQueue::RecipientKey(std::string_view recipient) {
  std::string key(recipient);
  const size_t at = key.rfind('@');
  for (size_t i = at == std::string::npos ? key.size() : at + 1; i < key.size(); ++i) {
    if (key[i] >= 'A' && key[i] <= 'Z') key[i] = static_cast<char>(key[i] - 'A' + 'a');
  }
  return key;
}

std::string OutboundQueue::PathOf(uint64_t number, const char* suffix) const {
  return directory_ + "/" + spool::NumberedName(number, suffix);
}

std::vector<uint64_t> OutboundQueue::Numbers() const {
  std::vector<uint64_t> numbers;
  numbers.reserve(replies_.size());
  for (const auto& [number, reply] : replies_) numbers.push_back(number);
  return numbers;
}

const QueuedReply* OutboundQueue::Find(uint64_t number) const {
  auto it = replies_.find(number);
  return it == replies_.end() ? nullptr : &it->second;
}

void OutboundQueue::Forget(std::map<uint64_t, QueuedReply>::iterator it) {
  // A damaged reply was never counted in recipients_, so counting it off would take away a sound
  // reply's share. Holds goes by the key's presence, so a count that reaches zero is erased.
  if (!it->second.damaged) {
    auto count = recipients_.find(RecipientKey(it->second.recipient));
    if (count != recipients_.end() && --count->second == 0) recipients_.erase(count);
  }
  Untrack(it->second.first_attempt);
  replies_.erase(it);
  Publish();
}

void OutboundQueue::SetMetrics(MailboxMetrics* metrics) {
  metrics_ = metrics;
  Publish();
}

void OutboundQueue::Track(int64_t first_attempt) {
  if (first_attempt != 0) first_attempts_.insert(first_attempt);
}

// Erases by iterator, so that one entry goes and not all equal ones: of two replies first tried at
// 100, the other keeps its 100 in the set.
void OutboundQueue::Untrack(int64_t first_attempt) {
  auto it = first_attempts_.find(first_attempt);
  if (first_attempt != 0 && it != first_attempts_.end()) first_attempts_.erase(it);
}

void OutboundQueue::Publish() const {
  if (metrics_ == nullptr) return;
  metrics_->SetQueuedReplies(replies_.size(),
                             first_attempts_.empty() ? 0 : *first_attempts_.begin());
}

bool OutboundQueue::Peek(FileSystem* fs, const std::string& path, QueuedReply* reply,
                         uint64_t* message_size, std::string* err) {
  std::unique_ptr<File> file;
  std::string head;
  if (!fs->OpenFile(path, FileSystem::OpenMode::kReadOnly, 0, &file, err) ||
      !file->ReadAt(0, kHeadLength, &head, err)) {
    return false;
  }
  reply->damage.clear();
  size_t pos = kReplyFirstLineLength;
  size_t needed = 0;
  if (!ParseFirstLine(head, reply)) {
    reply->damage = "a bad first line";
  } else {
    Field field = ReadField(head, &pos, "recipient", &reply->recipient, &needed);
    // Only a full head can have more file behind it. A recipient of 600 bytes needs 14 + 600 + 1 =
    // 615 bytes after the first line, more than the 512 the head has for it, so the second read
    // goes exactly that far.
    if (field == Field::kShort && needed > head.size() && head.size() == kHeadLength &&
        needed <= kHeadLength + kLongestRecipient) {
      // A long recipient: read on, as far as its field goes.
      pos = kReplyFirstLineLength;
      if (!file->ReadAt(0, needed, &head, err)) return false;
      field = ReadField(head, &pos, "recipient", &reply->recipient);
    }
    if (field != Field::kRead) reply->damage = "a bad recipient field";
  }
  // The other fields, by their lengths only: a few short reads, no text read whole.
  const uint64_t size = file->Size();
  for (size_t i = 1; message_size != nullptr && reply->damage.empty() &&
                     i < std::size(spool::kReplyFields);
       ++i) {
    std::string text;
    size_t at = 0;
    size_t length_needed = 0;
    std::string ignored;
    if (!file->ReadAt(pos, 64, &text, err)) return false;
    // Only the field's head is at hand: kShort is the usual answer, with the length known.
    const Field field = ReadField(text, &at, spool::kReplyFields[i], &ignored, &length_needed);
    // A length_needed of 0 means that no whole length line was found in these 64 bytes; a field
    // that would end past the file's size was cut short.
    if (field == Field::kBad || length_needed == 0 || pos + length_needed > size) {
      reply->damage = std::string("a bad ") + spool::kReplyFields[i] + " field";
      break;
    }
    // Takes the length line and the closing newline off again: for "message 12" the newline is at
    // 10, length_needed is 10 + 1 + 12 + 1 = 24, and 24 - 11 - 1 = 12.
    if (i + 1 == std::size(spool::kReplyFields)) {
      *message_size = length_needed - (text.find('\n') + 1) - 1;
      if (pos + length_needed != size) reply->damage = "bytes after the message";
    }
    pos += length_needed;
  }
  reply->damaged = !reply->damage.empty();
  return true;
}

bool OutboundQueue::ReadReply(FileSystem* fs, const std::string& path, QueuedReply* reply,
                              std::string* err) {
  std::string contents;
  if (!fs->ReadFile(path, &contents, err)) {
    // Empties *reply but for its number, so that fields from an earlier use cannot pass for this
    // file's.
    QueuedReply none;
    none.number = reply->number;
    *reply = std::move(none);
    return false;
  }
  return ParseReply(contents, path, reply, err);
}

// Parses into a local reply and moves it out even on failure, so *reply holds the fields before
// the first bad one and nothing older. The damaged flag stays false; the result and *err tell.
bool OutboundQueue::ParseReply(std::string_view contents, const std::string& path,
                               QueuedReply* reply, std::string* err) {
  QueuedReply read;
  read.number = reply->number;
  const char* bad = nullptr;
  size_t pos = kReplyFirstLineLength;
  // targets, kBad and spool::kReplyFields are matched by index, so a new field has to take the
  // same place in all three.
  std::string* targets[] = {&read.recipient, &read.sender,   &read.summary,
                            &read.request,   &read.response, &read.message};
  static_assert(std::size(targets) == std::size(spool::kReplyFields));
  static const char* const kBad[] = {"a bad recipient field", "a bad sender field",
                                     "a bad summary field",   "a bad request field",
                                     "a bad response field",  "a bad message field"};
  if (!ParseFirstLine(contents, &read)) bad = "a bad first line";
  for (size_t i = 0; bad == nullptr && i < std::size(targets); ++i) {
    // The whole file is at hand, so kShort means a file cut short and is as bad as kBad.
    if (ReadField(contents, &pos, spool::kReplyFields[i], targets[i]) != Field::kRead) {
      bad = kBad[i];
    }
  }
  if (bad == nullptr && pos != contents.size()) bad = "bytes after the message";
  *reply = std::move(read);
  if (bad != nullptr) {
    *err = std::string(bad) + " in " + path;
    return false;
  }
  return true;
}

bool OutboundQueue::Recover(std::string* err) {
  replies_.clear();
  recipients_.clear();
  first_attempts_.clear();
  Publish();
  std::vector<std::string> names;
  if (!fs_->ListDirectory(directory_, &names, err)) return false;
  for (const std::string& name : names) {
    if (name.size() <= kNumberDigits) continue;
    uint64_t number = 0;
    const std::string suffix = name.substr(kNumberDigits);
    if (!ReadNumber(name, 0, &number) || (suffix != kReplySuffix && suffix != spool::kReplyWritingSuffix)) {
      continue;
    }
    // Comes before the .rtmp branch, so unfinished files count too: 7 (.reply) and then 9 (.rtmp)
    // take next_number_ from 1 to 8 to 10. Running Recover again never lowers it.
    if (number >= next_number_) next_number_ = number + 1;
    std::string ignored;
    if (suffix == spool::kReplyWritingSuffix) {
      fs_->RemoveFile(directory_ + "/" + name, &ignored);
      continue;
    }
    QueuedReply reply;
    reply.number = number;
    std::string error;
    // Without a message size to fill in, Peek looks no further than the recipient; damage behind
    // it shows up in Load. When Peek returns false it has not set the damaged flag, so the flag is
    // worked out here.
    if (!Peek(fs_, PathOf(number, kReplySuffix), &reply, nullptr, &error)) reply.damage = error;
    reply.damaged = !reply.damage.empty();
    if (!reply.damaged) ++recipients_[RecipientKey(reply.recipient)];
    Track(reply.first_attempt);
    replies_.emplace(number, std::move(reply));
  }
  Publish();
  return true;
}

bool OutboundQueue::Push(QueuedReply* reply, std::string* err) {
  reply->number = next_number_++;
  std::string contents = FirstLine(*reply);
  AppendField("recipient", reply->recipient, &contents);
  AppendField("sender", reply->sender, &contents);
  AppendField("summary", reply->summary, &contents);
  AppendField("request", reply->request, &contents);
  AppendField("response", reply->response, &contents);
  AppendField("message", reply->message, &contents);
  const std::string aside = PathOf(reply->number, spool::kReplyWritingSuffix);
  const std::string path = PathOf(reply->number, kReplySuffix);
  std::unique_ptr<File> file;
  std::string ignored;
  // The sync has to come before the rename, or the final name could survive a power loss without
  // its contents.
  if (!fs_->OpenFile(aside, FileSystem::OpenMode::kCreateNew, 0600, &file, err) ||
      !file->Append(contents, err) || !file->Sync(err) || !file->Close(err) ||
      !fs_->RenameFile(aside, path, err)) {
    file.reset();
    fs_->RemoveFile(aside, &ignored);
    return false;
  }
  // The reply is whole under its name, but the name may not survive a power loss: take it
  // back, so that the caller keeps the request instead. Should even the removal fail, the
  // reply is queued as it stands: it is on the disk, and it must not go out twice.
  if (!fs_->SyncDirectory(directory_, err) && fs_->RemoveFile(path, &ignored)) {
    fs_->SyncDirectory(directory_, &ignored);
    return false;
  }
  // The sender, the summary and the longer texts stay on the disk until Load. The key and the time
  // are used before the entry is moved into the map.
  QueuedReply entry;
  entry.number = reply->number;
  entry.first_attempt = reply->first_attempt;
  entry.next_attempt = reply->next_attempt;
  entry.attempts = reply->attempts;
  entry.outcome = reply->outcome;
  entry.recipient = reply->recipient;
  ++recipients_[RecipientKey(entry.recipient)];
  Track(entry.first_attempt);
  if (metrics_ != nullptr && entry.attempts > 0) {
    metrics_->CountReply(ReplyOutcome::kTemporaryFailure);
  }
  replies_.emplace(entry.number, std::move(entry));
  Publish();
  return true;
}

bool OutboundQueue::Load(uint64_t number, QueuedReply* reply, std::string* err) {
  reply->number = number;
  return ReadReply(fs_, PathOf(number, kReplySuffix), reply, err);
}

bool OutboundQueue::Update(uint64_t number, const QueuedReply& reply, std::string* err) {
  auto it = replies_.find(number);
  if (it == replies_.end()) {
    *err = "not queued: " + PathOf(number, kReplySuffix);
    return false;
  }
  QueuedReply& entry = it->second;
  // The old time has to leave the set, and the attempts have to be compared, before the entry is
  // overwritten below.
  Untrack(entry.first_attempt);
  Track(reply.first_attempt);
  Publish();
  if (metrics_ != nullptr && reply.attempts > entry.attempts) {
    metrics_->CountReply(ReplyOutcome::kTemporaryFailure);
  }
  // The recipient is not taken over, here or in the file, so the key counted in recipients_ stays
  // right.
  entry.first_attempt = reply.first_attempt;
  entry.next_attempt = reply.next_attempt;
  entry.attempts = reply.attempts;
  entry.outcome = reply.outcome;
  std::unique_ptr<File> file;
  return fs_->OpenFile(PathOf(number, kReplySuffix), FileSystem::OpenMode::kOpenExisting, 0, &file,
                       err) &&
         file->WriteAt(0, FirstLine(entry), err) && file->Close(err);
}

bool OutboundQueue::Remove(uint64_t number, std::string* err) {
  auto it = replies_.find(number);
  if (it != replies_.end()) Forget(it);
  return fs_->RemoveFile(PathOf(number, kReplySuffix), err);
}

bool OutboundQueue::SetAside(uint64_t number, std::string* aside, std::string* err) {
  auto it = replies_.find(number);
  if (it != replies_.end()) Forget(it);
  *aside = PathOf(number, spool::kReplyDamagedSuffix);
  // Recover does not take in this suffix, so the file stays out of the queue at later starts.
  return fs_->RenameFile(PathOf(number, kReplySuffix), *aside, err);
}

OutboundQueue::Dropped OutboundQueue::Drop(uint64_t number, const ReplyRecord& record,
                                           QueuedReply* dropped, std::string* err) {
  if (Find(number) == nullptr) return Dropped::kNotQueued;
  // A damaged reply is recorded with what could be read of it.
  QueuedReply whole;
  std::string ignored;
  whole.number = number;
  // Read before the rename, while the file still has this name. A failed read still leaves the
  // readable fields in whole, so the result does not matter here.
  ReadReply(fs_, PathOf(number, kReplySuffix), &whole, &ignored);
  const std::string path = PathOf(number, kReplySuffix);
  const std::string aside = PathOf(number, spool::kReplyDroppedSuffix);
  if (!fs_->RenameFile(path, aside, err) || !fs_->SyncDirectory(directory_, err)) {
    return Dropped::kFailed;
  }
  // From here on no start sends it: the queue forgets it, the record, then the file goes.
  Forget(replies_.find(number));
  // The file goes only after it is recorded. A crash between the two leaves it to FinishDrops, so
  // record may be called twice for one reply.
  record(whole);
  fs_->RemoveFile(aside, &ignored);
  *dropped = std::move(whole);
  return Dropped::kDropped;
}

void OutboundQueue::FinishDrops(const ReplyRecord& record) {
  std::vector<std::string> names;
  std::string ignored;
  if (!fs_->ListDirectory(directory_, &names, &ignored)) return;
  // The names start with zero-padded numbers of one width, so sorting them as text records the
  // drops in queue order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    uint64_t number = 0;
    if (!spool::ParseNumberedName(name, spool::kReplyDroppedSuffix, &number)) continue;
    const std::string path = directory_ + "/" + name;
    QueuedReply whole;
    whole.number = number;
    // Recorded with what can be read of it; a file that cannot be read at all has no record.
    std::string contents;
    if (fs_->ReadFile(path, &contents, &ignored)) {
      ParseReply(contents, path, &whole, &ignored);
      record(whole);
    }
    fs_->RemoveFile(path, &ignored);
  }
}

}  // namespace envoy
