// Metrics: the gateway's counters, gauges and histograms, and their Prometheus text.
//
// A MetricsRegistry holds one MailboxMetrics per mailbox session, made when the session is
// created (AddMailbox) and kept for the registry's life, so that a session holds a plain
// pointer to its own numbers and never looks them up. Beside them the registry keeps what is
// not a mailbox's: the duration histograms (polls, SOAP calls, SMTP conversations) and the
// connection failures by server and reason. The process has one registry (Global), which the
// service's session factory fills and the metrics listener renders; tests make their own.
//
// Every number is a std::atomic, written with relaxed order where it changes:
//  - counters (requests and replies by outcome, polls) only grow;
//  - gauges (replies queued and the first attempt of the oldest, requests spooled, requests set
//    aside) are set by the session's step that changes what they count (the outbound queue, the
//    spool; one worker at a time), so they are a snapshot of that step's last change;
//  - a histogram is one atomic count per bucket and an atomic sum.
// So neither a scrape (Render, Snapshot) nor a session ever waits on the other: the only lock
// is the registry's list of mailboxes, which AddMailbox takes while sessions are created and
// Render takes to copy the list of pointers. A scrape sees each number as it was at some moment
// of the scrape; numbers of one family are not taken at one instant together (a histogram's
// count is the sum of its buckets as read, so it always agrees with them).
//
// The text (Render) follows the Prometheus text exposition format 0.0.4: one "# HELP" and one
// "# TYPE" line per family, then its samples; counters end in "_total", durations are in
// seconds, label values are escaped (backslash, double quote, line feed) and bytes that are not
// UTF-8 become U+FFFD, so that any entry name gives a valid scrape. docs/metrics.md lists every
// family.
//
// Threads: every member function may be called from any thread. MailboxMetrics pointers stay
// valid for the registry's life.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace envoy {

// What became of a request, counted once when the gateway has decided on it (before its reply
// is sent): answered with the service's response, answered with an error reply, not answered
// at all (its addresses cannot be read, or it is an automatic response), or set aside after it
// was in hand at two crashes.
enum class RequestOutcome { kAnswered, kErrorReply, kRefused, kSetAside };
inline constexpr size_t kRequestOutcomes = 4;

// What became of a reply: the SMTP server took it; an attempt failed for now (the server
// refused it or could not be reached, or the conversation failed for an earlier reply of the
// run), so it is queued or stays queued (counted at each such attempt); the server refused it
// for good; or, after its last temporary failure, it was given up. Delivered, permanent
// failures and given up count each reply once.
enum class ReplyOutcome { kDelivered, kTemporaryFailure, kPermanentFailure, kGivenUp };
inline constexpr size_t kReplyOutcomes = 4;

// The label values, in enum order.
inline constexpr const char* kRequestOutcomeLabels[kRequestOutcomes] = {
    "answered", "error_reply", "refused", "set_aside"};
inline constexpr const char* kReplyOutcomeLabels[kReplyOutcomes] = {
    "delivered", "temporary_failure", "permanent_failure", "given_up"};

// Why a request was refused for its sender (session/SenderProof.h), counted once per such
// request beside its kRefused: more than one author, no proof, a proof for a domain not aligned
// with From, forged Authentication-Results, a signature that does not verify, a proven sender
// that AllowedSenders excludes, a key that DNS could not give in time.
enum class SenderRefusal {
  kNotOneAuthor, kNotProven, kNotAligned, kForgedResults, kBadSignature, kNotAllowed, kDnsFailure
};
inline constexpr size_t kSenderRefusals = 7;
inline constexpr const char* kSenderRefusalLabels[kSenderRefusals] = {
    "not_one_author", "not_proven", "not_aligned", "forged_results", "bad_signature",
    "not_allowed", "dns_failure"};

// A histogram of durations in seconds, with fixed buckets (kDurationBuckets).
inline constexpr std::array<double, 14> kDurationBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};

class DurationHistogram {
 public:
  void Observe(double seconds);
  // The counts per bucket (not cumulative; the last is above every bound) and the sum.
  std::array<uint64_t, kDurationBuckets.size() + 1> Buckets() const;
  double Sum() const;

 private:
  std::array<std::atomic<uint64_t>, kDurationBuckets.size() + 1> buckets_{};
  std::atomic<uint64_t> sum_microseconds_{0};
};

// Observes the time from its construction to its destruction in `histogram`.
class ScopedDuration {
 public:
  explicit ScopedDuration(DurationHistogram* histogram)
      : histogram_(histogram), start_(std::chrono::steady_clock::now()) {}
  ~ScopedDuration() {
    histogram_->Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }
  ScopedDuration(const ScopedDuration&) = delete;
  ScopedDuration& operator=(const ScopedDuration&) = delete;

 private:
  DurationHistogram* const histogram_;
  const std::chrono::steady_clock::time_point start_;
};

class MetricsRegistry;

// How the last poll of a mailbox ended.
enum class LastPoll : uint8_t {
  kNone,     // not polled yet
  kFailed,   // the server was not reached
  kReached,  // the poll reached the server
};

// The numbers of one mailbox session. Written by the session's steps (on whichever worker runs
// them), read by scrapes.
class MailboxMetrics {
 public:
  MailboxMetrics(std::string name, MetricsRegistry* registry)
      : name_(std::move(name)), registry_(registry) {}

  const std::string& name() const { return name_; }
  // The registry it belongs to, for the histograms.
  MetricsRegistry& registry() const { return *registry_; }

  void CountRequest(RequestOutcome outcome) { Add(&requests_[Index(outcome)]); }
  void CountReply(ReplyOutcome outcome) { Add(&replies_[Index(outcome)]); }
  void CountSenderRefusal(SenderRefusal reason) { Add(&sender_refusals_[Index(reason)]); }
  // A poll has ended at `now` (seconds since the epoch): the mailbox's server was reached and
  // the conversation ran (`ok`), or not.
  void CountPoll(bool ok, int64_t now);
  // The outbound queue now holds `count` replies; the earliest first attempt among them is
  // `oldest_first_attempt` (seconds since the epoch; 0: none has been tried yet).
  void SetQueuedReplies(uint64_t count, int64_t oldest_first_attempt);
  // The spool now holds `count` requests still to be answered.
  void SetSpooledRequests(uint64_t count) { spooled_.store(count, std::memory_order_relaxed); }
  // Requests set aside in the spool (files for the administrator).
  void SetSetAsideRequests(uint64_t count) { set_aside_.store(count, std::memory_order_relaxed); }
  void AddSetAsideRequest() { set_aside_.fetch_add(1, std::memory_order_relaxed); }
  // One set-aside request is gone (retried or dropped by the administrator); never below 0.
  void RemoveSetAsideRequest();

  uint64_t requests(RequestOutcome outcome) const { return Load(requests_[Index(outcome)]); }
  uint64_t replies(ReplyOutcome outcome) const { return Load(replies_[Index(outcome)]); }
  uint64_t sender_refusals(SenderRefusal reason) const {
    return Load(sender_refusals_[Index(reason)]);
  }
  uint64_t polls(bool ok) const { return Load(ok ? polls_ok_ : polls_failed_); }
  uint64_t queued_replies() const { return Load(queued_); }
  int64_t oldest_first_attempt() const { return oldest_.load(std::memory_order_relaxed); }
  uint64_t spooled_requests() const { return Load(spooled_); }
  uint64_t set_aside_requests() const { return Load(set_aside_); }
  LastPoll last_poll() const { return last_poll_.load(std::memory_order_relaxed); }
  int64_t last_poll_time() const { return last_poll_time_.load(std::memory_order_relaxed); }

 private:
  template <typename E>
  static size_t Index(E e) {
    return static_cast<size_t>(e);
  }
  static void Add(std::atomic<uint64_t>* n) { n->fetch_add(1, std::memory_order_relaxed); }
  static uint64_t Load(const std::atomic<uint64_t>& n) {
    return n.load(std::memory_order_relaxed);
  }

  const std::string name_;
  MetricsRegistry* const registry_;
  std::array<std::atomic<uint64_t>, kRequestOutcomes> requests_{};
  std::array<std::atomic<uint64_t>, kReplyOutcomes> replies_{};
  std::array<std::atomic<uint64_t>, kSenderRefusals> sender_refusals_{};
  std::atomic<uint64_t> polls_ok_{0};
  std::atomic<uint64_t> polls_failed_{0};
  std::atomic<LastPoll> last_poll_{LastPoll::kNone};
  std::atomic<int64_t> last_poll_time_{0};
  std::atomic<uint64_t> queued_{0};
  std::atomic<int64_t> oldest_{0};
  std::atomic<uint64_t> spooled_{0};
  std::atomic<uint64_t> set_aside_{0};
};

// Counters keyed by a short text, without a lock: a fixed table of slots, each claimed once by
// the first thread that counts its key. When every slot is taken, further keys count in one
// overflow counter.
class KeyedCounters {
 public:
  static constexpr size_t kSlots = 512;
  // The longest key kept; a longer one is cut.
  static constexpr size_t kLongestKey = 300;

  void Add(std::string_view key);
  // Calls visit(key, count) for each key counted so far, and visit("", overflow) at the end
  // when the overflow counted anything.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (const Slot& slot : slots_) {
      if (slot.state.load(std::memory_order_acquire) != kReady) continue;
      visit(std::string_view(slot.key), slot.count.load(std::memory_order_relaxed));
    }
    const uint64_t overflow = overflow_.load(std::memory_order_relaxed);
    if (overflow > 0) visit(std::string_view(), overflow);
  }

 private:
  enum : int { kEmpty = 0, kClaimed = 1, kReady = 2 };
  struct Slot {
    std::atomic<int> state{kEmpty};
    std::string key;  // written by the claiming thread before state becomes kReady
    std::atomic<uint64_t> count{0};
  };
  std::array<Slot, kSlots> slots_;
  std::atomic<uint64_t> overflow_{0};
};

// The totals over every mailbox, for the service manager's status line.
struct MetricsTotals {
  uint64_t mailboxes = 0;
  uint64_t queued_replies = 0;
  int64_t oldest_first_attempt = 0;  // 0: none
  uint64_t spooled_requests = 0;
  uint64_t set_aside_requests = 0;
};

class MetricsRegistry {
 public:
  MetricsRegistry() = default;
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // The process's registry.
  static MetricsRegistry& Global();

  // The numbers of mailbox `name`: made at the first call for the name, the same object after.
  MailboxMetrics* AddMailbox(const std::string& name);

  DurationHistogram& poll_seconds() { return poll_seconds_; }
  DurationHistogram& soap_seconds() { return soap_seconds_; }
  DurationHistogram& smtp_seconds() { return smtp_seconds_; }

  // A connection to `server` ("host:port") failed for `reason` (a short label value: see
  // net/ConnectionFailure.h).
  void CountConnectionFailure(std::string_view server, std::string_view reason);

  // The whole scrape in the text format; `now` (seconds since the epoch) gives the ages.
  std::string Render(int64_t now) const;
  MetricsTotals Totals() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<MailboxMetrics>> mailboxes_;  // guarded by mutex_; never shrinks
  std::unordered_map<std::string, MailboxMetrics*> by_name_;  // guarded by mutex_
  DurationHistogram poll_seconds_;
  DurationHistogram soap_seconds_;
  DurationHistogram smtp_seconds_;
  KeyedCounters connection_failures_;  // key: server, NUL, reason
};

// Numbers that go nowhere: for sessions and pipelines made without a registry (tests, tools).
MailboxMetrics* UnregisteredMailboxMetrics();

// `text` as a label value inside double quotes: backslash, double quote and line feed
// escaped, bytes that do not form UTF-8 replaced by U+FFFD.
std::string EscapeLabelValue(std::string_view text);

// The totals as the status line shows them: "3 replies queued, oldest 2h; 1 request set
// aside" (ages in s, min, h or d, whole units, rounded down).
std::string MetricsStatusText(const MetricsTotals& totals, int64_t now);

// Seconds since the epoch, for the ages.
int64_t MetricsNow();

}  // namespace envoy
