#include "session/RequestProcessing.h"

#include <utility>

#include "platform/Metrics.h"

namespace envoy {

RequestProcessing::RequestProcessing(ProcessingParts parts) : parts_(std::move(parts)) {}

bool RequestProcessing::AnswerOversized(MessageLines* head, uint64_t size, uint64_t limit) {
  ComposedReply reply;
  parts_.pipeline->ComposeOversized(head, size, limit, &reply);
  if (reply.report != nullptr) parts_.reports->Reportf(reply.report, parts_.mailbox.c_str());
  if (parts_.logging) parts_.pipeline->log().Open();
  const bool delivered = parts_.delivery->Deliver(reply, nullptr);
  // Mid-retrieval: no conversation is kept open while the mail server's one goes on.
  parts_.pipeline->EndSending();
  if (parts_.logging) parts_.pipeline->log().Close();
  // Answered, queued or not answerable: delete it. Cut short by a stop: the server keeps it.
  return delivered;
}

bool RequestProcessing::ProcessPending(SpooledMail* mail) {
  std::string error;
  MessageLines message;
  if (mail->state == MailSpool::kInHandAgain) {
    // Processing it was under way at two crashes: it is not processed a third time.
    const bool read = parts_.spool->Read(*mail, &message, &error);
    std::string aside;
    if (!parts_.spool->SetAside(mail, &aside, &error)) {
      // Still in the journal, in hand again: set aside at a later poll, never dropped.
      parts_.reports->Reportf(kSessionSetAsideFailed, parts_.mailbox.c_str(), error.c_str());
      kept_for_later_.push_back(*mail);
      return true;
    }
    parts_.reports->Reportf(kSessionSetAside, parts_.mailbox.c_str(), aside.c_str());
    parts_.pipeline->metrics()->CountRequest(RequestOutcome::kSetAside);
    if (!read) return true;
    Outgoing out;
    parts_.pipeline->ComposeRefusal(&message, kSummarySetAside, kErrorSetAside, &out.reply);
    Hand(std::move(out));
    return true;
  }
  const char before = mail->state;
  parts_.delivery->Mark(
      mail, before == MailSpool::kInHand ? MailSpool::kInHandAgain : MailSpool::kInHand);
  if (!parts_.spool->Read(*mail, &message, &error)) {
    if (!error.starts_with(kSpoolNotAsWritten)) {
      // The disk failed, not the record: it is read again at the next poll.
      parts_.delivery->Mark(mail, before);
      parts_.reports->Reportf(kSessionSpoolReadFailed, parts_.mailbox.c_str(), error.c_str());
      kept_for_later_.push_back(*mail);
      return true;
    }
    std::string aside;
    std::string aside_error;
    if (parts_.spool->SetAside(mail, &aside, &aside_error)) {
      parts_.reports->Reportf(kSessionSpoolUnreadable, parts_.mailbox.c_str(), error.c_str(),
                              aside.c_str());
    } else {
      parts_.reports->Reportf(kSessionSpoolUnreadableKept, parts_.mailbox.c_str(), error.c_str(),
                              aside_error.c_str());
      parts_.delivery->Mark(mail, MailSpool::kDone);
    }
    return true;
  }
  Outgoing out;
  // A request whose sender check was deferred before is refused once it has waited long enough.
  const auto key = std::make_pair(mail->poll, mail->offset);
  const int64_t now = (parts_.clock != nullptr ? parts_.clock : &SystemClock())->Now();
  const auto deferred = deferred_since_.find(key);
  const bool give_up = parts_.defer_give_up == 0 ||
                       (deferred != deferred_since_.end() &&
                        now - deferred->second >= static_cast<int64_t>(parts_.defer_give_up));
  parts_.pipeline->SetGiveUpDeferral(give_up);
  parts_.pipeline->Compose(&message, &out.reply);
  parts_.pipeline->SetGiveUpDeferral(false);
  if (out.reply.deferred) {
    deferred_since_.try_emplace(key, now);
    parts_.delivery->Mark(mail, before);
    kept_for_later_.push_back(*mail);
    return true;
  }
  if (deferred != deferred_since_.end()) deferred_since_.erase(deferred);
  message.clear();
  if (out.reply.abandoned) {
    // A stop is no crash: the request waits for the next start as it was.
    parts_.delivery->Mark(mail, before);
    return false;
  }
  out.mail = *mail;
  out.has_mail = true;
  out.before = before;
  Hand(std::move(out));
  return true;
}

void RequestProcessing::Hand(Outgoing out) {
  if (out.reply.report != nullptr)
    parts_.reports->Reportf(out.reply.report, parts_.mailbox.c_str());
  // After a reply cut short by a stop, the rest is not sent either: each waits for the next
  // start as it was.
  MailOutcome not_queued = MailOutcome::kDelivered;
  if (!abandoned_ &&
      !parts_.delivery->Deliver(out.reply, out.has_mail ? &out.mail : nullptr, &not_queued)) {
    if (not_queued == MailOutcome::kDelivered) {
      abandoned_ = true;
    } else if (out.has_mail) {
      // Unanswered, as before this run took it in hand (no crash to count): the next poll
      // processes it again.
      parts_.delivery->Mark(&out.mail, out.before);
      not_queued_.push_back(out.mail);
    } else {
      // The reply to a request set aside: nothing else will record it.
      parts_.pipeline->WriteRecord(out.reply, not_queued);
    }
  }
  if (abandoned_ && out.has_mail) parts_.delivery->Mark(&out.mail, out.before);
}

void RequestProcessing::Run(std::vector<SpooledMail>* pending) {
  if (parts_.logging) parts_.pipeline->log().Open();
  if (parts_.control != nullptr) {
    parts_.control->Apply(
        {parts_.spool, parts_.queue, pending, &parts_.pipeline->log(), parts_.clock->Now()});
  }
  parts_.delivery->DrainQueue();
  if (parts_.control != nullptr) {
    parts_.control->FinishFlushes(*parts_.queue, parts_.delivery->LastFailure());
  }
  // Each reply goes out as soon as it is composed, in retrieval order, on this thread.
  abandoned_ = false;
  size_t done = 0;
  while (done < pending->size() && !StopRequested()) {
    if (!ProcessPending(&(*pending)[done])) break;
    ++done;
  }
  abandoned_ = false;
  // What is left stays in the spool: for the next poll of this run, or for the next start.
  pending->erase(pending->begin(), pending->begin() + static_cast<ptrdiff_t>(done));
  // Those whose reply could not be queued come first, as they were retrieved first.
  pending->insert(pending->begin(), not_queued_.begin(), not_queued_.end());
  not_queued_.clear();
  pending->insert(pending->begin(), kept_for_later_.begin(), kept_for_later_.end());
  kept_for_later_.clear();
  parts_.delivery->EndRun();
  std::string error;
  if (!parts_.spool->SyncMarks(&error)) {
    parts_.reports->Reportf(kSessionSpoolMarkFailed, parts_.mailbox.c_str(), error.c_str());
  }
  if (parts_.logging) parts_.pipeline->log().Close();
}

}  // namespace envoy
