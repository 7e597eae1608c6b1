#include "session/SpoolIntake.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace envoy {

SpoolIntake::SpoolIntake(std::string mailbox, MailSpool* spool, UidLedger* ledger,
                         ReportLimiter* reports, std::function<bool(std::string*)> take_up_too)
    : mailbox_(std::move(mailbox)),
      spool_(spool),
      ledger_(ledger),
      reports_(reports),
      take_up_too_(std::move(take_up_too)) {}

void SpoolIntake::Begin(std::vector<SpooledMail>* pending) {
  if (!taken_up_) {
    TakeUp(pending);
  } else {
    RecreateMissing(pending);
  }
  polled_.clear();
  polled_keys_.clear();
  listed_.clear();
  has_listing_ = false;
  offered_ = 0;
  failures_ = 0;
  committed_ = false;
  commit_failed_ = false;
}

void SpoolIntake::Listed(const std::string& key) {
  has_listing_ = true;
  listed_.insert(key);
}

bool SpoolIntake::Known(const std::string& key) const {
  return !key.empty() && ledger_usable_ && ledger_->Contains(key);
}

void SpoolIntake::Failed(const std::string& error) {
  if (failures_++ == 0) error_ = error;
}

bool SpoolIntake::BeginMail(const std::string& key) {
  if (!taken_up_) {
    Failed("not set up");
    return false;
  }
  std::string error;
  if (!spool_->BeginMail(key, &error)) {
    Failed(error);
    return false;
  }
  return true;
}

bool SpoolIntake::Line(std::string_view line) {
  std::string error;
  if (spool_->AppendLine(line, &error)) return true;
  Failed(error);
  return false;
}

bool SpoolIntake::LinePiece(std::string_view piece) {
  std::string error;
  if (spool_->AppendLinePiece(piece, &error)) return true;
  Failed(error);
  return false;
}

bool SpoolIntake::EndMail(const std::string& key) {
  std::string error;
  SpooledMail mail;
  if (!spool_->EndMail(&mail, &error)) {
    Failed(error);
    return false;
  }
  polled_.push_back(mail);
  if (!key.empty()) polled_keys_.push_back(key);
  return true;
}

void SpoolIntake::TakenWithoutSpool(const std::string& key) {
  if (!key.empty()) polled_keys_.push_back(key);
}

bool SpoolIntake::Commit() {
  std::string error;
  // Also when nothing was ended: a journal whose first mail failed is removed, and the next
  // conversation may spool again.
  if (!spool_->Commit(&error)) {
    commit_failed_ = true;
    error_ = error;
    return false;
  }
  committed_ = true;
  // The server lists what it still holds (or holds nothing): keep only those ids. The ledger is
  // saved when the conversation is over (Finish); the keys are in the journal as well, so a
  // crash before that loses none of them.
  if ((has_listing_ || offered_ == 0) && ledger_usable_) {
    for (const std::string& key : polled_keys_) ledger_->Add(key);
    ledger_->KeepOnly(listed_);
  }
  return true;
}

void SpoolIntake::KeepPolledKeys() {
  if (!ledger_usable_) return;
  for (const std::string& key : polled_keys_) ledger_->Add(key);
}

void SpoolIntake::Forget(const std::vector<std::string>& keys) {
  if (!ledger_usable_) return;
  for (const std::string& key : keys) ledger_->Remove(key);
}

void SpoolIntake::Settle(const std::vector<std::string>& deleted) {
  if (!ledger_usable_) return;
  // The server has deleted these for good: an id it gives a message from now on names new mail.
  Forget(deleted);
  ledger_->SetSettled(spool_->LastPoll());
}

bool SpoolIntake::CommitFailureStarts() {
  if (!commit_failed_ || spool_short_) return false;
  spool_short_ = true;
  return true;
}

void SpoolIntake::Finish(std::vector<SpooledMail>* pending) {
  // A spool that cannot take mail (a full disk, most often) is reported when it starts and when
  // it ends, not at every conversation: meanwhile the mail waits on the server.
  if (failures_ > 0 && !spool_short_) {
    spool_short_ = true;
    reports_->Reportf(kSessionSpoolWriteFailed, failures_,
                      failures_ + static_cast<int>(polled_.size()), mailbox_.c_str(),
                      error_.c_str());
  } else if (failures_ == 0 && spool_short_ && !polled_.empty() && committed_) {
    spool_short_ = false;
    reports_->Reportf(kSessionSpoolUsableAgain, mailbox_.c_str());
  }
  // Written again, too, when something else was put in its place: the keys in memory are the
  // only ones left.
  if (ledger_usable_ && (ledger_->changed() || ledger_->Displaced())) SaveLedger();
  if (!committed_) {
    // The server never got QUIT (or EXPUNGE), so it keeps every mail of this conversation.
    spool_->Abandon();
  } else {
    pending->insert(pending->end(), polled_.begin(), polled_.end());
  }
  polled_.clear();
}

void SpoolIntake::LoadLedger() {
  std::string error;
  ledger_usable_ = ledger_->Load(&error);
  if (ledger_usable_) return;
  if (!ledger_->changed()) {
    reports_->Reportf(kSessionLedgerFailed, mailbox_.c_str(), error.c_str());
    return;
  }
  // Damaged, or not a file and moved aside: what reads back is kept, and the file is written
  // anew at once.
  if (!ledger_->moved_aside().empty()) {
    reports_->Reportf(kSessionLedgerMovedAside, mailbox_.c_str(), ledger_->path().c_str(),
        ledger_->moved_aside().c_str());
  } else {
    reports_->Reportf(kSessionLedgerRepaired, mailbox_.c_str(), error.c_str());
  }
  ledger_usable_ = true;
  SaveLedger();
}

void SpoolIntake::SaveLedger() {
  std::string error;
  const bool saved = ledger_->Save(&error);
  if (!ledger_->moved_aside().empty()) {
    reports_->Reportf(kSessionLedgerMovedAside, mailbox_.c_str(), ledger_->path().c_str(),
        ledger_->moved_aside().c_str());
  }
  if (saved) {
    ledger_failing_ = false;
  } else if (!ledger_failing_) {
    // Reported when saving starts to fail, not at every conversation while it does.
    ledger_failing_ = true;
    reports_->Reportf(kSessionLedgerFailed, mailbox_.c_str(), error.c_str());
  }
}

// What an earlier run left in the spool is processed first.
void SpoolIntake::TakeUp(std::vector<SpooledMail>* pending) {
  std::vector<SpooledMail> recovered;
  std::vector<std::string> keys;
  std::vector<std::string> discarded;
  std::vector<SpoolDamage> damage;
  std::string error;
  // The ledger first: it says which journals' ids it holds already.
  if (!spool_->file_system()->MakeDirectories(spool_->directory(), 0700, &error)) {
    reports_->Reportf(kSessionSpoolUnusable, mailbox_.c_str(), error.c_str());
    return;
  }
  LoadLedger();
  if (!spool_->Recover(&recovered, &keys, &discarded, &damage, &error,
                       ledger_usable_ ? ledger_->settled() : 0)) {
    reports_->Reportf(kSessionSpoolUnusable, mailbox_.c_str(), error.c_str());
    return;
  }
  for (const std::string& path : discarded) {
    reports_->Reportf(kSessionSpoolDiscarded, path.c_str(), mailbox_.c_str());
  }
  for (const SpoolDamage& found : damage) {
    if (!found.aside.empty()) {
      reports_->Reportf(kSessionSpoolUnreadable, mailbox_.c_str(), found.what.c_str(),
                        found.aside.c_str());
    } else {
      reports_->Reportf(kSessionSpoolUnreadableKept, mailbox_.c_str(), found.what.c_str(),
          found.error.empty() ? "nothing is left of it" : found.error.c_str());
    }
  }
  if (ledger_usable_) {
    bool added = false;
    for (const std::string& key : keys) added = ledger_->Add(key) || added;
    if (added) SaveLedger();
  }
  if (take_up_too_ && !take_up_too_(&error)) {
    reports_->Reportf(kSessionSpoolUnusable, mailbox_.c_str(), error.c_str());
    return;
  }
  pending->insert(pending->end(), recovered.begin(), recovered.end());
  taken_up_ = true;
}

// A directory removed under the running session is made again; what it held is gone with it.
void SpoolIntake::RecreateMissing(std::vector<SpooledMail>* pending) {
  struct stat st;
  if (stat(spool_->directory().c_str(), &st) == 0 || errno != ENOENT) return;
  pending->clear();
  taken_up_ = false;
  TakeUp(pending);
  if (taken_up_)
    reports_->Reportf(kSessionSpoolRecreated, spool_->directory().c_str(), mailbox_.c_str());
}

}  // namespace envoy
