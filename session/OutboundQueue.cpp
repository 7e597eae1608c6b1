/*
 * Keeps a queue of mail replies on disk and in memory: one file holds the whole of a reply, while
 * replies_ holds only its first-line values and recipient. Recover rebuilds the memory side from
 * the directory, Push writes a file and then adds its entry, Load reads the texts back, and Update
 * rewrites the first line alone. recipients_ and first_attempts_ are derived from the entries and
 * must change with them; Forget takes a leaving reply out of all three. Recover has to run before
 * the first Push into a directory with earlier replies, since it moves next_number_ past theirs.
 */
#include "session/OutboundQueue.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

namespace envoy {
namespace {

constexpr char kReplySuffix[] = ".reply";
constexpr char kTemporarySuffix[] = ".rtmp";
// Recover skips names with this suffix, so a reply set aside does not come back into the queue.
constexpr char kDamagedSuffix[] = ".damaged";
constexpr char kMagic[] = "envoy-reply 1 ";
// sizeof counts the closing NUL, which is not written: 15 - 1 = 14, and the first line is 14 + 3 *
// 21 + 2 = 79 bytes.
constexpr size_t kMagicLength = sizeof kMagic - 1;
constexpr size_t kNumberDigits = 20;
// "envoy-reply 1 " + 3 numbers of 20 digits, each followed by a blank, + outcome + "\n"
constexpr size_t kFirstLineLength = kMagicLength + 3 * (kNumberDigits + 1) + 2;
// What Recover reads of each reply at first: the first line and, mostly, the recipient.
constexpr size_t kHeadLength = kFirstLineLength + 512;

// Zero padding gives the line the same length for all valid values. Update relies on that: a
// longer line would overwrite the recipient field, a shorter one would leave old bytes before it.
// Times must not be negative, as ReadNumber rejects the '-'.
std::string FirstLine(const QueuedReply& reply) {
  char line[kFirstLineLength + 1];
  std::snprintf(line, sizeof line, "%s%020" PRId64 " %020" PRId64 " %020" PRIu64 " %c\n", kMagic,
                reply.first_attempt, reply.next_attempt, reply.attempts, reply.outcome);
  return line;
}

// Exactly 20 decimal digits at `at`.
bool ReadNumber(std::string_view text, size_t at, uint64_t* value) {
  // The caller must make sure that `text` has 20 characters from `at` on; the loop does not check.
  uint64_t number = 0;
  for (size_t i = at; i < at + kNumberDigits; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, because the product could wrap. After 1844674407370955161 a last
    // digit 5 gives UINT64_MAX and passes; with 6 the limit drops to 1844674407370955160 and the
    // number is refused.
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  *value = number;
  return true;
}

// *reply is changed only after the last check, so a bad line leaves first_attempt at 0, which
// Track ignores. The size test comes first because the later indexing depends on it.
bool ParseFirstLine(std::string_view text, QueuedReply* reply) {
  if (text.size() < kFirstLineLength || text.compare(0, kMagicLength, kMagic) != 0 ||
      text[kFirstLineLength - 1] != '\n') {
    return false;
  }
  uint64_t numbers[3];
  for (size_t i = 0; i < 3; ++i) {
    // The numbers start at 14, 35 and 56, with their blanks at 34, 55 and 76; the outcome is at 77
    // and the newline at 78.
    const size_t at = kMagicLength + i * (kNumberDigits + 1);
    if (!ReadNumber(text, at, &numbers[i]) || text[at + kNumberDigits] != ' ') return false;
  }
  const char outcome = text[kFirstLineLength - 2];
  if (outcome != 'c' && outcome != 't' && outcome != '-') return false;
  // The times are signed in QueuedReply; a larger value would not fit.
  if (numbers[0] > INT64_MAX || numbers[1] > INT64_MAX) return false;
  reply->first_attempt = static_cast<int64_t>(numbers[0]);
  reply->next_attempt = static_cast<int64_t>(numbers[1]);
  reply->attempts = numbers[2];
  reply->outcome = outcome;
  return true;
}

// The length goes first so that `value` may itself contain newlines. The closing newline is not
// counted in it; ReadField uses it as a check on the length.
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
  // Example: with *pos 79 and "recipient 5\nabcde\n", `end` is 90, the value starts at 91, and
  // *needed and the new *pos are both 97. Unless the result is kRead, *pos and *value stay as they
  // were.
  const std::string prefix = std::string(name) + " ";
  if (text.size() < *pos + prefix.size()) return Field::kShort;
  if (text.compare(*pos, prefix.size(), prefix) != 0) return Field::kBad;
  const size_t end = text.find('\n', *pos);
  // Without a newline, the digits seen so far are still checked, so a malformed length is kBad
  // even in a cut text.
  const size_t digits = (end == std::string_view::npos ? text.size() : end) - *pos - prefix.size();
  if (digits == 0 && end != std::string_view::npos) return Field::kBad;
  if (digits > 15) return Field::kBad;  // no reply is a petabyte long
  size_t length = 0;
  for (size_t i = *pos + prefix.size(); i < *pos + prefix.size() + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return Field::kBad;
    length = length * 10 + static_cast<size_t>(text[i] - '0');
  }
  if (end == std::string_view::npos) return Field::kShort;
  // Set before the size test, so that after kShort the caller knows how many bytes, counted from
  // the start of `text`, complete the field. It stays unset when the length line itself is cut.
  if (needed) *needed = end + 1 + length + 1;
  if (end + 1 + length + 1 > text.size()) return Field::kShort;
  if (text[end + 1 + length] != '\n') return Field::kBad;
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
  char name[kNumberDigits + 1];
  std::snprintf(name, sizeof name, "%020" PRIu64, number);
  return directory_ + "/" + name + suffix;
}

std::vector<uint64_t> OutboundQueue::Numbers() const {
  // A copy, so the caller can remove replies or set them aside while walking through it.
  std::vector<uint64_t> numbers;
  numbers.reserve(replies_.size());
  for (const auto& [number, reply] : replies_) numbers.push_back(number);
  return numbers;
}

// The pointer stays valid while other replies come and go, but not after this one is removed or
// Recover runs.
const QueuedReply* OutboundQueue::Find(uint64_t number) const {
  auto it = replies_.find(number);
  return it == replies_.end() ? nullptr : &it->second;
}

// Damaged replies were not counted in recipients_, so they are not subtracted either. A count that
// reaches 0 is erased because Holds only asks whether the key exists. `it` is invalid afterwards.
void OutboundQueue::Forget(std::map<uint64_t, QueuedReply>::iterator it) {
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

void OutboundQueue::Untrack(int64_t first_attempt) {
  auto it = first_attempts_.find(first_attempt);
  // Erases by iterator: erasing by value would drop every reply with the same first attempt.
  if (first_attempt != 0 && it != first_attempts_.end()) first_attempts_.erase(it);
}

void OutboundQueue::Publish() const {
  if (metrics_ == nullptr) return;
  metrics_->SetQueuedReplies(replies_.size(),
                             first_attempts_.empty() ? 0 : *first_attempts_.begin());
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
    if (!ReadNumber(name, 0, &number) || (suffix != kReplySuffix && suffix != kTemporarySuffix)) {
      continue;
    }
    // Done before the suffix is looked at, so unfinished files raise the counter too.
    if (number >= next_number_) next_number_ = number + 1;
    std::string ignored;
    if (suffix == kTemporarySuffix) {
      fs_->RemoveFile(directory_ + "/" + name, &ignored);
      continue;
    }
    QueuedReply reply;
    reply.number = number;
    std::unique_ptr<File> file;
    std::string head;
    std::string error;
    size_t pos = kFirstLineLength;
    size_t needed = 0;
    if (!fs_->OpenFile(PathOf(number, kReplySuffix), FileSystem::OpenMode::kReadOnly, 0, &file,
                       &error) ||
        !file->ReadAt(0, kHeadLength, &head, &error)) {
      reply.damage = error;
    } else if (!ParseFirstLine(head, &reply)) {
      reply.damage = "a bad first line";
    } else {
      Field field = ReadField(head, &pos, "recipient", &reply.recipient, &needed);
      // A head shorter than kHeadLength means the file ended, so reading on is pointless. A
      // 600-byte recipient needs 79 + 14 + 600 + 1 = 694 bytes, more than the 591 of the head.
      if (field == Field::kShort && needed > head.size() && head.size() == kHeadLength) {
        // A long recipient: read on, as far as its field goes.
        pos = kFirstLineLength;
        field = file->ReadAt(0, needed, &head, &error)
                    ? ReadField(head, &pos, "recipient", &reply.recipient)
                    : Field::kBad;
      }
      if (field != Field::kRead) reply.damage = "a bad recipient field";
    }
    reply.damaged = !reply.damage.empty();
    // A damaged reply is left out, so it does not hold back others to the same recipient.
    if (!reply.damaged) ++recipients_[RecipientKey(reply.recipient)];
    // A reply with only its recipient damaged still has a first attempt; Forget untracks it
    // likewise.
    Track(reply.first_attempt);
    replies_.emplace(number, std::move(reply));
  }
  Publish();
  return true;
}

bool OutboundQueue::Push(QueuedReply* reply, std::string* err) {
  // The number is used up even when the push fails.
  reply->number = next_number_++;
  std::string contents = FirstLine(*reply);
  AppendField("recipient", reply->recipient, &contents);
  AppendField("sender", reply->sender, &contents);
  AppendField("summary", reply->summary, &contents);
  AppendField("request", reply->request, &contents);
  AppendField("response", reply->response, &contents);
  AppendField("message", reply->message, &contents);
  const std::string aside = PathOf(reply->number, kTemporarySuffix);
  const std::string path = PathOf(reply->number, kReplySuffix);
  std::unique_ptr<File> file;
  std::string ignored;
  // The sync must precede the rename; otherwise a power loss could leave the final name on
  // incomplete contents.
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
  // The entry leaves out the long texts, which only Load brings back.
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
  const std::string path = PathOf(number, kReplySuffix);
  std::string contents;
  QueuedReply read;
  read.number = number;
  std::string error;
  const char* bad = nullptr;
  size_t pos = kFirstLineLength;
  if (!fs_->ReadFile(path, &contents, &error)) {
    *reply = std::move(read);
    *err = error;
    return false;
  }
  // Each ReadField moves `pos` to the next field, so this order must match the one in Push. kShort
  // is an error here, as `contents` is the whole file.
  if (!ParseFirstLine(contents, &read)) {
    bad = "a bad first line";
  } else if (ReadField(contents, &pos, "recipient", &read.recipient) != Field::kRead) {
    bad = "a bad recipient field";
  } else if (ReadField(contents, &pos, "sender", &read.sender) != Field::kRead) {
    bad = "a bad sender field";
  } else if (ReadField(contents, &pos, "summary", &read.summary) != Field::kRead) {
    bad = "a bad summary field";
  } else if (ReadField(contents, &pos, "request", &read.request) != Field::kRead) {
    bad = "a bad request field";
  } else if (ReadField(contents, &pos, "response", &read.response) != Field::kRead) {
    bad = "a bad response field";
  } else if (ReadField(contents, &pos, "message", &read.message) != Field::kRead) {
    bad = "a bad message field";
  } else if (pos != contents.size()) {
    bad = "bytes after the message";
  }
  *reply = std::move(read);
  if (bad != nullptr) {
    *err = std::string(bad) + " in " + path;
    return false;
  }
  return true;
}

bool OutboundQueue::Update(uint64_t number, const QueuedReply& reply, std::string* err) {
  auto it = replies_.find(number);
  if (it == replies_.end()) {
    *err = "not queued: " + PathOf(number, kReplySuffix);
    return false;
  }
  QueuedReply& entry = it->second;
  // Untrack and the attempts comparison need the old values, so both come before the entry is
  // overwritten.
  Untrack(entry.first_attempt);
  Track(reply.first_attempt);
  Publish();
  if (metrics_ != nullptr && reply.attempts > entry.attempts) {
    metrics_->CountReply(ReplyOutcome::kTemporaryFailure);
  }
  entry.first_attempt = reply.first_attempt;
  entry.next_attempt = reply.next_attempt;
  entry.attempts = reply.attempts;
  entry.outcome = reply.outcome;
  std::unique_ptr<File> file;
  // Unlike Push, this does not sync.
  return fs_->OpenFile(PathOf(number, kReplySuffix), FileSystem::OpenMode::kOpenExisting, 0, &file,
                       err) &&
         file->WriteAt(0, FirstLine(entry), err) && file->Close(err);
}

bool OutboundQueue::Remove(uint64_t number, std::string* err) {
  auto it = replies_.find(number);
  // The entry goes first, whatever becomes of the file; a file that stays behind is queued again
  // by a later Recover.
  if (it != replies_.end()) Forget(it);
  return fs_->RemoveFile(PathOf(number, kReplySuffix), err);
}

bool OutboundQueue::SetAside(uint64_t number, std::string* aside, std::string* err) {
  auto it = replies_.find(number);
  if (it != replies_.end()) Forget(it);
  *aside = PathOf(number, kDamagedSuffix);
  return fs_->RenameFile(PathOf(number, kReplySuffix), *aside, err);
}

}  // namespace envoy
