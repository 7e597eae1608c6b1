// AnswerRequest: one request through a RequestPipeline by the calls that a session's stages
// make (RequestProcessing, DeliveryStage), for the tests of the pipeline alone: Compose (or
// ComposeOversized), then, for a reply, one Send, then the transaction record with the outcome
// (WriteRecord). There is no outbound queue: a reply the SMTP server did not take is recorded
// with that outcome at once, as a session records a reply it gives up. A request the stop
// signal cut short gets no record.
#pragma once

#include <cstdint>
#include <string>

#include "mime/MessageLines.h"
#include "session/RequestPipeline.h"

namespace envoy::testing {

// Sends and records `reply`. true when the SMTP server took a reply; *summary (may be null)
// gets the record's summary line, unless the request was abandoned.
inline bool AnswerComposed(RequestPipeline* pipeline, const ComposedReply& reply,
                           std::string* summary) {
  if (reply.abandoned) return false;
  MailOutcome outcome = MailOutcome::kPermanent;
  if (reply.has_reply) {
    bool abandoned = false;
    outcome = pipeline->Send(reply, &abandoned);
    // Cut short by a stop, the reply may or may not have gone out: a session answers it again
    // after the next start.
    if (abandoned) return false;
  }
  pipeline->WriteRecord(reply, outcome);
  if (summary != nullptr) *summary = RequestPipeline::FinalSummary(reply, outcome);
  return reply.has_reply && outcome == MailOutcome::kDelivered;
}

// One retrieved mail (its header lines are unfolded in place).
inline bool AnswerRequest(RequestPipeline* pipeline, MessageLines* lines, std::string* summary) {
  ComposedReply reply;
  pipeline->Compose(lines, &reply);
  return AnswerComposed(pipeline, reply, summary);
}

// A request larger than `limit` bytes, of which only the header lines were fetched.
inline bool AnswerOversized(RequestPipeline* pipeline, MessageLines* header_lines, uint64_t size,
                            uint64_t limit, std::string* summary) {
  ComposedReply reply;
  pipeline->ComposeOversized(header_lines, size, limit, &reply);
  return AnswerComposed(pipeline, reply, summary);
}

}  // namespace envoy::testing
