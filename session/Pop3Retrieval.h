// Pop3Retrieval: the POP3 road to the spool (Retrieval.h). Each step (Run) is one poll: one
// conversation (Retrieve) under the mailbox server's slot, then the processing of what it
// committed, and the step asks for nothing more (the next tick polls again).
//
// The conversation takes every waiting mail of the entry's mailbox into the spool through the
// SpoolIntake, with the POP3 client's hooks:
// - the UIDL listing gives the ledger keys; an id the listing gives more than one message, or
//   one longer than MailSpool::kLongestKey, names none of them: that message is taken as on a
//   server without ids (reported once per conversation, kSessionIdsNotUsable);
// - a message the ledger knows (answered before, its deletion refused or never committed) is
//   deleted without being retrieved (kSessionDeletedUnprocessed);
// - a message over the size limit is answered from its header lines (TOP n 0) at once by the
//   processing step, then deleted;
// - each mail is spooled as it arrives, before its DELE; the journal is committed just before
//   QUIT (a stop, or a commit that fails, withholds QUIT: the server keeps every mail); when
//   QUIT is answered, the ids whose DELE the server took leave the ledger;
// - a refused DELE is reported once for each message while the server goes on refusing it.
//
// A failed connection (no connection, or a greeting or login the server refused) is reported
// with kSessionPopFailed, and right after it with its reason (kSessionPopFailedBecause:
// PopFailureText). LastFailureWasServerLimit tells the host that the server refused for its own
// limits (a -ERR [IN-USE] or [SYS/TEMP] answer, a reset or close at the greeting), or would not
// let the sign-in end (Pop3Failure::kEndlessSignIn): either way a temporary failure of the
// server, which the host holds back. The mailbox server's slot is given back as soon as the
// conversation has ended, before the processing: the SOAP calls and SMTP sends hold their own
// servers' slots. An OAuth mailbox's token is had before the slot is held: when none is kept,
// the slot is given back while it is fetched (PrefetchedTokenSource.h).
//
// Threads: one thread at a time (the session's step); the stop signal ends the conversation.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/GatewayConfig.h"
#include "config/ServiceMapEntry.h"
#include "net/Pop3Client.h"
#include "net/Sasl.h"
#include "net/StopSignal.h"
#include "session/PrefetchedTokenSource.h"
#include "session/ReportLimiter.h"
#include "session/RequestProcessing.h"
#include "session/Retrieval.h"
#include "session/SessionStages.h"
#include "session/SpoolIntake.h"

namespace envoy {

// The reason kSessionPopFailedBecause names: "connection refused", "connection reset",
// "time-out", "greeting rejected", "server's limit", "name lookup failed" or "network error";
// nullptr for a TLS failure and an endless sign-in (each reported with its own reason by the
// client) and for none.
const char* PopFailureText(Pop3Failure failure);

class Pop3Retrieval : public Retrieval {
 public:
  // Not owned; they outlive the retrieval. `session`: the one it serves, as the host knows it;
  // `phase`: the session's, set as the step goes on.
  Pop3Retrieval(const ServiceMapEntry& entry, PolledSession* session, SessionStages* stages,
                std::atomic<StepPhase>* phase, MailboxSignIn sign_in = {});
  Pop3Retrieval(const Pop3Retrieval&) = delete;
  Pop3Retrieval& operator=(const Pop3Retrieval&) = delete;

  // One poll: the conversation, then the processing. Returns SessionWait::Nothing().
  SessionWait Run(SessionHost* host, bool answer_spooled) override;
  // Another poll: the orders are applied as its processing begins.
  void RunOrders(SessionHost* host) override { Run(host, false); }
  std::string ServerKey() const override;
  bool SelfScheduled() const override { return false; }
  bool LastFailureWasServerLimit() const override { return server_limit_; }
  void SetSizeLimit(uint64_t bytes) override;

 private:
  // The conversation and its reports. true: the pending mails are to be processed.
  bool RetrieveAndReport();
  // One conversation; what it committed goes to the end of *pending. Returns Connect's result.
  bool Retrieve(std::vector<SpooledMail>* pending);
  void Prepare();
  Pop3Disposition Announce(const std::string& uid, uint64_t size);
  bool ReportRefusedDele();
  // Adds the bytes of a line (or of a piece of one, without its end) to the digest.
  void AddToDigest(std::string_view bytes, bool line_ends = true);
  // Keeps a line (or a piece of one) of an oversized message's head, each line up to
  // kMaxReplyLineBytes: the answer names the message by its header, and a longer line is
  // someone's attempt at memory.
  void KeepHeadPiece(std::string_view bytes, bool line_ends);
  bool Retrieved();
  const std::string host_;
  const std::string port_;
  const std::string mailbox_;
  const std::string password_;  // in the clear, in memory only
  PolledSession* const session_;
  SessionStages* const stages_;
  std::atomic<StepPhase>* const phase_;
  SpoolIntake* intake_;
  RequestProcessing* processing_;
  ReportLimiter* reports_;
  const std::atomic<bool>* stop_;
  uint64_t size_limit_ = kDefaultMaxRequestSize;
  Pop3Client pop3_;
  // An OAuth mailbox's token, had before the slot (null: a password login).
  std::shared_ptr<PrefetchedTokenSource> tokens_;
  bool server_limit_ = false;  // the last conversation met the server's limits
  // This conversation's:
  std::map<int32_t, std::string> listed_numbers_;  // the listing's ids by message number
  std::set<std::string> listed_ids_;
  std::set<std::string> shared_ids_;       // ids the listing gives more than one message
  std::vector<std::string> deleted_keys_;  // ledger keys whose DELE the server took
  int shared_id_messages_ = 0;             // messages whose id is not usable, since others
  int long_id_messages_ = 0;               // share it, or it is too long
  std::string current_key_;                // of the mail being taken
  // Without UIDL, a mail is told from the others by a digest of its lines (FNV-1a, 64 bits);
  // only the report of a refused DELE uses it.
  uint64_t current_digest_ = 0;
  std::set<std::string> dele_refused_before_;  // mails whose DELE the last poll saw refused
  std::set<std::string> dele_refused_now_;     // ... and this poll
  bool oversized_ = false;  // the mail being fetched is over the size limit, with this size:
  uint64_t oversized_size_ = 0;
  MessageLines oversized_head_;  // its header lines
  bool head_line_open_ = false;  // the last of them has pieces still to come
};

}  // namespace envoy
