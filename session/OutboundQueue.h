// OutboundQueue: the replies of a mailbox session that an SMTP server has not taken yet, kept
// in the session's spool as the composed message until they are delivered or given up.
//
// A reply that could not be handed over for a reason that may pass (no connection, a 4xx, a
// time-out, a close before the final reply) is queued with everything its transaction record
// needs, and tried again at later processing runs of its session. The message is kept byte for
// byte as first composed, so a retry carries the same Message-Id and Date. Each reply has its
// own schedule (its first attempt, its next one); the session works through the whole queue in
// the order the replies were queued, and keeps the order per recipient (RecipientKey): a reply
// waits while an older one to the same recipient is queued.
//
// Each reply is a file RRRRRRRRRRRRRRRRRRRR.reply in the spool directory (R: a number that grows
// across runs), written aside as .rtmp, synced and renamed, so a crash leaves it whole or not
// at all:
//
//   "envoy-reply 1 " FIRST " " NEXT " " ATTEMPTS " " OUTCOME "\n"
//   "recipient " LENGTH "\n" TEXT "\n"   and likewise "sender", "summary", "request",
//   "response", "message"
//
// (the names and the layout are SpoolFormat.h's). FIRST and NEXT are the times (seconds since the epoch, 20 digits) of the first attempt and of
// the next one, ATTEMPTS (20 digits) the attempts so far, OUTCOME the last one ('c': no
// connection, 't': refused for now, '-': not tried yet). Only this first line changes
// (Update, in place); a lost update costs one early retry at most.
//
// A reply file that does not read back as written (a bad first line, a bad length, cut short,
// anything but a regular file) is damaged: Recover keeps it in the queue marked so, with the
// reason, and the session moves it aside (SetAside: RRRR.damaged) and reports it.
//
// Cost: Recover reads the first line and the recipient of each reply; the queue holds those in
// memory (no message text), and finding, updating or removing one is logarithmic in its size.
//
// Threads: used by its session's step in hand only (one worker of the pool at a time).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Metrics.h"

namespace envoy {

struct QueuedReply {
  uint64_t number = 0;
  int64_t first_attempt = 0;  // 0: not tried yet
  int64_t next_attempt = 0;   // due from then on
  uint64_t attempts = 0;
  char outcome = '-';  // of the last attempt: 'c', 't' or '-'
  std::string recipient;
  // Recover only: the file does not read back as written, and why.
  bool damaged = false;
  std::string damage;
  // Loaded by Load only:
  std::string sender;
  std::string summary;  // the transaction record's summary line, without the outcome
  std::string request;  // the record's request and response texts
  std::string response;
  std::string message;  // as composed
};

class OutboundQueue {
 public:
  // `fs` (not owned) must outlive the queue.
  OutboundQueue(std::string directory, FileSystem* fs = PosixFileSystem());

  // How replies are told apart for their order: the local part as it stands, the domain (after
  // the last '@') in lower case (ASCII).
  static std::string RecipientKey(std::string_view recipient);

  // Keeps `metrics` (not owned; outlives the queue) told of the number of queued replies and
  // the earliest first attempt among them, after every change; and counts a temporary failure
  // of a reply each time one is pushed after an attempt, or updated with one more attempt.
  void SetMetrics(MailboxMetrics* metrics);

  // Reads the queue's replies (first line and recipient) into the queue, removing replies that
  // were never finished (.rtmp); damaged ones are taken in marked so. false: the directory
  // cannot be read (the queue is then empty).
  bool Recover(std::string* err);

  bool empty() const { return replies_.empty(); }
  size_t size() const { return replies_.size(); }
  // The numbers of the queued replies, oldest first.
  std::vector<uint64_t> Numbers() const;
  // Reply `number` (first line, recipient, damage) or nullptr when it is not queued.
  const QueuedReply* Find(uint64_t number) const;
  // Whether a reply to a recipient with key `key` (RecipientKey) is queued.
  bool Holds(const std::string& key) const { return recipients_.count(key) != 0; }

  // Adds `reply` (all fields) at the end, durably; reply->number is set. false: nothing of it
  // is left on the disk or in the queue. (When the directory sync fails and the file it could
  // not make durable cannot be removed either, the reply stays queued and the result is true.)
  bool Push(QueuedReply* reply, std::string* err);
  // Reads the whole of queued reply `number`. false: it cannot be read or is damaged; *reply
  // then holds the fields that could be read (in file order), for the record.
  bool Load(uint64_t number, QueuedReply* reply, std::string* err);
  // Writes the first line of queued reply `number` from `reply` (the queue's copy changes even
  // when the write fails).
  bool Update(uint64_t number, const QueuedReply& reply, std::string* err);
  // Removes queued reply `number` (from the queue in any case).
  bool Remove(uint64_t number, std::string* err);
  // Drops queued reply `number` at the administrator's request (SessionControl.h), so that a
  // SIGKILL at any point never sends it and never loses its record: RRRR.reply is renamed
  // RRRR.dropped (the directory synced: from then on no start sends it), the queue forgets it,
  // `record` is called with what could be read of it (all of it unless damaged), and the file
  // is removed. *dropped: what was read.
  enum class Dropped { kDropped, kNotQueued, kFailed };
  using ReplyRecord = std::function<void(const QueuedReply& reply)>;
  Dropped Drop(uint64_t number, const ReplyRecord& record, QueuedReply* dropped,
               std::string* err);
  // At a start, before the queue is used: each RRRR.dropped file a crash left is recorded (with
  // what can be read of it) and removed.
  void FinishDrops(const ReplyRecord& record);

  // The readers, shared with the listing (SessionControl's ListSpool), which reads the queue of
  // any session, running or stopped, and writes nothing.
  // The first line and the recipient of the reply file `path` into *reply; a file that does not
  // read back as written sets reply->damaged and reply->damage. With `message_size`, the other
  // fields are walked by their lengths (a few short reads), and *message_size is the composed
  // message's length. false: the file cannot be opened or read (*err says why).
  static bool Peek(FileSystem* fs, const std::string& path, QueuedReply* reply,
                   uint64_t* message_size, std::string* err);
  // The whole reply file `path` (reply->number kept). false: it cannot be read, or does not read
  // back as written; *reply then holds the fields that could be read (in file order).
  static bool ReadReply(FileSystem* fs, const std::string& path, QueuedReply* reply,
                        std::string* err);

  // Renames the file of queued reply `number` to RRRR.damaged (*aside: its path) and removes it
  // from the queue (in any case).
  bool SetAside(uint64_t number, std::string* aside, std::string* err);

 private:
  static bool ParseReply(std::string_view contents, const std::string& path, QueuedReply* reply,
                         std::string* err);
  std::string PathOf(uint64_t number, const char* suffix) const;
  void Forget(std::map<uint64_t, QueuedReply>::iterator it);
  void Track(int64_t first_attempt);
  void Untrack(int64_t first_attempt);
  void Publish() const;

  const std::string directory_;
  FileSystem* const fs_;
  std::map<uint64_t, QueuedReply> replies_;   // by number: oldest first; no message texts
  std::map<std::string, size_t> recipients_;  // RecipientKey -> replies queued to it
  uint64_t next_number_ = 1;
  std::multiset<int64_t> first_attempts_;  // of the replies tried at least once
  MailboxMetrics* metrics_ = nullptr;
};

}  // namespace envoy
