// ImapRetrieval: the IMAP road to the spool. The IMAP client's hooks take each message of a
// cycle into the spool through the SpoolIntake as it is fetched (ledger keys
// "UIDVALIDITY:UID"); a message the ledger knows is expunged without being fetched again; one
// over the size limit is answered from its header lines at once by the processing step; nothing
// is expunged before the cycle's mail is committed durably (a stop withholds it); the keys the
// server expunged leave the ledger (it gives no UID twice under one UIDVALIDITY). Only a cycle
// that searched lists the folder, and the ledger is pruned after that one alone.
//
// The conversation itself (Connect, the IDLE left to the session, ResumeIdle) is the session's
// to run, on client(); between cycles the client calls the session's after_cycle.
//
// Threads: one thread at a time (the session's task).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/GatewayConfig.h"
#include "net/ImapClient.h"
#include "net/Sasl.h"
#include "net/StopSignal.h"
#include "session/RequestProcessing.h"
#include "session/SpoolIntake.h"

namespace envoy {

class ImapRetrieval {
 public:
  // Not owned; they outlive the retrieval. `after_cycle` runs between cycles (false: LOGOUT);
  // `report` takes the client's reports.
  ImapRetrieval(uint32_t timeout_ms, SpoolIntake* intake, RequestProcessing* processing,
                const StopSignal* stop_signal, const std::atomic<bool>* stop,
                std::function<bool()> after_cycle, std::function<void(const std::string&)> report,
                MailboxSignIn sign_in = {});
  ImapRetrieval(const ImapRetrieval&) = delete;
  ImapRetrieval& operator=(const ImapRetrieval&) = delete;

  void SetSizeLimit(uint64_t bytes);
  // A cycle begins: the intake's conversation (what an earlier run left goes to *pending).
  void PrepareCycle(std::vector<SpooledMail>* pending);
  ImapClient* client() { return &imap_; }

 private:
  SpoolIntake* intake_;
  RequestProcessing* processing_;
  const std::atomic<bool>* stop_;
  uint64_t size_limit_ = kDefaultMaxRequestSize;
  ImapClient imap_;
  std::string current_key_;                       // of the message being fetched
  std::map<uint32_t, uint64_t> oversized_sizes_;  // this cycle's messages over the size limit
  bool oversized_ = false;                        // the message being fetched is one of them
  uint64_t oversized_size_ = 0;
  MessageLines oversized_head_;
};

}  // namespace envoy
