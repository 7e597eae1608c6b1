// SessionControl: what an administrator sees of a mailbox session's spool and outbound queue
// (envoyctl status, queue), and the changes he asks for (flush, drop, retry), applied by the
// session itself.
//
// Listing (ListSpool) reads the spool directory only through the spool's and the queue's own
// readers (MailSpool::ScanJournal and ReadSetAside, OutboundQueue::Peek; the layout is
// SpoolFormat.h's) and the FileSystem it is given, and writes nothing, so it serves a running
// daemon and a stopped one alike: the journals' record headers give the requests spooled
// (state s) and in hand (1, 2); each PPPP-OOOO.failed file is a request set aside, read up to
// the end of its header lines for its sender and Message-Id; each RRRR.reply file is a queued
// reply, read for its first line, its recipient and the length of its message. A file that goes
// away while it is read is left out; a file that cannot be read for another reason is left out
// too, and the listing fails with why (the rest is listed). Cost: linear in the number of files,
// a few short reads each; no message text is read whole.
//
// Items are named by ids that carry their mailbox: "<spool directory name>:r<R>" for queued
// reply R, "<spool directory name>:f<P>-<O>" for the request set aside as PPPP-OOOO.failed
// (the numbers without leading zeros).
//
// Changes: Submit takes an order from any thread; the session applies the orders waiting at
// the start of its next processing run (Apply, in the session's step, with its transaction log
// open), so they never race its own use of the files. Each order's result is handed back
// through its ticket. Every change goes through the spool first, so that a SIGKILL at any point
// loses nothing and sends nothing twice:
// - flush: every queued reply that is not due yet is made due now (its first line, in place);
//   the run then sends them, oldest first, as it sends every due reply. The flush's ticket is
//   finished once the run has tried them (FinishFlushes): how many left the queue, how many are
//   still queued and why (code 4 when any is).
// - drop of a queued reply: OutboundQueue::Drop; its transaction record is written with
//   kDroppedSummary after its summary.
// - drop of a set-aside request: MailSpool::DropSetAside, recorded likewise.
// - retry of a set-aside request: MailSpool::Release spools it again as a journal of its own;
//   the record goes to the front of the pending requests, so the run that applied the order
//   processes it next, once, like any spooled one. The sender of a set-aside request was told it
//   was set aside; a retry answers him a second time, now with the service's answer.
// Each says what became of the item and what happens next. What a crash interrupted is
// finished at the first run (OutboundQueue::FinishDrops, MailSpool::FinishAdministration).
//
// Threads: Submit, Waiting, FinishRun, NotePoll, NoteSignInRefused and Activity from any thread
// (guarded by a mutex); Apply on the session's task only, with the spool and queue the session's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileSystem.h"

namespace envoy {

class MailSpool;
class OutboundQueue;
class TransactionLog;
struct SpooledMail;

// Appended to the summary of the transaction record of an item the administrator dropped.
inline constexpr char kDroppedSummary[] = " DROPPED BY THE ADMINISTRATOR";

struct ListedReply {
  uint64_t number = 0;
  std::string recipient;
  uint64_t size = 0;          // of the composed message
  int64_t first_attempt = 0;  // 0: not tried yet
  int64_t next_attempt = 0;
  uint64_t attempts = 0;
  char outcome = '-';    // 'c': no connection, 't': refused for now, '-': not tried
  bool damaged = false;  // does not read back as written
};

struct ListedSetAside {
  uint64_t poll = 0;
  uint64_t offset = 0;
  std::string sender;        // the From header's text, as it stands; empty when none
  std::string message_id;    // likewise
  uint64_t size = 0;         // of the mail
  int64_t set_aside_at = 0;  // the file's modification time
};

struct SpoolListing {
  uint64_t spooled = 0;
  uint64_t in_hand = 0;
  std::vector<ListedSetAside> set_aside;  // in file name order: oldest first
  std::vector<ListedReply> replies;       // by number: oldest first
};

// Reads the spool directory `directory` (see above). A missing directory is an empty spool.
// false: it cannot be read.
bool ListSpool(const std::string& directory, FileSystem* fs, SpoolListing* listing,
               std::string* err);

// The names of the spool directories under `root` (a missing root has none), sorted: the
// mailboxes whose spools the listing can read, entries or not. false: `root` cannot be read.
bool ListSpoolDirectories(const std::string& root, FileSystem* fs,
                          std::vector<std::string>* names, std::string* err);

// The ids (see above).
std::string ReplyId(std::string_view spool_name, uint64_t number);
std::string SetAsideId(std::string_view spool_name, uint64_t poll, uint64_t offset);
// Splits an id into the spool directory name and the item (the part after ':'). false: not an id.
bool SplitItemId(std::string_view id, std::string* spool_name, std::string* item);

// What a session was doing when last asked.
enum class SessionState { kIdle, kPolling, kInIdle, kBackingOff, kSigningInFailed };
// "idle", "polling", "in IDLE", "backing off", "signing in failed"
const char* SessionStateName(SessionState state);

struct SessionActivity {
  SessionState state = SessionState::kIdle;
  int64_t last_poll = 0;  // when the last poll began (seconds since the epoch); 0: none yet
  bool last_poll_ok = false;
  std::string last_outcome;  // "ok", or what failed (for a refused sign-in: why it was refused)
  // The server was reached and refused to sign the mailbox in at the last poll.
  bool sign_in_refused = false;
  // When the first of the polls failing since the last one that worked began; 0 while they work.
  int64_t failing_since = 0;
  std::string sender_proof;  // who may call the service (SenderProofSummary); set once
};

enum class ControlAction { kFlush, kDrop, kRetry };

struct ControlOrder {
  ControlAction action = ControlAction::kFlush;
  std::string item;  // drop, retry: "r<R>" or "f<P>-<O>"
};

struct ControlResult {
  int code = 0;  // 0: done; 1: no such item; 4: failed (text says why)
  std::string text;
};

// The result of one order, once the session has applied it.
class ControlTicket {
 public:
  void Finish(ControlResult result);
  // Waits up to `ms`. false: not applied yet.
  bool Wait(unsigned ms, ControlResult* result);

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  ControlResult result_;
};

// What Apply works on: the session's own.
struct ControlContext {
  MailSpool* spool = nullptr;
  OutboundQueue* queue = nullptr;
  std::vector<SpooledMail>* pending = nullptr;  // a retried request goes first
  TransactionLog* log = nullptr;                // open when the entry logs
  int64_t now = 0;
};

class SessionControl {
 public:
  std::shared_ptr<ControlTicket> Submit(ControlOrder order);
  // Whether orders wait.
  bool Waiting() const;
  // The session's step, at the end of a run: clears *busy unless an order waits (then the
  // session runs again). Together under the mutex, so an order submitted while the session
  // looked busy is never left waiting for a later tick. true: *busy was cleared.
  bool FinishRun(std::atomic<bool>* busy);
  // Finishes every waiting order with code 4 and `why` (a stop, a spool that cannot be used).
  void Refuse(const std::string& why);

  void SetState(SessionState state);
  void NotePoll(int64_t began, bool ok, std::string outcome);
  // A poll that reached the server, which refused to sign the mailbox in, for `reason`
  // (SignInRefusal.h): a failed poll, and the state kSigningInFailed once the run ends.
  void NoteSignInRefused(int64_t began, std::string reason);
  SessionActivity Activity() const;
  // The entry's sender proof as Activity reports it.
  void SetSenderProof(std::string text);

  // The session's step: finishes what a crash interrupted (first run only), then applies
  // every waiting order and finishes its ticket (a flush's: FinishFlushes).
  void Apply(const ControlContext& context);
  // The session's step, after the run has sent what was due: finishes the tickets of the
  // flushes Apply took, with what became of their replies; `why` is what the last failed
  // attempt met (empty: none failed).
  void FinishFlushes(const OutboundQueue& queue, const std::string& why);

 private:
  void Recover(const ControlContext& context);
  ControlResult Flush(const ControlContext& context, std::vector<uint64_t>* due);
  ControlResult DropReply(const ControlContext& context, uint64_t number);
  ControlResult DropSetAside(const ControlContext& context, uint64_t poll, uint64_t offset);
  ControlResult Retry(const ControlContext& context, uint64_t poll, uint64_t offset);

  mutable std::mutex mutex_;
  std::deque<std::pair<ControlOrder, std::shared_ptr<ControlTicket>>> orders_;  // guarded
  SessionActivity activity_;                                                    // guarded
  bool recovered_ = false;  // the session's step
  struct HeldFlush {
    std::shared_ptr<ControlTicket> ticket;
    std::vector<uint64_t> replies;  // the queued replies it made due (or found due)
  };
  std::vector<HeldFlush> flushes_;  // the session's step
};

}  // namespace envoy
