#include "session/SessionControl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <set>
#include <utility>

#include "session/MailSpool.h"
#include "session/OutboundQueue.h"
#include "session/TransactionLog.h"

namespace envoy {
namespace {

constexpr size_t kDigits = 20;
constexpr char kJournalSuffix[] = ".poll";
constexpr char kReplySuffix[] = ".reply";
constexpr char kSetAsideSuffix[] = ".failed";
constexpr char kDroppedReplySuffix[] = ".dropped";
constexpr char kDroppedSetAsideSuffix[] = ".failed-dropped";
constexpr char kRetryingSuffix[] = ".retrying";

// The journal's record header (MailSpool.h).
constexpr char kRecordMagic[] = "envoy-mail 2 ";
constexpr size_t kStateAt = 13;
constexpr size_t kBytesAt = 36;
constexpr size_t kKeyAt = 58;
constexpr size_t kLongestHeader = kKeyAt + 3 * MailSpool::kLongestKey + 1;
constexpr size_t kFirstRead = 4096;
// The reply file's first line (OutboundQueue.h).
constexpr char kReplyMagic[] = "envoy-reply 1 ";
constexpr size_t kReplyMagicLength = sizeof kReplyMagic - 1;
constexpr size_t kReplyFirstLine = kReplyMagicLength + 3 * (kDigits + 1) + 2;
// How much of a set-aside mail is read for its header lines.
constexpr size_t kHeaderRead = 64 * 1024;

std::string Digits(uint64_t value) {
  char text[kDigits + 1];
  std::snprintf(text, sizeof text, "%020" PRIu64, value);
  return text;
}

// Decimal digits only, as a number that fits 64 bits.
bool ParseNumber(std::string_view text, uint64_t* value) {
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

// Exactly kDigits digits, as the spool's and the queue's file names and heads write them.
bool ParseDigits(std::string_view text, uint64_t* value) {
  return text.size() == kDigits && ParseNumber(text, value);
}

// A decimal number without leading zeros (or "0"), as ids write it.
bool ParseDecimal(std::string_view text, uint64_t* value) {
  if (text.empty() || text.size() > kDigits || (text.size() > 1 && text[0] == '0')) return false;
  return ParseNumber(text, value);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "PPPP-OOOO" + suffix: the numbers.
bool ParseSetAsideName(std::string_view name, std::string_view suffix, uint64_t* poll,
                       uint64_t* offset) {
  if (name.size() != 2 * kDigits + 1 + suffix.size() || !EndsWith(name, suffix) ||
      name[kDigits] != '-') {
    return false;
  }
  return ParseDigits(name.substr(0, kDigits), poll) &&
         ParseDigits(name.substr(kDigits + 1, kDigits), offset);
}

bool ParseNumberedName(std::string_view name, std::string_view suffix, uint64_t* number) {
  return name.size() == kDigits + suffix.size() && EndsWith(name, suffix) &&
         ParseDigits(name.substr(0, kDigits), number);
}

bool UnescapeKey(std::string_view escaped, std::string* key) {
  key->clear();
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      *key += escaped[i];
      continue;
    }
    if (i + 2 >= escaped.size()) return false;
    const int high = hex(escaped[i + 1]);
    const int low = hex(escaped[i + 2]);
    if (high < 0 || low < 0) return false;
    *key += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

// Walks the records of a committed journal, header by header, up to the first one that does not
// read back (damage is Recover's to handle). `visit(state, key)`.
template <typename Visit>
void ScanJournal(File* file, Visit visit) {
  const uint64_t size = file->Size();
  uint64_t at = 0;
  std::string head;
  std::string error;
  while (at < size) {
    if (!file->ReadAt(at, kFirstRead, &head, &error)) return;
    size_t end = head.find('\n');
    if (end == std::string::npos && head.size() == kFirstRead) {
      if (!file->ReadAt(at, kLongestHeader, &head, &error)) return;
      end = head.find('\n');
    }
    if (end == std::string::npos || end < kKeyAt || head.compare(0, 13, kRecordMagic) != 0 ||
        head[kKeyAt - 1] != 'k') {
      return;
    }
    uint64_t bytes = 0;
    if (!ParseDigits(std::string_view(head).substr(kBytesAt, kDigits), &bytes)) return;
    std::string key;
    if (!UnescapeKey(std::string_view(head).substr(kKeyAt, end - kKeyAt), &key)) return;
    visit(head[kStateAt], key);
    const uint64_t next = at + end + 1 + bytes;
    if (next <= at || next > size) return;
    at = next;
  }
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

// One field "NAME LEN\n" TEXT "\n" of a reply file at *pos: *length and the offset of its text.
bool FieldAt(File* file, uint64_t* pos, const char* name, uint64_t* length, uint64_t* text_at) {
  std::string head;
  std::string error;
  if (!file->ReadAt(*pos, 64, &head, &error)) return false;
  const std::string prefix = std::string(name) + " ";
  const size_t end = head.find('\n');
  if (head.compare(0, prefix.size(), prefix) != 0 || end == std::string::npos ||
      end == prefix.size() || end - prefix.size() > 15) {
    return false;
  }
  uint64_t value = 0;
  for (size_t i = prefix.size(); i < end; ++i) {
    if (head[i] < '0' || head[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(head[i] - '0');
  }
  *length = value;
  *text_at = *pos + end + 1;
  *pos = *text_at + value + 1;
  return *pos <= file->Size();
}

bool ListReply(FileSystem* fs, const std::string& path, ListedReply* reply) {
  std::unique_ptr<File> file;
  std::string head;
  std::string error;
  if (!fs->OpenFile(path, FileSystem::OpenMode::kReadOnly, 0, &file, &error)) return false;
  reply->damaged = true;
  if (!file->ReadAt(0, kReplyFirstLine, &head, &error)) return true;
  uint64_t numbers[3];
  if (head.size() != kReplyFirstLine || head.compare(0, kReplyMagicLength, kReplyMagic) != 0) {
    return true;
  }
  for (size_t i = 0; i < 3; ++i) {
    if (!ParseDigits(std::string_view(head).substr(kReplyMagicLength + i * (kDigits + 1), kDigits),
                     &numbers[i])) {
      return true;
    }
  }
  reply->first_attempt = static_cast<int64_t>(std::min<uint64_t>(numbers[0], INT64_MAX));
  reply->next_attempt = static_cast<int64_t>(std::min<uint64_t>(numbers[1], INT64_MAX));
  reply->attempts = numbers[2];
  reply->outcome = head[kReplyFirstLine - 2];
  uint64_t pos = kReplyFirstLine;
  uint64_t length = 0;
  uint64_t text_at = 0;
  if (!FieldAt(file.get(), &pos, "recipient", &length, &text_at) || length > 65536 ||
      !file->ReadAt(text_at, static_cast<size_t>(length), &reply->recipient, &error)) {
    return true;
  }
  for (const char* name : {"sender", "summary", "request", "response", "message"}) {
    if (!FieldAt(file.get(), &pos, name, &length, &text_at)) return true;
  }
  reply->size = length;
  reply->damaged = pos != file->Size();
  return true;
}

bool ListSetAside(FileSystem* fs, const std::string& path, ListedSetAside* item) {
  std::unique_ptr<File> file;
  std::string head;
  std::string error;
  if (!fs->OpenFile(path, FileSystem::OpenMode::kReadOnly, 0, &file, &error)) return false;
  item->size = file->Size();
  if (file->ReadAt(0, kHeaderRead, &head, &error)) {
    item->sender = HeaderText(head, "From");
    item->message_id = HeaderText(head, "Message-ID");
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0) item->set_aside_at = st.st_mtime;
  return true;
}

// A whole reply file as OutboundQueue writes it: the fields the record needs.
bool ReadReplyFile(FileSystem* fs, const std::string& path, std::string* summary,
                   std::string* request, std::string* response, std::string* err) {
  std::string contents;
  if (!fs->ReadFile(path, &contents, err)) return false;
  size_t pos = contents.size() >= kReplyFirstLine ? kReplyFirstLine : contents.size();
  std::string* targets[] = {nullptr, nullptr, summary, request, response};
  const char* names[] = {"recipient", "sender", "summary", "request", "response"};
  for (size_t i = 0; i < 5; ++i) {
    const std::string prefix = std::string(names[i]) + " ";
    const size_t end = contents.find('\n', pos);
    if (contents.compare(pos, prefix.size(), prefix) != 0 || end == std::string::npos) break;
    uint64_t length = 0;
    bool digits = end > pos + prefix.size() && end - pos - prefix.size() <= 15;
    for (size_t j = pos + prefix.size(); j < end && digits; ++j) {
      digits = contents[j] >= '0' && contents[j] <= '9';
      if (digits) length = length * 10 + static_cast<uint64_t>(contents[j] - '0');
    }
    if (!digits || end + 1 + length >= contents.size()) break;
    if (targets[i]) targets[i]->assign(contents, end + 1, static_cast<size_t>(length));
    pos = end + 1 + static_cast<size_t>(length) + 1;
  }
  return true;
}

// The record of a set-aside request the administrator dropped.
std::string SetAsideSummary(const std::string& mail) {
  const std::string head = mail.substr(0, std::min(mail.size(), kHeaderRead));
  return "FROM: <" + HeaderText(head, "From") + "> MESSAGE-ID: <" + HeaderText(head, "Message-ID") +
         "> SET-ASIDE REQUEST" + kDroppedSummary;
}

void Record(TransactionLog* log, const std::string& summary, const std::string& request,
            const std::string& response) {
  if (log != nullptr) log->WriteRecord(summary, request, response);
}

}  // namespace

bool ListSpool(const std::string& directory, FileSystem* fs, SpoolListing* listing,
               std::string* err) {
  *listing = SpoolListing{};
  struct stat st;
  if (stat(directory.c_str(), &st) != 0 && errno == ENOENT) return true;
  std::vector<std::string> names;
  if (!fs->ListDirectory(directory, &names, err)) return false;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = directory + "/" + name;
    uint64_t number = 0;
    uint64_t offset = 0;
    if (ParseNumberedName(name, kJournalSuffix, &number)) {
      std::unique_ptr<File> file;
      std::string error;
      if (!fs->OpenFile(path, FileSystem::OpenMode::kReadOnly, 0, &file, &error)) continue;
      ScanJournal(file.get(), [listing](char state, const std::string&) {
        if (state == MailSpool::kSpooled) ++listing->spooled;
        if (state == MailSpool::kInHand || state == MailSpool::kInHandAgain) ++listing->in_hand;
      });
    } else if (ParseNumberedName(name, kReplySuffix, &number)) {
      ListedReply reply;
      reply.number = number;
      if (ListReply(fs, path, &reply)) listing->replies.push_back(std::move(reply));
    } else if (ParseSetAsideName(name, kSetAsideSuffix, &number, &offset)) {
      ListedSetAside item;
      item.poll = number;
      item.offset = offset;
      if (ListSetAside(fs, path, &item)) listing->set_aside.push_back(std::move(item));
    }
  }
  return true;
}

std::string ReplyId(std::string_view spool_name, uint64_t number) {
  return std::string(spool_name) + ":r" + std::to_string(number);
}

std::string SetAsideId(std::string_view spool_name, uint64_t poll, uint64_t offset) {
  return std::string(spool_name) + ":f" + std::to_string(poll) + "-" + std::to_string(offset);
}

bool SplitItemId(std::string_view id, std::string* spool_name, std::string* item) {
  const size_t colon = id.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 2 > id.size()) return false;
  const std::string_view what = id.substr(colon + 1);
  uint64_t a = 0;
  uint64_t b = 0;
  if (what[0] == 'r') {
    if (!ParseDecimal(what.substr(1), &a)) return false;
  } else if (what[0] == 'f') {
    const size_t dash = what.find('-');
    if (dash == std::string_view::npos || !ParseDecimal(what.substr(1, dash - 1), &a) ||
        !ParseDecimal(what.substr(dash + 1), &b)) {
      return false;
    }
  } else {
    return false;
  }
  spool_name->assign(id.substr(0, colon));
  item->assign(what);
  return true;
}

const char* SessionStateName(SessionState state) {
  switch (state) {
    case SessionState::kIdle:
      return "idle";
    case SessionState::kPolling:
      return "polling";
    case SessionState::kInIdle:
      return "in IDLE";
    case SessionState::kBackingOff:
      return "backing off";
    case SessionState::kSigningInFailed:
      return "signing in failed";
  }
  return "idle";
}

void ControlTicket::Finish(ControlResult result) {
  std::lock_guard<std::mutex> lock(mutex_);
  result_ = std::move(result);
  finished_ = true;
  done_.notify_all();
}

bool ControlTicket::Wait(unsigned ms, ControlResult* result) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!done_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return finished_; })) {
    return false;
  }
  *result = result_;
  return true;
}

std::shared_ptr<ControlTicket> SessionControl::Submit(ControlOrder order) {
  auto ticket = std::make_shared<ControlTicket>();
  std::lock_guard<std::mutex> lock(mutex_);
  orders_.emplace_back(std::move(order), ticket);
  return ticket;
}

bool SessionControl::Waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !orders_.empty();
}

bool SessionControl::FinishRun(std::atomic<bool>* busy) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!orders_.empty()) return false;
  // A poll ends idle, or backing off after a failure; a session that said where it waits now
  // (an IMAP connection in IDLE, a reconnect wait) keeps what it said.
  if (activity_.state == SessionState::kPolling) {
    activity_.state = activity_.last_poll_ok || activity_.last_poll == 0 ? SessionState::kIdle
                      : activity_.sign_in_refused ? SessionState::kSigningInFailed
                                                  : SessionState::kBackingOff;
  }
  busy->store(false, std::memory_order_release);
  return true;
}

void SessionControl::Refuse(const std::string& why) {
  std::deque<std::pair<ControlOrder, std::shared_ptr<ControlTicket>>> refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refused.swap(orders_);
  }
  for (auto& order : refused) order.second->Finish({4, why});
}

void SessionControl::SetState(SessionState state) {
  std::lock_guard<std::mutex> lock(mutex_);
  activity_.state = state;
}

void SessionControl::NotePoll(int64_t began, bool ok, std::string outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  activity_.last_poll = began;
  activity_.last_poll_ok = ok;
  activity_.last_outcome = std::move(outcome);
  activity_.sign_in_refused = false;
  if (ok) {
    activity_.failing_since = 0;
  } else if (activity_.failing_since == 0) {
    activity_.failing_since = began;
  }
}

void SessionControl::NoteSignInRefused(int64_t began, std::string reason) {
  NotePoll(began, false, std::move(reason));
  std::lock_guard<std::mutex> lock(mutex_);
  activity_.sign_in_refused = true;
}

SessionActivity SessionControl::Activity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return activity_;
}

void SessionControl::Apply(const ControlContext& context) {
  if (!recovered_) {
    Recover(context);
    recovered_ = true;
  }
  for (;;) {
    std::pair<ControlOrder, std::shared_ptr<ControlTicket>> order;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (orders_.empty()) return;
      order = std::move(orders_.front());
      orders_.pop_front();
    }
    ControlResult result;
    const std::string& item = order.first.item;
    switch (order.first.action) {
      case ControlAction::kFlush: {
        std::vector<uint64_t> due;
        result = Flush(context, &due);
        if (result.code == 0 && !due.empty()) {
          flushes_.push_back({order.second, std::move(due)});
          continue;  // finished once the run has tried them
        }
        break;
      }
      case ControlAction::kDrop:
      case ControlAction::kRetry: {
        uint64_t a = 0;
        uint64_t b = 0;
        const size_t dash = item.find('-');
        if (!item.empty() && item[0] == 'r' && order.first.action == ControlAction::kDrop &&
            ParseDecimal(std::string_view(item).substr(1), &a)) {
          result = DropReply(context, a);
        } else if (!item.empty() && item[0] == 'f' && dash != std::string::npos &&
                   ParseDecimal(std::string_view(item).substr(1, dash - 1), &a) &&
                   ParseDecimal(std::string_view(item).substr(dash + 1), &b)) {
          const std::string name = Digits(a) + "-" + Digits(b);
          result = order.first.action == ControlAction::kDrop ? DropSetAside(context, name)
                                                              : Retry(context, name);
        } else {
          result = {1, "no such item: " + item};
        }
        break;
      }
    }
    order.second->Finish(std::move(result));
  }
}

void SessionControl::FinishFlushes(const OutboundQueue& queue, const std::string& why) {
  for (HeldFlush& flush : flushes_) {
    size_t left = 0;
    for (uint64_t number : flush.replies) left += queue.Find(number) == nullptr ? 1 : 0;
    const size_t still = flush.replies.size() - left;
    std::string text = std::to_string(flush.replies.size()) +
                       (flush.replies.size() == 1 ? " reply" : " replies") +
                       " due now; tried at once: " + std::to_string(left) +
                       " left the queue (delivered, or refused for good: see the transaction "
                       "log)";
    if (still > 0) {
      text += ", " + std::to_string(still) + " still queued";
      if (!why.empty()) text += " (" + why + ")";
    }
    flush.ticket->Finish({still > 0 ? 4 : 0, std::move(text)});
  }
  flushes_.clear();
}

ControlResult SessionControl::Flush(const ControlContext& context, std::vector<uint64_t>* due) {
  size_t made_due = 0;
  size_t queued = 0;
  std::string failure;
  for (uint64_t number : context.queue->Numbers()) {
    const QueuedReply* reply = context.queue->Find(number);
    if (reply == nullptr || reply->damaged) continue;
    ++queued;
    due->push_back(number);
    if (reply->next_attempt <= context.now) continue;
    QueuedReply update = *reply;
    update.next_attempt = context.now;
    std::string error;
    if (context.queue->Update(number, update, &error)) {
      ++made_due;
    } else if (failure.empty()) {
      failure = error;
    }
  }
  if (!failure.empty()) return {4, "not every reply could be made due: " + failure};
  return {0, std::to_string(queued) + (queued == 1 ? " reply" : " replies") + " due now"};
}

ControlResult SessionControl::DropReply(const ControlContext& context, uint64_t number) {
  if (context.queue->Find(number) == nullptr) return {1, "no such reply"};
  const std::string directory = context.spool->directory();
  FileSystem* fs = context.spool->file_system();
  QueuedReply whole;
  std::string error;
  // A damaged reply is recorded with what could be read of it.
  context.queue->Load(number, &whole, &error);
  const std::string path = directory + "/" + Digits(number) + kReplySuffix;
  const std::string dropped = directory + "/" + Digits(number) + kDroppedReplySuffix;
  if (!fs->RenameFile(path, dropped, &error) || !fs->SyncDirectory(directory, &error)) {
    return {4, "the reply cannot be dropped: " + error};
  }
  // From here on no start sends it.
  std::string ignored;
  context.queue->Remove(number, &ignored);  // the file has its new name: the queue forgets it
  Record(context.log, whole.summary + kDroppedSummary, whole.request, whole.response);
  fs->RemoveFile(dropped, &ignored);
  return {0, "reply dropped"};
}

ControlResult SessionControl::DropSetAside(const ControlContext& context, const std::string& name) {
  const std::string directory = context.spool->directory();
  FileSystem* fs = context.spool->file_system();
  const std::string path = directory + "/" + name + kSetAsideSuffix;
  const std::string dropped = directory + "/" + name + kDroppedSetAsideSuffix;
  std::string mail;
  std::string error;
  if (!fs->ReadFile(path, &mail, &error)) return {1, "no such set-aside request"};
  if (!fs->RenameFile(path, dropped, &error) || !fs->SyncDirectory(directory, &error)) {
    return {4, "the request cannot be dropped: " + error};
  }
  Record(context.log, SetAsideSummary(mail), mail, "");
  std::string ignored;
  fs->RemoveFile(dropped, &ignored);
  context.spool->metrics()->RemoveSetAsideRequest();
  return {0, "set-aside request dropped"};
}

bool SessionControl::Respool(const ControlContext& context, const std::string& path,
                             const std::string& name, std::string* err) {
  FileSystem* fs = context.spool->file_system();
  std::string mail;
  if (!fs->ReadFile(path, &mail, err)) return false;
  MailSpool* spool = context.spool;
  std::string key = kRetryKeyPrefix + name;
  if (!spool->BeginMail(key, err)) {
    spool->Abandon();
    return false;
  }
  // The mail's lines, each followed by CR LF, as the spool keeps them.
  size_t at = 0;
  while (at < mail.size()) {
    size_t end = mail.find("\r\n", at);
    if (end == std::string::npos) end = mail.size();
    if (!spool->AppendLine(std::string_view(mail).substr(at, end - at), err)) {
      spool->Abandon();
      return false;
    }
    at = end + 2;
  }
  SpooledMail spooled;
  if (!spool->EndMail(&spooled, err) || !spool->Commit(err)) {
    spool->Abandon();
    return false;
  }
  context.pending->insert(context.pending->begin(), spooled);
  return true;
}

ControlResult SessionControl::Retry(const ControlContext& context, const std::string& name) {
  const std::string directory = context.spool->directory();
  FileSystem* fs = context.spool->file_system();
  const std::string path = directory + "/" + name + kSetAsideSuffix;
  const std::string retrying = directory + "/" + name + kRetryingSuffix;
  std::string error;
  std::unique_ptr<File> probe;
  if (!fs->OpenFile(path, FileSystem::OpenMode::kReadOnly, 0, &probe, &error)) {
    return {1, "no such set-aside request"};
  }
  probe.reset();
  if (!fs->RenameFile(path, retrying, &error) || !fs->SyncDirectory(directory, &error)) {
    return {4, "the request cannot be taken up again: " + error};
  }
  if (!Respool(context, retrying, name, &error)) {
    // Back where it was, for another try.
    std::string ignored;
    fs->RenameFile(retrying, path, &ignored);
    fs->SyncDirectory(directory, &ignored);
    return {4, "the request cannot be spooled again: " + error};
  }
  std::string ignored;
  fs->RemoveFile(retrying, &ignored);
  context.spool->metrics()->RemoveSetAsideRequest();
  return {0, "request spooled again; it is processed now"};
}

void SessionControl::Recover(const ControlContext& context) {
  const std::string directory = context.spool->directory();
  FileSystem* fs = context.spool->file_system();
  std::vector<std::string> names;
  std::string error;
  if (!fs->ListDirectory(directory, &names, &error)) return;
  std::sort(names.begin(), names.end());
  std::set<std::string> keys;
  bool keys_read = false;
  for (const std::string& name : names) {
    const std::string path = directory + "/" + name;
    uint64_t a = 0;
    uint64_t b = 0;
    std::string ignored;
    if (ParseNumberedName(name, kDroppedReplySuffix, &a)) {
      std::string summary;
      std::string request;
      std::string response;
      if (ReadReplyFile(fs, path, &summary, &request, &response, &error)) {
        Record(context.log, summary + kDroppedSummary, request, response);
      }
      fs->RemoveFile(path, &ignored);
    } else if (ParseSetAsideName(name, kDroppedSetAsideSuffix, &a, &b)) {
      std::string mail;
      if (fs->ReadFile(path, &mail, &error)) Record(context.log, SetAsideSummary(mail), mail, "");
      fs->RemoveFile(path, &ignored);
    } else if (ParseSetAsideName(name, kRetryingSuffix, &a, &b)) {
      const std::string item = name.substr(0, 2 * kDigits + 1);
      if (!keys_read) {
        // The keys of every record of every journal: was it spooled before the crash?
        for (const std::string& other : names) {
          uint64_t poll = 0;
          if (!ParseNumberedName(other, kJournalSuffix, &poll)) continue;
          std::unique_ptr<File> file;
          if (!fs->OpenFile(directory + "/" + other, FileSystem::OpenMode::kReadOnly, 0, &file,
                            &error)) {
            continue;
          }
          ScanJournal(file.get(), [&keys](char, const std::string& key) {
            if (key.starts_with(kRetryKeyPrefix)) keys.insert(key);
          });
        }
        keys_read = true;
      }
      if (keys.count(kRetryKeyPrefix + item) != 0 || Respool(context, path, item, &error)) {
        fs->RemoveFile(path, &ignored);
      }
    }
  }
}

}  // namespace envoy
