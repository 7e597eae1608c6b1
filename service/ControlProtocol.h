// ControlProtocol: what envoyctl and envoyd say to each other on the control socket, and how
// the answers to status and queue read.
//
// One request per connection. The client sends one line of at most kLongestRequest bytes,
// ending in LF:
//
//   "envoyctl/1 " VERB (" " ARGUMENT)* "\n"
//
// VERB is one of status, queue, flush, poll, drop, retry; each ARGUMENT is written with every
// byte outside '!'..'~' and '%' as %XX (upper-case hex), so it holds no blank. The arguments:
// status [json], queue [MAILBOX], flush [MAILBOX], poll [MAILBOX], drop ID, retry ID.
// The daemon answers with one head line and a body, then closes the connection:
//
//   "envoyctl/1 " CODE " " LENGTH "\n" BODY
//
// CODE is envoyctl's exit status (kControlOk and the others below), LENGTH the body's length in
// decimal; the body is what envoyctl prints: on standard output for code 0, else on standard
// error. A request in another version, or one that does not read as above, is answered with
// kControlUsage and the reason. The reader (ControlRequestReader) takes bytes as they arrive and
// never holds more than kLongestRequest of them.
//
// Threads: no shared state; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session/SessionControl.h"

namespace envoy {

inline constexpr char kControlVersion[] = "envoyctl/1";
inline constexpr size_t kLongestRequest = 4096;
// The longest body a client accepts.
inline constexpr uint64_t kLongestResponse = uint64_t{1} << 32;

// The exit statuses of envoyctl, which are also the codes of the answers. On the wire a code is
// one digit: a reader takes any digit (an int), a writer writes one of these.
enum ControlStatus : int {
  kControlOk = 0,
  kControlNotFound = 1,  // no such id or mailbox
  kControlUsage = 2,     // bad usage, a bad request
  kControlNoDaemon = 3,  // the daemon is needed and not running
  kControlFailed = 4,    // refused, or the change failed
};

enum class ControlVerb { kStatus, kQueue, kFlush, kPoll, kDrop, kRetry };

struct ControlRequest {
  ControlVerb verb = ControlVerb::kStatus;
  std::vector<std::string> arguments;  // decoded
};

// The request line, LF included.
std::string FormatControlRequest(const ControlRequest& request);
// One request line without its LF. false: *err says what is wrong.
bool ParseControlRequest(std::string_view line, ControlRequest* request, std::string* err);

// Takes the bytes of a request as they arrive.
class ControlRequestReader {
 public:
  enum class State { kNeedMore, kComplete, kBad };
  // Adds `data`; kComplete once the line has ended (what follows it is ignored), kBad when the
  // line runs past kLongestRequest or holds a NUL or CR.
  State Feed(std::string_view data);
  // The line without its LF, once complete.
  const std::string& line() const { return line_; }

 private:
  std::string line_;
  State state_ = State::kNeedMore;
};

std::string FormatControlResponse(int code, std::string_view body);
// The head line without its LF. false: not a head line of this version.
bool ParseControlResponseHead(std::string_view head, int* code, uint64_t* length);

// What status shows of one mailbox.
struct MailboxReport {
  std::string name;        // the entry's name (a stopped daemon: the spool directory's, decoded)
  std::string spool_name;  // its spool directory's name, which ids carry
  bool running = false;    // false: the daemon is not running, there is no activity
  bool busy = false;
  SessionActivity activity;
  SpoolListing listing;
  std::string error;  // the spool could not be read
  bool orphan = false;  // a spool directory that belongs to no entry of the store
};

// Before the spool directories that belong to no entry (status), and after the mailbox of
// each of their items (queue).
inline constexpr char kStatusOrphansHeading[] = "Spool directories without an entry:\n";
inline constexpr char kQueueOrphanMark[] = " (a spool directory without an entry)";

// What status prints when there is no mailbox to show.
inline constexpr char kStatusNoMailboxes[] =
    "No mailboxes: the store holds no enabled entry, and no spool is left.\n";

// One line per mailbox, or with `json` a JSON array of objects (the same keys whether the
// daemon runs or not). A mailbox whose polls fail shows since when; one whose server refused
// to sign it in, why.
std::string FormatStatus(const std::vector<MailboxReport>& mailboxes, bool json);
// Every queued reply and set-aside request, one per paragraph, and a total.
std::string FormatQueue(const std::vector<MailboxReport>& mailboxes);
// A time as "2026-12-26 13:05:00Z"; "-" for 0.
std::string FormatTime(int64_t seconds);
// The decoded text of a spool directory's name (for a stopped daemon's listing).
std::string SpoolNameText(std::string_view spool_name);

}  // namespace envoy
