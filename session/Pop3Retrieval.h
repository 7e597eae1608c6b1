// Pop3Retrieval: the POP3 road to the spool. One conversation (Retrieve) takes every waiting
// mail of the entry's mailbox into the spool through the SpoolIntake, with the POP3 client's
// hooks:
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
// Threads: one thread at a time (the session's task); the stop signal ends the conversation.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/GatewayConfig.h"
#include "config/ServiceMapEntry.h"
#include "net/Pop3Client.h"
#include "net/Sasl.h"
#include "net/StopSignal.h"
#include "session/ReportLimiter.h"
#include "session/RequestProcessing.h"
#include "session/SpoolIntake.h"

namespace envoy {

class Pop3Retrieval {
 public:
  // Not owned; they outlive the retrieval.
  Pop3Retrieval(const ServiceMapEntry& entry, SpoolIntake* intake, RequestProcessing* processing,
                ReportLimiter* reports, const StopSignal* stop_signal,
                const std::atomic<bool>* stop, MailboxSignIn sign_in = {});
  Pop3Retrieval(const Pop3Retrieval&) = delete;
  Pop3Retrieval& operator=(const Pop3Retrieval&) = delete;

  void SetSizeLimit(uint64_t bytes);
  // One conversation; what it committed goes to the end of *pending. Returns Connect's result.
  bool Retrieve(std::vector<SpooledMail>* pending);
  Pop3Failure LastFailure() const { return pop3_.LastFailure(); }
  bool EndedAtGreeting() const { return pop3_.EndedAtGreeting(); }
  const char* SignInRefusal() const { return pop3_.SignInRefusal(); }

 private:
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
  SpoolIntake* intake_;
  RequestProcessing* processing_;
  ReportLimiter* reports_;
  const std::atomic<bool>* stop_;
  uint64_t size_limit_ = kDefaultMaxRequestSize;
  Pop3Client pop3_;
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
