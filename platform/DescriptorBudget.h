// DescriptorBudget: the process's open files, shared so that connections that rest never take
// the descriptors that working sessions need.
//
// Costs, as measured (docs/service.md): a session that waits for its next poll holds no
// descriptor; an IMAP mailbox resting in IDLE holds its connection (one socket); a session at
// work holds a bounded few (its connection, its stop signal, spool and ledger files, the
// transaction log, an SMTP or HTTP connection, a filter's pipes), and only the workers run
// sessions. So the budget is the soft RLIMIT_NOFILE less a reserve for everything else:
// kDescriptorReserveBase for the process (store, loop, listeners, system log) and
// kDescriptorReservePerWorker for each worker. Resting connections take one each from what is
// left (TakeResting); one that finds none left does not rest (the IMAP mailbox logs out and is
// polled at each tick instead), and the first such refusal is reported once
// (kDescriptorsShortText), with the limit and how to raise it. A descriptor that could not be
// made all the same (EMFILE or ENFILE, NoteExhausted) is reported once too
// (kDescriptorsExhaustedText, by the socket and file layers); it costs only the connection or file
// that was being made.
//
// RaiseOpenFileLimit lifts the soft limit to the hard one, as a daemon that needs many
// descriptors is expected to do at its start.
//
// Threads: every member may be called from any thread (atomics; the reports are made once).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace envoy {

inline constexpr const char* kDescriptorsShortText =
    "Too few file descriptors: the limit of open files is %llu, room for %llu IMAP mailboxes in "
    "IDLE; the others are polled at each tick. Raise LimitNOFILE= of the service (systemctl "
    "edit envoyd) and restart it.";
inline constexpr const char* kDescriptorsExhaustedText =
    "Out of file descriptors (the limit of open files is %llu): a connection or file could not "
    "be opened (%s). Raise LimitNOFILE= of the service (systemctl edit envoyd) and restart it.";

inline constexpr uint64_t kDescriptorReserveBase = 64;
inline constexpr uint64_t kDescriptorReservePerWorker = 16;

// Lifts the soft RLIMIT_NOFILE to the hard limit. *soft (may be null): the soft limit after it,
// raised or not. false (and *err) when it could not be raised; the limit is then as it was.
bool RaiseOpenFileLimit(uint64_t* soft, std::string* err);
// The soft RLIMIT_NOFILE now (UINT64_MAX for none).
uint64_t OpenFileLimit();

class DescriptorBudget {
 public:
  // The process's budget; unlimited until Configure.
  static DescriptorBudget& Global();

  DescriptorBudget() = default;
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // Resting connections may take `limit` less the reserve for `workers` (none when the reserve
  // is larger). Before the sessions start.
  void Configure(uint64_t limit, unsigned workers);

  // Takes one descriptor for a connection that will rest. false: none left (reported once).
  bool TakeResting();
  // Gives back one taken by TakeResting.
  void GiveBackResting();

  // A descriptor could not be made: `what` ("a socket: Too many open files") is reported once.
  void NoteExhausted(const std::string& what);

  uint64_t limit() const { return limit_.load(); }
  uint64_t resting_limit() const { return resting_limit_.load(); }
  uint64_t resting() const { return resting_.load(); }

 private:
  std::atomic<uint64_t> limit_{UINT64_MAX};
  std::atomic<uint64_t> resting_limit_{UINT64_MAX};
  std::atomic<uint64_t> resting_{0};
  std::atomic<bool> short_reported_{false};
  std::atomic<bool> exhausted_reported_{false};
};

}  // namespace envoy
