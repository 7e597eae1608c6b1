#include "session/DeliveryStage.h"

#include <algorithm>
#include <utility>

#include "net/HostLookup.h"

namespace envoy {
namespace {

// "5 days" when the time is whole days, else "N seconds".
std::string Duration(uint32_t seconds) {
  constexpr uint32_t kDay = 24 * 3600;
  if (seconds % kDay == 0) {
    return std::to_string(seconds / kDay) + (seconds == kDay ? " day" : " days");
  }
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// A queued reply as the pipeline sends and records it (its texts are moved out of *queued).
ComposedReply ReplyOf(QueuedReply* queued) {
  ComposedReply reply;
  reply.has_reply = true;
  reply.recipient = std::move(queued->recipient);
  reply.sender = std::move(queued->sender);
  reply.message = std::move(queued->message);
  reply.summaryLine = std::move(queued->summary);
  reply.request = std::move(queued->request);
  reply.response = std::move(queued->response);
  return reply;
}

}  // namespace

DeliveryStage::DeliveryStage(DeliveryParts parts) : parts_(std::move(parts)) {}

void DeliveryStage::BeginRun() {
  failure_ = MailOutcome::kDelivered;
  held_.clear();
}

void DeliveryStage::EndRun() {
  parts_.pipeline->EndSending();
  BeginRun();
}

void DeliveryStage::Mark(SpooledMail* mail, char state) {
  std::string error;
  if (!parts_.spool->Mark(mail, state, &error)) {
    parts_.reports->Reportf(kSessionSpoolMarkFailed, parts_.mailbox.c_str(), error.c_str());
  }
}

uint32_t DeliveryStage::Backoff(uint64_t attempts) const {
  uint64_t wait = std::max<uint32_t>(parts_.retry.first_backoff, 1);
  for (uint64_t i = 1; i < attempts && wait < parts_.retry.max_backoff; ++i) wait *= 2;
  return static_cast<uint32_t>(
      std::min<uint64_t>(wait, std::max<uint32_t>(parts_.retry.max_backoff, 1)));
}

bool DeliveryStage::Queue(const ComposedReply& reply, MailOutcome outcome, int64_t now,
                          std::string* err) {
  QueuedReply queued;
  if (outcome != MailOutcome::kDelivered) {
    // Tried once already.
    queued.first_attempt = now;
    queued.attempts = 1;
    queued.next_attempt = now + Backoff(1);
    queued.outcome = outcome == MailOutcome::kConnectFailed ? 'c' : 't';
  }
  queued.recipient = reply.recipient;
  queued.sender = reply.sender;
  queued.summary = reply.summaryLine;
  queued.request = reply.request;
  queued.response = reply.response;
  queued.message = reply.message;
  return parts_.queue->Push(&queued, err);
}

bool DeliveryStage::Deliver(const ComposedReply& reply, SpooledMail* mail,
                            MailOutcome* not_queued) {
  if (!reply.has_reply) {
    parts_.pipeline->WriteRecord(reply, MailOutcome::kPermanent);
    if (mail) Mark(mail, MailSpool::kDone);
    return true;
  }
  const std::string key = OutboundQueue::RecipientKey(reply.recipient);
  // Queues the reply with the outcome of its attempt; when even that fails, the request is
  // kept (by the caller) and nothing is recorded.
  auto queue = [&](MailOutcome outcome) {
    std::string error;
    if (Queue(reply, outcome, parts_.clock->Now(), &error)) {
      if (mail) Mark(mail, MailSpool::kQueued);
      return true;
    }
    if (mail != nullptr || not_queued == nullptr) {
      parts_.reports->Reportf(kSessionReplyNotQueued, parts_.mailbox.c_str(),
                              reply.recipient.c_str(), error.c_str());
    } else {
      parts_.reports->Reportf(kSessionReplyNotQueuedSetAside, parts_.mailbox.c_str(),
                              reply.recipient.c_str(), error.c_str());
    }
    if (not_queued) {
      *not_queued = outcome == MailOutcome::kDelivered ? MailOutcome::kTemporary : outcome;
    }
    return false;
  };
  if (parts_.retry.give_up > 0) {
    // Behind a queued reply to its recipient, a new one waits its turn. After a failure of the
    // conversation in this run, or of the last reply to its recipient, it is not tried either:
    // it meets that failure, which counts as its first attempt.
    MailOutcome met = failure_;
    auto held = held_.find(key);
    if (held != held_.end() && held->second != MailOutcome::kDelivered) {
      met = held->second;
    }
    if (met != MailOutcome::kDelivered || parts_.queue->Holds(key)) return queue(met);
  }
  bool abandoned = false;
  // The answered mark goes in the moment the server has taken the reply, before its QUIT: a
  // restart must not send this reply again.
  bool marked = false;
  auto mark_answered = [this, mail, &marked] {
    if (mail) Mark(mail, MailSpool::kAnswered);
    marked = true;
  };
  const MailOutcome outcome = parts_.pipeline->Send(reply, &abandoned, mark_answered);
  if (outcome != MailOutcome::kDelivered && abandoned) return false;
  NoteDelivery(outcome);
  if (outcome == MailOutcome::kDelivered) {
    if (!marked) mark_answered();
  } else if (outcome != MailOutcome::kPermanent) {
    if (outcome == MailOutcome::kTemporary && parts_.pipeline->LastRefusalWasForMessage()) {
      held_[key] = outcome;
    } else {
      failure_ = outcome;
    }
    if (parts_.retry.give_up > 0) return queue(outcome);
  }
  parts_.pipeline->WriteRecord(reply, outcome);
  if (mail) Mark(mail, MailSpool::kDone);
  return true;
}

void DeliveryStage::SetAsideDamaged(uint64_t number, const QueuedReply& read,
                                    const std::string& why) {
  std::string aside;
  std::string error;
  if (!parts_.queue->SetAside(number, &aside, &error)) {
    // Recorded once it is moved aside, at a later start.
    parts_.reports->Reportf(kSessionQueueUnreadableKept, parts_.mailbox.c_str(), why.c_str(),
                            error.c_str());
    return;
  }
  parts_.reports->Reportf(kSessionQueueUnreadable, parts_.mailbox.c_str(), why.c_str(),
                          aside.c_str());
  parts_.pipeline->log().WriteRecord(read.summary + kSessionReplyDamagedSummary, read.request,
                                     read.response);
}

void DeliveryStage::RetryLater(uint64_t number, const QueuedReply& queued, MailOutcome outcome,
                               int64_t now, const ComposedReply* loaded) {
  std::string error;
  const int64_t first = queued.first_attempt ? queued.first_attempt : now;
  if (now - first >= static_cast<int64_t>(parts_.retry.give_up)) {
    ComposedReply reply;
    if (loaded == nullptr) {
      QueuedReply whole;
      if (!parts_.queue->Load(number, &whole, &error)) {
        SetAsideDamaged(number, whole, error);
        return;
      }
      reply = ReplyOf(&whole);
      loaded = &reply;
    }
    parts_.reports->Reportf(kSessionReplyGivenUp, parts_.mailbox.c_str(), queued.recipient.c_str(),
        Duration(parts_.retry.give_up).c_str());
    // The reply file goes first: a crash between the two loses the record, never repeats the
    // reply.
    if (!parts_.queue->Remove(number, &error)) {
      parts_.reports->Reportf(kSessionSpoolMarkFailed, parts_.mailbox.c_str(), error.c_str());
    }
    parts_.pipeline->WriteRecord(*loaded, outcome);
    return;
  }
  QueuedReply update;
  update.first_attempt = first;
  update.attempts = queued.attempts + 1;
  update.next_attempt = now + Backoff(update.attempts);
  update.outcome = outcome == MailOutcome::kConnectFailed ? 'c' : 't';
  if (!parts_.queue->Update(number, update, &error)) {
    parts_.reports->Reportf(kSessionSpoolMarkFailed, parts_.mailbox.c_str(), error.c_str());
  }
}

void DeliveryStage::NoteDelivery(MailOutcome outcome) {
  if (outcome == MailOutcome::kPermanent) return;
  const std::string server = ServerHostName(parts_.pipeline->SmtpServerName());
  if (outcome == MailOutcome::kDelivered) {
    if (delivery_failing_)
      parts_.reports->Reportf(kSessionDeliveryWorks, parts_.mailbox.c_str(), server.c_str());
    delivery_failing_ = false;
    last_failure_.clear();
    return;
  }
  last_failure_ = parts_.pipeline->LastSendFailure();
  if (last_failure_.empty()) {
    last_failure_ = outcome == MailOutcome::kConnectFailed ? "no connection" : "refused for now";
  }
  // A failure that gives up at once (no retries) is reported by its own record alone.
  if (delivery_failing_ || parts_.retry.give_up == 0) return;
  delivery_failing_ = true;
  parts_.reports->Reportf(kSessionDeliveryFailing, parts_.mailbox.c_str(), server.c_str(),
                          last_failure_.c_str());
}

void DeliveryStage::DrainQueue() {
  BeginRun();
  // Oldest first; a reply pushed meanwhile is not among them (none is: the sending thread
  // starts after this).
  for (uint64_t number : parts_.queue->Numbers()) {
    if (parts_.stop->load(std::memory_order_acquire)) return;
    const QueuedReply* entry = parts_.queue->Find(number);
    if (entry == nullptr) continue;
    const QueuedReply queued = *entry;  // the first line and the recipient only
    if (queued.damaged) {
      SetAsideDamaged(number, queued, queued.damage);
      continue;
    }
    const std::string key = OutboundQueue::RecipientKey(queued.recipient);
    const int64_t now = parts_.clock->Now();
    // A second of slack: the poll that is due then may tick a little early.
    const bool due = queued.next_attempt <= now + 1;
    auto held = held_.find(key);
    if (held != held_.end()) {
      // An older reply to the same recipient waits: so does this one. When that one failed
      // now, this one met the same refusal.
      if (held->second != MailOutcome::kDelivered && due) {
        RetryLater(number, queued, held->second, now, nullptr);
      }
      continue;
    }
    if (failure_ != MailOutcome::kDelivered) {
      // The conversation failed for an earlier reply of this run: every due reply met it.
      if (due) RetryLater(number, queued, failure_, now, nullptr);
      held_.emplace(key, due ? failure_ : MailOutcome::kDelivered);
      continue;
    }
    if (!due) {
      held_.emplace(key, MailOutcome::kDelivered);
      continue;
    }
    QueuedReply whole;
    std::string error;
    if (!parts_.queue->Load(number, &whole, &error)) {
      SetAsideDamaged(number, whole, error);
      continue;
    }
    const ComposedReply reply = ReplyOf(&whole);
    bool abandoned = false;
    // A delivered reply leaves the queue the moment the server has taken it, before its QUIT.
    bool removed = false;
    auto remove_delivered = [this, number, &removed] {
      std::string remove_error;
      if (!parts_.queue->Remove(number, &remove_error)) {
        parts_.reports->Reportf(kSessionSpoolMarkFailed, parts_.mailbox.c_str(),
                                remove_error.c_str());
      }
      removed = true;
    };
    const MailOutcome outcome = parts_.pipeline->Send(reply, &abandoned, remove_delivered);
    if (outcome != MailOutcome::kDelivered && abandoned) return;  // stays queued
    NoteDelivery(outcome);
    if (outcome == MailOutcome::kDelivered || outcome == MailOutcome::kPermanent) {
      // The reply file goes first: a crash between the two loses the record, never repeats
      // the reply.
      if (!removed && !parts_.queue->Remove(number, &error)) {
        parts_.reports->Reportf(kSessionSpoolMarkFailed, parts_.mailbox.c_str(), error.c_str());
      }
      parts_.pipeline->WriteRecord(reply, outcome);
      continue;
    }
    if (outcome == MailOutcome::kTemporary && parts_.pipeline->LastRefusalWasForMessage()) {
      held_.emplace(key, outcome);
    } else {
      // No conversation to be had: the rest of the queue waits for the next run.
      failure_ = outcome;
    }
    RetryLater(number, queued, outcome, now, &reply);
  }
}

}  // namespace envoy
