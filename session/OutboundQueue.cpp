#include "session/OutboundQueue.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

namespace envoy {
namespace {

constexpr char kReplySuffix[] = ".reply";
constexpr char kTemporarySuffix[] = ".rtmp";
constexpr char kMagic[] = "envoy-reply 1 ";
constexpr size_t kNumberDigits = 20;
// "envoy-reply 1 " + 3 numbers of 20 digits, each followed by a blank, + outcome + "\n"
constexpr size_t kFirstLineLength = 14 + 3 * 21 + 2;

std::string FirstLine(const QueuedReply& reply) {
  char line[kFirstLineLength + 1];
  std::snprintf(line, sizeof line, "%s%020" PRId64 " %020" PRId64 " %020" PRIu64 " %c\n", kMagic,
                reply.first_attempt, reply.next_attempt, reply.attempts, reply.outcome);
  return line;
}

bool ParseFirstLine(std::string_view text, QueuedReply* reply) {
  if (text.size() < kFirstLineLength || text.compare(0, 14, kMagic) != 0 ||
      text[kFirstLineLength - 1] != '\n') {
    return false;
  }
  const std::string line(text.substr(0, kFirstLineLength));
  char outcome = 0;
  if (std::sscanf(line.c_str() + 14, "%20" SCNd64 " %20" SCNd64 " %20" SCNu64 " %c",
                  &reply->first_attempt, &reply->next_attempt, &reply->attempts,
                  &outcome) != 4) {
    return false;
  }
  reply->outcome = outcome;
  return true;
}

void AppendField(const char* name, const std::string& value, std::string* out) {
  *out += name;
  *out += ' ';
  *out += std::to_string(value.size());
  *out += '\n';
  *out += value;
  *out += '\n';
}

bool ReadField(std::string_view text, size_t* pos, const char* name, std::string* value) {
  const std::string prefix = std::string(name) + " ";
  if (text.compare(*pos, prefix.size(), prefix) != 0) return false;
  size_t end = text.find('\n', *pos);
  if (end == std::string_view::npos) return false;
  size_t length = 0;
  for (size_t i = *pos + prefix.size(); i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    length = length * 10 + static_cast<size_t>(text[i] - '0');
  }
  if (end + 1 + length + 1 > text.size() || text[end + 1 + length] != '\n') return false;
  value->assign(text.substr(end + 1, length));
  *pos = end + 1 + length + 1;
  return true;
}

}  // namespace

OutboundQueue::OutboundQueue(std::string directory, FileSystem* fs)
    : directory_(std::move(directory)), fs_(fs) {}

std::string OutboundQueue::PathOf(uint64_t number, const char* suffix) const {
  char name[kNumberDigits + 1];
  std::snprintf(name, sizeof name, "%020" PRIu64, number);
  return directory_ + "/" + name + suffix;
}

bool OutboundQueue::Recover(std::string* err) {
  replies_.clear();
  std::vector<std::string> names;
  if (!fs_->ListDirectory(directory_, &names, err)) return false;
  std::vector<uint64_t> numbers;
  for (const std::string& name : names) {
    if (name.size() <= kNumberDigits) continue;
    uint64_t number = 0;
    bool digits = true;
    for (size_t i = 0; i < kNumberDigits; ++i) {
      digits = digits && name[i] >= '0' && name[i] <= '9';
      number = number * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    const std::string suffix = name.substr(kNumberDigits);
    if (!digits || (suffix != kReplySuffix && suffix != kTemporarySuffix)) continue;
    next_number_ = std::max(next_number_, number + 1);
    std::string ignored;
    if (suffix == kTemporarySuffix) {
      fs_->RemoveFile(directory_ + "/" + name, &ignored);
    } else {
      numbers.push_back(number);
    }
  }
  std::sort(numbers.begin(), numbers.end());
  for (uint64_t number : numbers) {
    std::unique_ptr<File> file;
    std::string line;
    QueuedReply reply;
    reply.number = number;
    if (fs_->OpenFile(PathOf(number, kReplySuffix), FileSystem::OpenMode::kReadOnly, 0, &file,
                      err) &&
        file->ReadAt(0, kFirstLineLength, &line, err) && ParseFirstLine(line, &reply)) {
      replies_.push_back(std::move(reply));
    }
  }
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
  const std::string aside = PathOf(reply->number, kTemporarySuffix);
  const std::string path = PathOf(reply->number, kReplySuffix);
  std::unique_ptr<File> file;
  if (!fs_->OpenFile(aside, FileSystem::OpenMode::kCreateNew, 0600, &file, err) ||
      !file->Append(contents, err) || !file->Sync(err) || !file->Close(err) ||
      !fs_->RenameFile(aside, path, err) || !fs_->SyncDirectory(directory_, err)) {
    std::string ignored;
    file.reset();
    fs_->RemoveFile(aside, &ignored);
    return false;
  }
  QueuedReply entry = *reply;
  entry.recipient.clear();
  entry.sender.clear();
  entry.summary.clear();
  entry.request.clear();
  entry.response.clear();
  entry.message.clear();
  replies_.push_back(std::move(entry));
  return true;
}

bool OutboundQueue::LoadFront(QueuedReply* reply, std::string* err) {
  const std::string path = PathOf(replies_.front().number, kReplySuffix);
  std::string contents;
  if (!fs_->ReadFile(path, &contents, err)) return false;
  QueuedReply read;
  read.number = replies_.front().number;
  size_t pos = kFirstLineLength;
  if (!ParseFirstLine(contents, &read) || !ReadField(contents, &pos, "recipient", &read.recipient) ||
      !ReadField(contents, &pos, "sender", &read.sender) ||
      !ReadField(contents, &pos, "summary", &read.summary) ||
      !ReadField(contents, &pos, "request", &read.request) ||
      !ReadField(contents, &pos, "response", &read.response) ||
      !ReadField(contents, &pos, "message", &read.message) || pos != contents.size()) {
    *err = "not a queued reply as written: " + path;
    return false;
  }
  *reply = std::move(read);
  return true;
}

bool OutboundQueue::UpdateFront(const QueuedReply& reply, std::string* err) {
  QueuedReply& front = replies_.front();
  front.first_attempt = reply.first_attempt;
  front.next_attempt = reply.next_attempt;
  front.attempts = reply.attempts;
  front.outcome = reply.outcome;
  std::unique_ptr<File> file;
  return fs_->OpenFile(PathOf(front.number, kReplySuffix), FileSystem::OpenMode::kOpenExisting, 0,
                       &file, err) &&
         file->WriteAt(0, FirstLine(front), err) && file->Close(err);
}

bool OutboundQueue::PopFront(std::string* err) {
  const std::string path = PathOf(replies_.front().number, kReplySuffix);
  replies_.pop_front();
  return fs_->RemoveFile(path, err);
}

}  // namespace envoy
