// OutboundQueue: the replies of a mailbox session that an SMTP server has not taken yet, kept
// in the session's spool as the composed message until they are delivered or given up.
//
// A reply that could not be handed over for a reason that may pass (no connection, a 4xx, a
// time-out, a close before the final reply) is queued with everything its transaction record
// needs, and tried again at later processing runs of its session. The message is kept byte for
// byte as first composed, so a retry carries the same Message-Id and Date. Replies go out in the
// order their requests were retrieved: the queue is worked from its oldest reply, and stops at
// the first one that is not due or fails again.
//
// Each reply is a file RRRRRRRRRRRRRRRRRRRR.reply in the spool directory (R: a number that grows
// across runs), written aside as .rtmp, synced and renamed, so a crash leaves it whole or not
// at all:
//
//   "envoy-reply 1 " FIRST " " NEXT " " ATTEMPTS " " OUTCOME "\n"
//   "recipient " LENGTH "\n" TEXT "\n"   and likewise "sender", "summary", "request",
//   "response", "message"
//
// FIRST and NEXT are the times (seconds since the epoch, 20 digits) of the first attempt and of
// the next one, ATTEMPTS (20 digits) the attempts so far, OUTCOME the last one ('c': no
// connection, 't': refused for now, '-': not tried yet). Only this first line changes
// (Update, in place); a lost update costs one early retry at most.
//
// Threads: used by the session's processing thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace envoy {

struct QueuedReply {
  uint64_t number = 0;
  int64_t first_attempt = 0;  // 0: not tried yet
  int64_t next_attempt = 0;   // due from then on
  uint64_t attempts = 0;
  char outcome = '-';         // of the last attempt: 'c', 't' or '-'
  // Loaded by Load only:
  std::string recipient;
  std::string sender;
  std::string summary;   // the transaction record's summary line, without the outcome
  std::string request;   // the record's request and response texts
  std::string response;
  std::string message;   // as composed
};

class OutboundQueue {
 public:
  // `fs` (not owned) must outlive the queue.
  OutboundQueue(std::string directory, FileSystem* fs = PosixFileSystem());

  // Reads the queue's replies (their first lines) in order into the queue, removing replies
  // that were never finished (.rtmp). false: the directory cannot be read.
  bool Recover(std::string* err);

  bool empty() const { return replies_.empty(); }
  size_t size() const { return replies_.size(); }
  // The oldest reply (first line only); the queue must not be empty.
  const QueuedReply& front() const { return replies_.front(); }

  // Adds `reply` (all fields) at the end, durably; reply->number is set.
  bool Push(QueuedReply* reply, std::string* err);
  // Reads the whole of the oldest reply.
  bool LoadFront(QueuedReply* reply, std::string* err);
  // Writes the oldest reply's first line from `reply`.
  bool UpdateFront(const QueuedReply& reply, std::string* err);
  // Removes the oldest reply.
  bool PopFront(std::string* err);

 private:
  std::string PathOf(uint64_t number, const char* suffix) const;

  const std::string directory_;
  FileSystem* const fs_;
  std::deque<QueuedReply> replies_;  // oldest first, first lines only
  uint64_t next_number_ = 1;
};

}  // namespace envoy
