// RequestProcessing: the step between the spool and delivery: takes the spooled requests of a
// mailbox through the request pipeline, in retrieval order, and hands each composed reply to
// the DeliveryStage at once (on the same thread: no reply thread).
//
// A run (Run) opens the transaction log (when the entry logs), applies the administrator's
// waiting orders (SessionControl::Apply), sends what the outbound queue holds that is due (DeliveryStage::DrainQueue), then for each pending request, until the stop:
// - a request found in hand at a start a second time (it was being processed at two crashes) is
//   set aside unprocessed (kSessionSetAside), and its sender gets the error reply;
// - else it is marked in hand (in hand again when it was in hand at the crash), read, composed
//   and delivered. A record that does not read back as written is moved aside and reported; a
//   read that fails on the disk keeps the request spooled for a later run (reported).
// - A reply that cannot be queued leaves its request unanswered, as before the run took it in
//   hand, for a later run. A stop during the composing (Abandon) leaves the request as it was.
// - A request whose sender check cannot decide for now (the DNS of a DKIM key) is kept for a
//   later run, until defer_give_up seconds have passed since its first try; then it is refused.
// What is left stays pending, first those kept for later, in retrieval order; the marks are
// synced once at the end (SyncMarks), and the log is closed.
//
// AnswerOversized: the header lines of a request over the size limit are answered with the
// too-large error reply at once, during the retrieval.
//
// Threads: one thread at a time (the session's task).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "session/DeliveryStage.h"
#include "session/MailSpool.h"
#include "session/ReportLimiter.h"
#include "session/SessionControl.h"
#include "session/RequestPipeline.h"
#include "session/SessionReports.h"

namespace envoy {

struct ProcessingParts {
  std::string mailbox;
  bool logging = false;  // the entry keeps a transaction log
  RequestPipeline* pipeline = nullptr;
  MailSpool* spool = nullptr;
  DeliveryStage* delivery = nullptr;
  ReportLimiter* reports = nullptr;
  SessionControl* control = nullptr;  // the administrator's orders; nullptr: none
  OutboundQueue* queue = nullptr;     // for the orders
  const Clock* clock = nullptr;       // for the orders
  const std::atomic<bool>* stop = nullptr;  // the session's stop request
  // Seconds a request whose sender check cannot decide for now (DNS) is kept and tried again
  // at later runs, from its first try in this process; then it is refused (ReplyGiveUpSeconds).
  uint32_t defer_give_up = 5 * 24 * 3600;
};

class RequestProcessing {
 public:
  explicit RequestProcessing(ProcessingParts parts);

  // Processes `pending` (in retrieval order) and leaves in it what waits for a later run.
  void Run(std::vector<SpooledMail>* pending);
  // Answers the oversized request whose header lines are `head`. true: it may be deleted
  // (answered, queued or not answerable); false: cut short by a stop, the server keeps it.
  bool AnswerOversized(MessageLines* head, uint64_t size, uint64_t limit);

 private:
  // A composed reply on its way to delivery.
  struct Outgoing {
    ComposedReply reply;
    SpooledMail mail;  // its request, when it has one in the spool
    bool has_mail = false;
    char before = 0;  // the request's state before this run took it in hand
  };
  // false: the request was abandoned (stop); it stays spooled.
  bool ProcessPending(SpooledMail* mail);
  // Delivers `out`, or keeps its request for later when its reply could not be queued; after a
  // reply cut short by a stop, only takes back its in-hand mark.
  void Hand(Outgoing out);
  bool StopRequested() const { return parts_.stop->load(); }
  ProcessingParts parts_;
  bool abandoned_ = false;  // a reply of this run was cut short by a stop
  // Requests whose reply could not be queued, and those that could not be read or set aside
  // (the disk failed): spooled again, for the next run.
  std::vector<SpooledMail> not_queued_;
  std::vector<SpooledMail> kept_for_later_;
  // Requests whose sender check was deferred: (journal, offset) to the time of the first try.
  std::map<std::pair<uint64_t, uint64_t>, int64_t> deferred_since_;
};

}  // namespace envoy
