#include "session/ImapRetrieval.h"

#include <utility>

namespace envoy {

ImapRetrieval::ImapRetrieval(uint32_t timeout_ms, SpoolIntake* intake,
                             RequestProcessing* processing, const StopSignal* stop_signal,
                             const std::atomic<bool>* stop, std::function<bool()> after_cycle,
                             std::function<void(const std::string&)> report,
                             MailboxSignIn sign_in)
    : intake_(intake), processing_(processing), stop_(stop), imap_(timeout_ms) {
  imap_.SetStopSignal(stop_signal);
  imap_.SetSizeLimit(size_limit_);
  imap_.SetSignIn(std::move(sign_in));
  // The IDLE waits are the session's (its thread's or its host's), never the client's.
  imap_.SetParkInIdle(true);
  ImapHooks hooks;
  // Only a cycle that searched lists the folder; the ledger is pruned after that one alone.
  hooks.listing = [this](const std::vector<std::string>& keys) {
    intake_->ListingBegins();
    for (const std::string& key : keys) intake_->Listed(key);
  };
  // A message the ledger knows was spooled in an earlier cycle: the server offers it again.
  // One over the request size limit is answered from its header lines, as for POP3.
  hooks.message_announced = [this](const std::string& key, uint32_t uid, uint64_t size) {
    intake_->Offered();
    if (intake_->Known(key)) return ImapDisposition::kDeleteOnly;
    if (size > size_limit_) {
      oversized_sizes_[uid] = size;
      return ImapDisposition::kTooLarge;
    }
    if (!intake_->Ready()) {
      intake_->Failed("not set up");
      return ImapDisposition::kKeep;
    }
    return ImapDisposition::kRetrieve;
  };
  hooks.message_begins = [this](const std::string& key, uint32_t uid) {
    current_key_ = key;
    auto oversized = oversized_sizes_.find(uid);
    oversized_ = oversized != oversized_sizes_.end();
    if (oversized_) {
      oversized_size_ = oversized->second;
      oversized_head_.clear();
      return true;
    }
    return intake_->BeginMail(key);
  };
  hooks.message_line = [this](std::string_view line) {
    if (!oversized_) return intake_->Line(line);
    oversized_head_.emplace_back(line);
    return true;
  };
  hooks.message_retrieved = [this](uint32_t) {
    if (!oversized_) return intake_->EndMail(current_key_);
    MessageLines head;
    head.swap(oversized_head_);
    oversized_ = false;
    if (!processing_->AnswerOversized(&head, oversized_size_, size_limit_)) return false;
    intake_->TakenWithoutSpool(current_key_);
    return true;
  };
  // Nothing is expunged before the cycle's mail is durable in the spool; a stop withholds it.
  hooks.before_expunge = [this](const std::vector<std::string>&) {
    if (stop_->load() || !intake_->Commit()) return false;
    // A cycle that took its batch without searching listed nothing, so the commit left the
    // ledger as it was: the cycle's keys go in here, and nothing is pruned.
    if (!intake_->HasListing()) intake_->KeepPolledKeys();
    return true;
  };
  // The server has deleted these for good, and gives no UID twice under one UIDVALIDITY: their
  // keys leave the ledger, which so holds only mail the server may still offer.
  hooks.expunged = [this](const std::vector<std::string>& keys, bool done) {
    if (done) intake_->Forget(keys);
  };
  hooks.after_cycle = std::move(after_cycle);
  // A failed handshake is reported by the layer under the client: through the same hook.
  imap_.SetReportSink(report);
  hooks.report = std::move(report);
  imap_.SetHooks(std::move(hooks));
}

void ImapRetrieval::SetSizeLimit(uint64_t bytes) {
  size_limit_ = bytes;
  imap_.SetSizeLimit(bytes);
}

void ImapRetrieval::PrepareCycle(std::vector<SpooledMail>* pending) {
  intake_->Begin(pending);
  oversized_sizes_.clear();
}

}  // namespace envoy
