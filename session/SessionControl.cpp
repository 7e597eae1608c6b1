/*
 * Lists what a mail spool directory holds and carries out an administrator's flush, drop and retry
 * orders inside the mailbox session. Listing is stateless and goes by file name suffix, while an
 * order travels from Submit through a mutex-guarded deque to Apply, and its answer returns through
 * a shared ticket. A flush takes one step more: Apply holds its ticket until FinishFlushes can
 * count which replies left the queue, so a run calls Apply, sends, then calls FinishFlushes.
 * FinishRun closes the run, and the same mutex guards the activity that other threads read.
 */
#include "session/SessionControl.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/AsciiText.h"
#include "session/MailSpool.h"
#include "session/OutboundQueue.h"
#include "session/SpoolFormat.h"
#include "session/TransactionLog.h"

namespace envoy {
namespace {

// A decimal number without leading zeros (or "0"), as ids write it.
bool ParseIdNumber(std::string_view text, uint64_t* value) {
  // One spelling per id: "0" and "12" pass, "012" does not. Empty text passes this test and is
  // left to ParseDecimal, which turns "box:r" away.
  if (text.size() > spool::kNumberDigits || (text.size() > 1 && text[0] == '0')) return false;
  return ParseDecimal(text, value);
}

// The record of a set-aside request the administrator dropped.
std::string SetAsideSummary(const MailSpool::SetAsideHead& head) {
  return "FROM: <" + head.sender + "> MESSAGE-ID: <" + head.message_id + "> SET-ASIDE REQUEST" +
         kDroppedSummary;
}

// A null log is accepted, so the drop callbacks below need no check of their own when the entry
// keeps no log.
void Record(TransactionLog* log, const std::string& summary, const std::string& request,
            const std::string& response) {
  if (log != nullptr) log->WriteRecord(summary, request, response);
}

// "<sender>", or what stands for a request without a From header.
std::string SenderText(const std::string& sender) {
  return sender.empty() ? std::string("no sender named") : "from " + sender;
}

// What the record of a drop became, for the administrator.
const char* RecordText(const TransactionLog* log) {
  // Asks about the log's state when the answer is composed, so callers build this text after the
  // drop has run its record callback.
  return log != nullptr && log->IsOpen()
             ? "recorded in the transaction log"
             : "not recorded (the entry keeps no transaction log, or it cannot be written)";
}

}  // namespace

// Fills the listing as far as it can even when it returns false; the caller may show the partial
// result next to the error.
bool ListSpool(const std::string& directory, FileSystem* fs, SpoolListing* listing,
               std::string* err) {
  *listing = SpoolListing{};
  FileSystem::PathKind kind = FileSystem::PathKind::kMissing;
  if (!fs->KindOf(directory, &kind, err)) return false;
  if (kind == FileSystem::PathKind::kMissing) return true;
  std::vector<std::string> names;
  if (!fs->ListDirectory(directory, &names, err)) return false;
  // The numbers in the names are zero-padded to a fixed width, so sorting the text also sorts by
  // number, which gives the oldest-first order the listing promises.
  std::sort(names.begin(), names.end());
  std::string fault;
  // A file that went away while it was read is left out; any other failure reaches the caller.
  auto failed = [fs, &fault](const std::string& path, const std::string& error) {
    FileSystem::PathKind now = FileSystem::PathKind::kFile;
    std::string ignored;
    // Only a successful look that finds nothing excuses the error. If KindOf itself fails, the
    // file counts as still there and the error is kept.
    if (fs->KindOf(path, &now, &ignored) && now == FileSystem::PathKind::kMissing) return;
    // The first fault in name order is the one reported; later ones do not overwrite it.
    if (fault.empty()) fault = error;
  };
  for (const std::string& name : names) {
    const std::string path = directory + "/" + name;
    uint64_t number = 0;
    uint64_t offset = 0;
    std::string error;
    // The suffix decides the kind of file. A name that fits none of the three patterns is passed
    // over without an error.
    if (spool::ParseNumberedName(name, spool::kJournalSuffix, &number)) {
      // Counts go straight into the listing, so records handed over before a journal fails stay
      // counted.
      const bool read = MailSpool::ScanJournal(fs, path, [listing](const SpooledMail& record) {
        if (record.state == MailSpool::kSpooled) ++listing->spooled;
        if (record.state == MailSpool::kInHand || record.state == MailSpool::kInHandAgain) {
          ++listing->in_hand;
        }
      }, &error);
      if (!read) failed(path, error);
    } else if (spool::ParseNumberedName(name, spool::kReplySuffix, &number)) {
      QueuedReply head;
      uint64_t size = 0;
      if (!OutboundQueue::Peek(fs, path, &head, &size, &error)) {
        failed(path, error);
        // Nothing is appended after a failed read, so a half-filled head never shows up as a
        // reply.
        continue;
      }
      ListedReply reply;
      reply.number = number;
      reply.recipient = std::move(head.recipient);
      reply.size = size;
      reply.first_attempt = head.first_attempt;
      reply.next_attempt = head.next_attempt;
      reply.attempts = head.attempts;
      reply.outcome = head.outcome;
      reply.damaged = head.damaged;
      listing->replies.push_back(std::move(reply));
    } else if (spool::ParsePairName(name, spool::kSetAsideSuffix, &number, &offset)) {
      MailSpool::SetAsideHead head;
      if (!MailSpool::ReadSetAside(fs, path, &head, &error)) {
        failed(path, error);
        continue;
      }
      ListedSetAside item;
      item.poll = number;
      item.offset = offset;
      item.sender = std::move(head.sender);
      item.message_id = std::move(head.message_id);
      item.size = head.size;
      item.set_aside_at = head.set_aside_at;
      listing->set_aside.push_back(std::move(item));
    }
  }
  // Raised only after the loop, so that one unreadable file does not hide the ones sorted after
  // it.
  if (!fault.empty()) {
    *err = fault;
    return false;
  }
  return true;
}

bool ListSpoolDirectories(const std::string& root, FileSystem* fs,
                          std::vector<std::string>* names, std::string* err) {
  names->clear();
  FileSystem::PathKind kind = FileSystem::PathKind::kMissing;
  if (!fs->KindOf(root, &kind, err)) return false;
  if (kind == FileSystem::PathKind::kMissing) return true;
  std::vector<std::string> found;
  if (!fs->ListDirectory(root, &found, err)) return false;
  for (const std::string& name : found) {
    std::vector<std::string> inside;
    // A fault on a single entry is dropped: that entry is left out of the names and the call still
    // succeeds. Only a fault on the root makes it fail.
    std::string ignored;
    // A directory is what can be listed; anything else in the root is no spool.
    if (fs->KindOf(root + "/" + name, &kind, &ignored) && kind == FileSystem::PathKind::kOther &&
        fs->ListDirectory(root + "/" + name, &inside, &ignored)) {
      names->push_back(name);
    }
  }
  std::sort(names->begin(), names->end());
  return true;
}

std::string ReplyId(std::string_view spool_name, uint64_t number) {
  return std::string(spool_name) + ":r" + std::to_string(number);
}

std::string SetAsideId(std::string_view spool_name, uint64_t poll, uint64_t offset) {
  return std::string(spool_name) + ":f" + std::to_string(poll) + "-" + std::to_string(offset);
}

bool SplitItemId(std::string_view id, std::string* spool_name, std::string* item) {
  // Splits at the last colon, as the item holds none: "a:b:r1" gives the spool "a:b" and the item
  // "r1".
  const size_t colon = id.rfind(':');
  // Requires a name before the colon and at least one character after it, which what[0] below
  // relies on. For "box:" the colon is at 3, and 3 + 2 exceeds the size 4, so it is refused.
  if (colon == std::string_view::npos || colon == 0 || colon + 2 > id.size()) return false;
  const std::string_view what = id.substr(colon + 1);
  uint64_t a = 0;
  uint64_t b = 0;
  if (what[0] == 'r') {
    if (!ParseIdNumber(what.substr(1), &a)) return false;
  } else if (what[0] == 'f') {
    // For "f3-0" the dash is at 2, so the poll is the one character from 1, "3", and the offset is
    // the rest from 3, "0".
    const size_t dash = what.find('-');
    if (dash == std::string_view::npos || !ParseIdNumber(what.substr(1, dash - 1), &a) ||
        !ParseIdNumber(what.substr(dash + 1), &b)) {
      return false;
    }
  } else {
    return false;
  }
  // The outputs are written only once the whole id has passed, so a refused id leaves them as they
  // were.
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
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // when a new state is not handled.
  return "idle";
}

// Stores the result and the flag under one lock, so a waiter that sees finished_ set also sees the
// whole result.
void ControlTicket::Finish(ControlResult result) {
  std::lock_guard<std::mutex> lock(mutex_);
  result_ = std::move(result);
  finished_ = true;
  done_.notify_all();
}

// The predicate is tested before any sleep, so a ticket finished earlier answers at once, even
// with ms 0. The result is copied, not moved out, so a later Wait gets it again.
bool ControlTicket::Wait(unsigned ms, ControlResult* result) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!done_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return finished_; })) {
    return false;
  }
  *result = result_;
  return true;
}

// The ticket is shared by the queue and the caller, so a caller that stops waiting can let go of
// it and Finish still has a live object to write to.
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
  // On false, busy stays set and the caller still owns the run: it must go round again and take
  // the orders.
  if (!orders_.empty()) return false;
  // A poll ends idle, or backing off after a failure; a session that said where it waits now
  // (an IMAP connection in IDLE, a reconnect wait) keeps what it said.
  if (activity_.state == SessionState::kPolling) {
    // last_poll 0 means that no poll has been noted yet, which is no failure and so ends idle.
    // After a failed poll, sign_in_refused picks between the two failure states.
    activity_.state = activity_.last_poll_ok || activity_.last_poll == 0 ? SessionState::kIdle
                      : activity_.sign_in_refused ? SessionState::kSigningInFailed
                                                  : SessionState::kBackingOff;
  }
  // Stored while the mutex is held: an order is either in the deque at the check above, or is
  // submitted after the unlock, and then its submitter finds busy cleared and can start a run.
  busy->store(false, std::memory_order_release);
  return true;
}

void SessionControl::Refuse(const std::string& why) {
  std::deque<std::pair<ControlOrder, std::shared_ptr<ControlTicket>>> refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes the whole deque in one step and finishes the tickets after unlocking, so no ticket's
    // mutex is taken under this one. Flushes that Apply already holds are not in the deque and are
    // not touched.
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
  // Cleared at each poll, so a refusal lasts only until the next poll is noted.
  activity_.sign_in_refused = false;
  if (ok) {
    activity_.failing_since = 0;
  } else if (activity_.failing_since == 0) {
    // Keeps the start of the first failure in a row: polls begun at 100 and 160 that both fail
    // leave 100 here, and the next good poll resets it to 0.
    activity_.failing_since = began;
  }
}

void SessionControl::NoteSignInRefused(int64_t began, std::string reason) {
  // Must come first, because NotePoll clears sign_in_refused, and before the lock, because
  // NotePoll takes the same non-recursive mutex.
  NotePoll(began, false, std::move(reason));
  std::lock_guard<std::mutex> lock(mutex_);
  activity_.sign_in_refused = true;
}

void SessionControl::SetSenderProof(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  activity_.sender_proof = std::move(text);
}

SessionActivity SessionControl::Activity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return activity_;
}

void SessionControl::Apply(const ControlContext& context) {
  // Changes cut short by a crash are finished before any new order, so an order meets the spool
  // and queue in a settled state.
  if (!recovered_) {
    Recover(context);
    recovered_ = true;
  }
  for (;;) {
    std::pair<ControlOrder, std::shared_ptr<ControlTicket>> order;
    {
      // The lock covers only taking the order out. The file work runs without it, so Submit and
      // Activity are not held up by the disk.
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
        // A flush that failed or found nothing to send has nothing to wait for, so its ticket is
        // finished below like that of the other orders.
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
        // Only a drop accepts an "r" item. A retry of "r1" falls through both tests and ends as
        // "no such item", code 1.
        if (!item.empty() && item[0] == 'r' && order.first.action == ControlAction::kDrop &&
            ParseIdNumber(std::string_view(item).substr(1), &a)) {
          result = DropReply(context, a);
        } else if (!item.empty() && item[0] == 'f' && dash != std::string::npos &&
                   ParseIdNumber(std::string_view(item).substr(1, dash - 1), &a) &&
                   ParseIdNumber(std::string_view(item).substr(dash + 1), &b)) {
          result = order.first.action == ControlAction::kDrop ? DropSetAside(context, a, b)
                                                              : Retry(context, a, b);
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
    // A reply the queue no longer finds has left it, whether delivered or refused for good. With 3
    // replies and 1 gone, left is 1, still is 2 and the code is 4.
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
  // Emptied so that the next run does not finish the same tickets again.
  flushes_.clear();
}

ControlResult SessionControl::Flush(const ControlContext& context, std::vector<uint64_t>* due) {
  size_t made_due = 0;
  size_t queued = 0;
  std::string failure;
  for (uint64_t number : context.queue->Numbers()) {
    const QueuedReply* reply = context.queue->Find(number);
    // Damaged replies are neither counted nor reported on by the flush.
    if (reply == nullptr || reply->damaged) continue;
    ++queued;
    // Added before the due check, so replies that were due anyway are also followed until
    // FinishFlushes.
    due->push_back(number);
    // Already due, so there is no write: a next_attempt of 0 stays 0, while one an hour ahead is
    // moved to now.
    if (reply->next_attempt <= context.now) continue;
    // Changes a copy in which only the time differs, so the attempt count and the last outcome
    // survive the flush.
    QueuedReply update = *reply;
    update.next_attempt = context.now;
    std::string error;
    if (context.queue->Update(number, update, &error)) {
      ++made_due;
    } else if (failure.empty()) {
      // One failed update does not stop the loop; the first error is kept and the remaining
      // replies are still made due.
      failure = error;
    }
  }
  // Apply finishes the ticket at once on this code, but the replies already updated stay due and
  // go out with the run.
  if (!failure.empty()) return {4, "not every reply could be made due: " + failure};
  return {0, std::to_string(queued) + (queued == 1 ? " reply" : " replies") + " due now"};
}

ControlResult SessionControl::DropReply(const ControlContext& context, uint64_t number) {
  TransactionLog* log = context.log;
  QueuedReply dropped;
  std::string error;
  // The record is written from the callback, so the queue decides when, within its own drop steps,
  // the reply is logged. The dropped reply comes back for the answer's text.
  const OutboundQueue::Dropped outcome = context.queue->Drop(
      number,
      [log](const QueuedReply& reply) {
        Record(log, reply.summary + kDroppedSummary, reply.request, reply.response);
      },
      &dropped, &error);
  switch (outcome) {
    case OutboundQueue::Dropped::kNotQueued:
      return {1, "no such reply"};
    case OutboundQueue::Dropped::kFailed:
      return {4, "the reply cannot be dropped: " + error};
    case OutboundQueue::Dropped::kDropped:
      break;
  }
  // The recipient can be empty when the reply could not be read back, and the text then says so.
  return {0, "queued reply dropped: r" + std::to_string(number) + " to " +
                 (dropped.recipient.empty() ? std::string("an unreadable recipient")
                                            : dropped.recipient) +
                 " is never sent; " + RecordText(log)};
}

ControlResult SessionControl::DropSetAside(const ControlContext& context, uint64_t poll,
                                           uint64_t offset) {
  TransactionLog* log = context.log;
  MailSpool::SetAsideHead head;
  std::string error;
  const MailSpool::ItemChange outcome = context.spool->DropSetAside(
      poll, offset,
      [log](const MailSpool::SetAsideHead& dropped, const std::string& mail) {
        // The mail itself is logged as the request; the response is empty because the service
        // never answered it.
        Record(log, SetAsideSummary(dropped), mail, "");
      },
      &head, &error);
  switch (outcome) {
    case MailSpool::ItemChange::kNoSuchItem:
      return {1, "no such set-aside request"};
    case MailSpool::ItemChange::kFailed:
      return {4, "the request cannot be dropped: " + error};
    case MailSpool::ItemChange::kDone:
      break;
  }
  return {0, "set-aside request dropped: f" + std::to_string(poll) + "-" + std::to_string(offset) +
                 " (" + SenderText(head.sender) + ") is never processed; " + RecordText(log)};
}

ControlResult SessionControl::Retry(const ControlContext& context, uint64_t poll,
                                    uint64_t offset) {
  SpooledMail spooled;
  MailSpool::SetAsideHead head;
  std::string error;
  // Unlike a drop, a release writes no transaction record here. On either failure the function
  // returns before pending is touched.
  switch (context.spool->Release(poll, offset, &spooled, &head, &error)) {
    case MailSpool::ItemChange::kNoSuchItem:
      return {1, "no such set-aside request"};
    case MailSpool::ItemChange::kFailed:
      return {4, "the request cannot be spooled again: " + error};
    case MailSpool::ItemChange::kDone:
      break;
  }
  // First of this run's requests: processed before Apply's caller takes up any other.
  context.pending->insert(context.pending->begin(), spooled);
  return {0, "set-aside request released: f" + std::to_string(poll) + "-" +
                 std::to_string(offset) + " (" + SenderText(head.sender) +
                 ") is spooled again and processed now; its sender gets the service's answer "
                 "(or its reply is queued, as envoyctl queue then shows)"};
}

void SessionControl::Recover(const ControlContext& context) {
  TransactionLog* log = context.log;
  // Writes the same record as DropReply. A crash after the record but before the drop is complete
  // can leave it in the log twice, but a dropped reply does not go unrecorded.
  context.queue->FinishDrops([log](const QueuedReply& reply) {
    Record(log, reply.summary + kDroppedSummary, reply.request, reply.response);
  });
  // Does the same for set-aside requests, and gets the pending list as well because an interrupted
  // retry is also finished here.
  context.spool->FinishAdministration(
      [log](const MailSpool::SetAsideHead& dropped, const std::string& mail) {
        Record(log, SetAsideSummary(dropped), mail, "");
      },
      context.pending);
}

}  // namespace envoy
