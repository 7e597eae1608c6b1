// SpoolIntake: the one interface through which a retrieval (POP3 or IMAP) fills a mailbox's
// spool, and the bookkeeping of the spool and the message ledger around each conversation.
//
// A conversation goes: Begin (the first takes up the spool: the ledger is loaded, repaired or
// reported, what an earlier run left is recovered and handed over as pending, damage is reported;
// a spool directory removed since is made again, reported); then for each message the server
// offers, Known (the ledger holds its key: it was answered before, and the server offers it
// again), BeginMail, Line per line, EndMail (the mail is handed to the system before its
// deletion may be asked for) or Failed; Commit before the deletions are committed on the server
// (QUIT, EXPUNGE): one sync of the journal, and, when the server listed the whole mailbox, the
// ledger keeps the ids of this conversation's mails and of the mails the server still lists;
// Forget for ids whose deletion the server has committed (a reused id is new mail then); and
// Finish, which reports, saves the ledger, and hands what was committed over as pending, or drops
// this conversation's journal when it was never committed (the server kept every mail).
//
// A spool that cannot take mail (a full disk) is reported when it starts (kSessionSpoolWriteFailed,
// or the retrieval's commit text) and when it ends (kSessionSpoolUsableAgain); meanwhile the mail
// waits on the server. A ledger that cannot be saved is reported when saving starts to fail.
//
// The file system is the spool's and the ledger's (tests give them the fake one).
// Threads: one thread at a time (the session's task).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/ReportText.h"
#include "session/MailSpool.h"
#include "session/ReportLimiter.h"
#include "session/SessionReports.h"
#include "session/UidLedger.h"

namespace envoy {

class SpoolIntake {
 public:
  // Not owned; they outlive the intake. `take_up_too` (may be empty) takes up what else the
  // session keeps beside the spool (the outbound queue), after the spool: false (with why) and
  // the spool is not usable, reported.
  SpoolIntake(std::string mailbox, MailSpool* spool, UidLedger* ledger, ReportLimiter* reports,
              std::function<bool(std::string* error)> take_up_too = {});

  // A conversation begins. What an earlier run left (at the first) goes to the end of *pending.
  void Begin(std::vector<SpooledMail>* pending);
  // The spool is taken up and can take mail.
  bool Ready() const { return taken_up_; }

  // The server lists the whole mailbox in this conversation: `key` is one of its ids.
  void Listed(const std::string& key);
  void ListingBegins() { has_listing_ = true; }
  bool HasListing() const { return has_listing_; }
  // A message is offered (counted: a conversation that offered none lists an empty mailbox).
  void Offered() { ++offered_; }
  // The ledger holds `key`: the mail was taken before and the server offers it again.
  bool Known(const std::string& key) const;

  // The spool steps of one message (key "": without an id).
  bool BeginMail(const std::string& key);
  bool Line(std::string_view line);
  // The start of a long line, a piece at a time; Line ends it.
  bool LinePiece(std::string_view piece);
  bool EndMail(const std::string& key);
  // A message of this conversation that is answered without being spooled (an oversized one):
  // its key goes to the ledger with the others.
  void TakenWithoutSpool(const std::string& key);
  // A message could not be spooled, for `error`; it stays on the server.
  void Failed(const std::string& error);

  // The deletions are about to be committed on the server. false: the journal could not be
  // synced (CommitFailed); nothing may be committed.
  bool Commit();
  // The mails without a listing (IMAP taking the next batch): their keys go to the ledger.
  void KeepPolledKeys();
  // The server has deleted these for good: their ids leave the ledger.
  void Forget(const std::vector<std::string>& keys);
  // The server committed this conversation's deletions (`deleted`, POP3's QUIT): their ids
  // leave the ledger, which records this poll as settled.
  void Settle(const std::vector<std::string>& deleted);
  // The conversation is over: reports, the ledger saved, the committed mails to *pending.
  void Finish(std::vector<SpooledMail>* pending);

  // This conversation's commit failed; CommitFailureStarts is true once, when the spool starts
  // to fail (the caller reports it with its own text).
  bool CommitFailed() const { return commit_failed_; }
  bool CommitFailureStarts();
  const std::string& Error() const { return error_; }

 private:
  void TakeUp(std::vector<SpooledMail>* pending);
  void RecreateMissing(std::vector<SpooledMail>* pending);
  void LoadLedger();
  void SaveLedger();
  const std::string mailbox_;
  MailSpool* spool_;
  UidLedger* ledger_;
  ReportLimiter* reports_;
  std::function<bool(std::string*)> take_up_too_;
  bool taken_up_ = false;
  bool ledger_usable_ = false;
  bool ledger_failing_ = false;  // the last save of the ledger failed (reported)
  bool spool_short_ = false;     // the spool could not take mail, and has not taken any since
  // This conversation's:
  std::vector<SpooledMail> polled_;       // spooled mails, in retrieval order
  std::vector<std::string> polled_keys_;  // their ledger keys
  std::set<std::string> listed_;          // what the server listed
  bool has_listing_ = false;
  int offered_ = 0;
  int failures_ = 0;   // mails that could not be spooled
  std::string error_;  // why the first of them could not, or why the commit failed
  bool committed_ = false;
  bool commit_failed_ = false;
};

}  // namespace envoy
