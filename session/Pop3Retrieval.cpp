#include "session/Pop3Retrieval.h"

#include <algorithm>
#include <utility>

namespace envoy {

Pop3Retrieval::Pop3Retrieval(const ServiceMapEntry& entry, SpoolIntake* intake,
                             RequestProcessing* processing, ReportLimiter* reports,
                             const StopSignal* stop_signal, const std::atomic<bool>* stop,
                             MailboxSignIn sign_in)
    : host_(entry.PopServerHost),
      port_(entry.PopServerPort),
      mailbox_(entry.MailboxName),
      password_(entry.ClearPassword),
      intake_(intake),
      processing_(processing),
      reports_(reports),
      stop_(stop) {
  pop3_.SetStopSignal(stop_signal);
  // The client's reports too are the session's: a text repeated at every poll is written once a
  // window.
  pop3_.SetReportSink([reports](const std::string& text) { reports->Report(text); });
  pop3_.SetSizeLimit(size_limit_);
  pop3_.SetSignIn(std::move(sign_in));
  Pop3Hooks hooks;
  hooks.listing = [this](const std::vector<std::pair<int32_t, std::string>>& ids) {
    intake_->ListingBegins();
    for (const auto& [number, uid] : ids) {
      if (!listed_ids_.insert(uid).second) shared_ids_.insert(uid);
      intake_->Listed(uid);
      listed_numbers_[number] = uid;
    }
  };
  hooks.message_announced = [this](int32_t, const std::string& uid, uint64_t size) {
    return Announce(uid, size);
  };
  hooks.message_line = [this](std::string_view line) {
    if (!intake_->HasListing()) AddToDigest(line);
    if (!oversized_) return intake_->Line(line);
    KeepHeadPiece(line, /*line_ends=*/true);
    return true;
  };
  hooks.message_line_piece = [this](std::string_view piece) {
    if (!intake_->HasListing()) AddToDigest(piece, /*line_ends=*/false);
    if (!oversized_) return intake_->LinePiece(piece);
    KeepHeadPiece(piece, /*line_ends=*/false);
    return true;
  };
  hooks.message_retrieved = [this](int32_t) { return Retrieved(); };
  hooks.report_refused_dele = [this](int32_t) { return ReportRefusedDele(); };
  hooks.message_deleted = [this](int32_t number, bool deleted) {
    auto listed = listed_numbers_.find(number);
    if (deleted && listed != listed_numbers_.end()) deleted_keys_.push_back(listed->second);
  };
  hooks.quit_accepted = [this] { intake_->Settle(deleted_keys_); };
  // A stop before QUIT withholds it: the server keeps every mail, the spool drops its copies.
  hooks.before_quit = [this] { return !stop_->load() && intake_->Commit(); };
  pop3_.SetHooks(std::move(hooks));
}

void Pop3Retrieval::SetSizeLimit(uint64_t bytes) {
  size_limit_ = bytes;
  pop3_.SetSizeLimit(bytes);
}

bool Pop3Retrieval::Retrieve(std::vector<SpooledMail>* pending) {
  intake_->Begin(pending);
  Prepare();
  const bool connected = pop3_.Connect(host_, port_, mailbox_, password_);
  if (shared_id_messages_ > 0) {
    reports_->Reportf(kSessionIdsNotUsable, shared_id_messages_, mailbox_.c_str(), "other messages share");
  }
  if (long_id_messages_ > 0) {
    const std::string why = "are longer than " + std::to_string(MailSpool::kLongestKey) + " bytes";
    reports_->Reportf(kSessionIdsNotUsable, long_id_messages_, mailbox_.c_str(), why.c_str());
  }
  intake_->Finish(pending);
  return connected;
}

void Pop3Retrieval::Prepare() {
  dele_refused_before_.swap(dele_refused_now_);
  dele_refused_now_.clear();
  listed_numbers_.clear();
  listed_ids_.clear();
  shared_ids_.clear();
  deleted_keys_.clear();
  shared_id_messages_ = 0;
  long_id_messages_ = 0;
}

Pop3Disposition Pop3Retrieval::Announce(const std::string& uid, uint64_t size) {
  intake_->Offered();
  oversized_ = false;
  current_key_ = intake_->HasListing() ? uid : std::string();
  current_digest_ = 14695981039346656037u;  // the FNV-1a offset basis
  // An id that the listing gives other messages too, or that is too long to keep, names no one
  // message: the message is taken as if the server had no ids, so that it can never be
  // mistaken for one answered before. The cost is a second answer should its DELE not commit.
  if (!current_key_.empty() && shared_ids_.count(current_key_) != 0) {
    ++shared_id_messages_;
    current_key_.clear();
  } else if (current_key_.size() > MailSpool::kLongestKey) {
    ++long_id_messages_;
    current_key_.clear();
  }
  // Spooled (and maybe answered) in an earlier poll, and its deletion was refused or never
  // committed: the server offers the very same message again.
  if (intake_->Known(current_key_)) {
    reports_->Reportf(kSessionDeletedUnprocessed, current_key_.c_str(), mailbox_.c_str());
    return Pop3Disposition::kDeleteOnly;
  }
  if (size > size_limit_) {
    oversized_ = true;
    oversized_size_ = size;
    oversized_head_.clear();
    head_line_open_ = false;
    return Pop3Disposition::kTooLarge;
  }
  return intake_->BeginMail(current_key_) ? Pop3Disposition::kRetrieve : Pop3Disposition::kKeep;
}

bool Pop3Retrieval::Retrieved() {
  if (!oversized_) return intake_->EndMail(current_key_);
  MessageLines head;
  head.swap(oversized_head_);
  oversized_ = false;
  if (!processing_->AnswerOversized(&head, oversized_size_, size_limit_)) return false;
  intake_->TakenWithoutSpool(current_key_);
  return true;
}

void Pop3Retrieval::AddToDigest(std::string_view bytes, bool line_ends) {
  uint64_t digest = current_digest_;
  for (char c : bytes) digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211u;
  current_digest_ = line_ends ? (digest ^ '\n') * 1099511628211u : digest;
}

void Pop3Retrieval::KeepHeadPiece(std::string_view bytes, bool line_ends) {
  if (!head_line_open_) oversized_head_.emplace_back();
  std::string& line = oversized_head_.back();
  line.append(bytes.substr(0, kMaxReplyLineBytes - std::min(line.size(), kMaxReplyLineBytes)));
  head_line_open_ = !line_ends;
}

bool Pop3Retrieval::ReportRefusedDele() {
  const std::string key =
      !current_key_.empty() ? current_key_ : "#" + std::to_string(current_digest_);
  dele_refused_now_.insert(key);
  return dele_refused_before_.count(key) == 0;
}

}  // namespace envoy
