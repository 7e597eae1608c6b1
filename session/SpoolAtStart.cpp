#include "session/SpoolAtStart.h"

#include "platform/Metrics.h"
#include "session/SessionControl.h"

namespace envoy {

bool ReadSpoolAtStart(const std::string& directory, int64_t now, FileSystem* fs,
                      MailboxMetrics* metrics, SpoolAtStart* found, std::string* err) {
  SpoolListing listing;
  // A file that cannot be read is left out, not the rest: what could be read is counted.
  const bool whole = ListSpool(directory, fs, &listing, err);
  SpoolAtStart counts;
  counts.requests = listing.spooled + listing.in_hand;
  counts.set_aside = listing.set_aside.size();
  counts.replies = listing.replies.size();
  int64_t oldest = 0;
  for (const ListedReply& reply : listing.replies) {
    if (reply.first_attempt > 0 && (oldest == 0 || reply.first_attempt < oldest)) {
      oldest = reply.first_attempt;
    }
    // A damaged reply is the session's to set aside; it is work all the same.
    if (reply.damaged || reply.next_attempt <= now) ++counts.replies_due;
  }
  if (metrics != nullptr) {
    metrics->SetQueuedReplies(counts.replies, oldest);
    metrics->SetSpooledRequests(counts.requests);
    metrics->SetSetAsideRequests(counts.set_aside);
  }
  *found = counts;
  return whole;
}

}  // namespace envoy
