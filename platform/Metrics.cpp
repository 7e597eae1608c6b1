/*
 * Collects the gateway's counters, gauges and duration histograms and renders them in the
 * Prometheus text format. Code that handles mail gets a MailboxMetrics from AddMailbox once and
 * then updates its atomics without the registry's mutex, which guards the list of mailboxes.
 * Render and Totals read those atomics one by one while counting goes on, so their result is not a
 * snapshot of a single moment. Connection failures have no fixed set of labels and go through
 * KeyedCounters, a fixed-size hash table that threads fill concurrently. Totals feeds
 * MetricsStatusText, the one-line summary for people.
 */
#include "platform/Metrics.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <vector>

#include "EnvoyVersion.h"

namespace envoy {

// Adds one duration to exactly one bucket; Histogram makes the counts cumulative when it renders.
// A value equal to a bound belongs to that bound's bucket, as "le" means less than or equal, and
// one above every bound lands in the extra last bucket.
void DurationHistogram::Observe(double seconds) {
  // Written as a negated comparison because every comparison with NaN is false; "seconds < 0"
  // would let NaN through to llround.
  if (!(seconds >= 0)) seconds = 0;  // also NaN
  size_t bucket = 0;
  while (bucket < kDurationBuckets.size() && seconds > kDurationBuckets[bucket]) ++bucket;
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole microseconds so that an integer fetch_add suffices: 0.25 s adds
  // 250000. The cap keeps an infinite or huge duration within what llround can represent.
  const double micro = std::min(seconds * 1e6, 1e15);
  sum_microseconds_.fetch_add(static_cast<uint64_t>(std::llround(micro)),
                              std::memory_order_relaxed);
}

// Returns the count of each bucket by itself, not cumulative. The loads are separate, so an
// Observe running meanwhile may or may not be included.
std::array<uint64_t, kDurationBuckets.size() + 1> DurationHistogram::Buckets() const {
  std::array<uint64_t, kDurationBuckets.size() + 1> counts{};
  for (size_t i = 0; i < counts.size(); ++i) {
    counts[i] = buckets_[i].load(std::memory_order_relaxed);
  }
  return counts;
}

double DurationHistogram::Sum() const {
  return static_cast<double>(sum_microseconds_.load(std::memory_order_relaxed)) / 1e6;
}

// The first call makes the mailbox appear in the two last-poll families, which Render leaves out
// while last_poll() is kNone.
void MailboxMetrics::CountPoll(bool ok, int64_t now) {
  Add(ok ? &polls_ok_ : &polls_failed_);
  last_poll_.store(ok ? LastPoll::kReached : LastPoll::kFailed, std::memory_order_relaxed);
  last_poll_time_.store(now, std::memory_order_relaxed);
}

// The count and the time are two independent stores, and a reader may see one new and the other
// old. Render and Totals use the time only when both are above zero.
void MailboxMetrics::SetQueuedReplies(uint64_t count, int64_t oldest_first_attempt) {
  oldest_.store(oldest_first_attempt, std::memory_order_relaxed);
  queued_.store(count, std::memory_order_relaxed);
}

// Decrements without ever passing below zero, where the unsigned count would wrap to a huge value.
// A plain fetch_sub after the test would not do, since another thread could take the last one in
// between; a failed exchange reloads count, and the loop tests it again.
void MailboxMetrics::RemoveSetAsideRequest() {
  uint64_t count = set_aside_.load(std::memory_order_relaxed);
  while (count > 0 &&
         !set_aside_.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
  }
}

// Counts one event for the key, giving it a slot the first time it is seen. A slot goes from
// kEmpty through kClaimed to kReady, and its key must not change afterwards, because other threads
// then read it without a lock. A slot must not be emptied either: probing ends at the first empty
// one, and a key stored beyond it would be entered twice.
void KeyedCounters::Add(std::string_view key) {
  // Keys that agree in their first kLongestKey bytes share one count.
  if (key.size() > kLongestKey) key = key.substr(0, kLongestKey);
  // FNV-1a picks the first slot to look at; the table is probed in order from there.
  uint64_t hash = 14695981039346656037u;
  // The cast matters for bytes from 0x80 up: where char is signed they would be sign-extended and
  // flip the upper bits of the hash as well.
  for (char c : key) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
  for (size_t probe = 0; probe < kSlots; ++probe) {
    Slot& slot = slots_[(hash + probe) % kSlots];
    int state = slot.state.load(std::memory_order_acquire);
    if (state == kEmpty) {
      int expected = kEmpty;
      // Exactly one thread wins the slot and may write its key; the others that saw it empty fall
      // through and wait for that key.
      if (slot.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) {
        slot.key.assign(key);
        slot.count.fetch_add(1, std::memory_order_relaxed);
        // Release, paired with the acquire loads above, makes the key and its first count visible
        // to whoever sees kReady. Storing this state before the key is written would let another
        // thread compare half a key.
        slot.state.store(kReady, std::memory_order_release);
        return;
      }
      // A failed exchange has put the state it found into expected, either kClaimed or already
      // kReady.
      state = expected;
    }
    // Another thread is writing this slot's key: it is done within a few instructions.
    while (state == kClaimed) state = slot.state.load(std::memory_order_acquire);
    // The thread that won the race may have stored this very key, so the slot is compared even
    // after losing it. With a different key the probe moves on to the next slot.
    if (slot.key == key) {
      slot.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // Every slot holds another key. The event is still counted, but without its name.
  overflow_.fetch_add(1, std::memory_order_relaxed);
}

MetricsRegistry& MetricsRegistry::Global() {
  static MetricsRegistry* const registry = new MetricsRegistry;  // never destroyed: threads
  return *registry;                                              // may count until the end
}

// Adding a name again returns the same object, so its counts continue. Each object is allocated on
// its own, so the pointers handed out stay valid when the list grows.
MailboxMetrics* MetricsRegistry::AddMailbox(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  MailboxMetrics*& found = by_name_[name];
  if (found == nullptr) {
    mailboxes_.push_back(std::make_unique<MailboxMetrics>(name, this));
    found = mailboxes_.back().get();
  }
  return found;
}

// Joins server and reason with a NUL, which Render splits again: "imap" and "refused" become
// "imap", NUL, "refused". A long server name is cut here so that the reason survives whole; the
// cut in KeyedCounters::Add would take it from the end. The reason has to be shorter than
// kLongestKey for this to work out.
void MetricsRegistry::CountConnectionFailure(std::string_view server, std::string_view reason) {
  std::string key;
  key.reserve(server.size() + 1 + reason.size());
  key.append(server.substr(0, KeyedCounters::kLongestKey - 1 - reason.size()));
  key.push_back('\0');
  key.append(reason);
  connection_failures_.Add(key);
}

// Lives in a registry of its own, so what is counted here does not show up in the output of
// Global().
MailboxMetrics* UnregisteredMailboxMetrics() {
  static MetricsRegistry* const registry = new MetricsRegistry;
  static MailboxMetrics* const metrics = registry->AddMailbox("");
  return metrics;
}

// Escapes the three characters the format reserves in label values and replaces bytes that are not
// valid UTF-8, so that one odd name cannot spoil a whole scrape. Other control characters pass
// unchanged.
std::string EscapeLabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // The length of a well-formed sequence led by c, and the range its second byte must fall in
    // (which rules out overlong forms, surrogates and code points above U+10FFFF).
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    // The order of the tests matters: the length is checked against the end of the text before the
    // second byte is read.
    bool well_formed = length > 0 && i + length <= n && p[i + 1] >= low && p[i + 1] <= high;
    for (size_t k = 2; well_formed && k < length; ++k) {
      well_formed = p[i + k] >= 0x80 && p[i + k] <= 0xBF;
    }
    if (well_formed) {
      out.append(text.data() + i, length);
      i += length;
    } else {
      // U+FFFD stands for one bad byte and scanning resumes at the next, so valid text after it is
      // kept: E2 28 A1 becomes U+FFFD, "(", U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

namespace {

// The three overloads let MailboxSample print a value by its type. A plain int would be ambiguous
// between them, hence the casts at the callers. A 64-bit integer takes at most 20 characters, sign
// included, so to_chars cannot run out of room.
void AppendNumber(std::string* out, uint64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out->append(buffer, result.ptr);
}

void AppendNumber(std::string* out, int64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out->append(buffer, result.ptr);
}

// Without a precision, to_chars writes the shortest form that reads back as the same value, and
// always with a point whatever the locale: 0.1 stays "0.1".
void AppendNumber(std::string* out, double value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out->append(buffer, result.ptr);
}

// Has to come once before the samples of its family. The help text is written as it is, so it must
// hold no line feed or backslash.
void Family(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  out->push_back(' ');
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  out->push_back(' ');
  *out += type;
  out->push_back('\n');
}

// name{mailbox="..."[,outcome="..."]} value
template <typename Number>
void MailboxSample(std::string* out, const char* name, const std::string& mailbox,
                   const char* outcome, Number value) {
  *out += name;
  *out += "{mailbox=\"";
  *out += mailbox;
  // The mailbox name must already be escaped by the caller; the outcome is a fixed label and is
  // written as it is.
  if (outcome != nullptr) {
    *out += "\",outcome=\"";
    *out += outcome;
  }
  *out += "\"} ";
  AppendNumber(out, value);
  out->push_back('\n');
}

// Turns the separate bucket counts into the cumulative ones the format asks for: counts of 2, 1
// and 0 are written as 2, 3 and 3.
void Histogram(std::string* out, const char* name, const char* help,
               const DurationHistogram& histogram) {
  Family(out, name, "histogram", help);
  const auto buckets = histogram.Buckets();
  uint64_t cumulative = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    cumulative += buckets[i];
    *out += name;
    *out += "_bucket{le=\"";
    if (i < kDurationBuckets.size()) {
      AppendNumber(out, kDurationBuckets[i]);
    } else {
      *out += "+Inf";
    }
    *out += "\"} ";
    AppendNumber(out, cumulative);
    out->push_back('\n');
  }
  *out += name;
  *out += "_sum ";
  AppendNumber(out, histogram.Sum());
  *out += "\n";
  *out += name;
  *out += "_count ";
  // Taken from the same copy of the buckets, so the count equals the +Inf bucket even while
  // durations are being observed. The sum is read separately and may already include a later one.
  AppendNumber(out, cumulative);
  out->push_back('\n');
}

std::string Plural(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Rounds down and changes unit only at two of the larger one, so the number shown is not a bare 1
// of it: 119 gives "119s", 120 gives "2min", 7199 gives "119min" and 7200 gives "2h".
std::string Age(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 120) return std::to_string(seconds) + "s";
  if (seconds < 2 * 3600) return std::to_string(seconds / 60) + "min";
  if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

}  // namespace

// Builds the whole scrape text. The lock is held just to copy the pointers, so AddMailbox need not
// wait while the text is formatted; this relies on mailboxes not being removed meanwhile.
std::string MetricsRegistry::Render(int64_t now) const {
  std::vector<MailboxMetrics*> mailboxes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mailboxes.reserve(mailboxes_.size());
    for (const auto& mailbox : mailboxes_) mailboxes.push_back(mailbox.get());
  }
  std::vector<std::string> names;
  names.reserve(mailboxes.size());
  // Escaped once and used in every family; names[m] belongs to mailboxes[m].
  for (const MailboxMetrics* mailbox : mailboxes) names.push_back(EscapeLabelValue(mailbox->name()));

  std::string out;
  out.reserve(4096 + mailboxes.size() * 1600);
  Family(&out, "envoy_build_info", "gauge", "The version of envoyd, as a label; always 1.");
  out += "envoy_build_info{version=\"";
  out += EscapeLabelValue(kEnvoyVersion);
  out += "\"} 1\n";
  Family(&out, "envoy_mailboxes", "gauge", "Mailbox sessions that are polled.");
  out += "envoy_mailboxes ";
  AppendNumber(&out, static_cast<uint64_t>(mailboxes.size()));
  out.push_back('\n');

  Family(&out, "envoy_requests_total", "counter",
         "Requests by what the gateway made of them: answered, error_reply, refused (no reply "
         "possible or wanted), set_aside.");
  for (size_t m = 0; m < mailboxes.size(); ++m) {
    // The index is both the enum's value and the position of its label, so the labels must stay in
    // the order of the enum, here and in the two similar loops below.
    for (size_t o = 0; o < kRequestOutcomes; ++o) {
      MailboxSample(&out, "envoy_requests_total", names[m], kRequestOutcomeLabels[o],
                    mailboxes[m]->requests(static_cast<RequestOutcome>(o)));
    }
  }
  // The family is always declared; its samples are only the reasons that counted, so a scrape
  // of many mailboxes that prove no sender grows by two lines, not by a sample per mailbox.
  Family(&out, "envoy_sender_refusals_total", "counter",
         "Requests refused for their sender, by reason (counted in envoy_requests_total as "
         "refused too).");
  for (size_t m = 0; m < mailboxes.size(); ++m) {
    for (size_t r = 0; r < kSenderRefusals; ++r) {
      const uint64_t count = mailboxes[m]->sender_refusals(static_cast<SenderRefusal>(r));
      if (count == 0) continue;
      out += "envoy_sender_refusals_total{mailbox=\"" + names[m] + "\",reason=\"" +
             kSenderRefusalLabels[r] + "\"} ";
      AppendNumber(&out, count);
      out.push_back('\n');
    }
  }
  Family(&out, "envoy_replies_total", "counter",
         "Reply attempts by outcome (delivered, temporary_failure, permanent_failure), and "
         "replies given up.");
  for (size_t m = 0; m < mailboxes.size(); ++m) {
    for (size_t o = 0; o < kReplyOutcomes; ++o) {
      MailboxSample(&out, "envoy_replies_total", names[m], kReplyOutcomeLabels[o],
                    mailboxes[m]->replies(static_cast<ReplyOutcome>(o)));
    }
  }
  Family(&out, "envoy_polls_total", "counter",
         "Polls of the mailbox by outcome: ok (the server was reached) or failed.");
  for (size_t m = 0; m < mailboxes.size(); ++m) {
    MailboxSample(&out, "envoy_polls_total", names[m], "ok", mailboxes[m]->polls(true));
    MailboxSample(&out, "envoy_polls_total", names[m], "failed", mailboxes[m]->polls(false));
  }
  Family(&out, "envoy_mailbox_last_poll_success", "gauge",
         "1 when the last poll of the mailbox reached its server, 0 when it failed; absent "
         "before the first poll.");
  for (size_t m = 0; m < mailboxes.size(); ++m) {
    const LastPoll last = mailboxes[m]->last_poll();
    if (last != LastPoll::kNone) {
      MailboxSample(&out, "envoy_mailbox_last_poll_success", names[m], nullptr,
                    static_cast<uint64_t>(last == LastPoll::kReached));
    }
  }
  Family(&out, "envoy_mailbox_last_poll_timestamp_seconds", "gauge",
         "When the last poll of the mailbox ended, in seconds since the epoch.");
  for (size_t m = 0; m < mailboxes.size(); ++m) {
    if (mailboxes[m]->last_poll() != LastPoll::kNone) {
      MailboxSample(&out, "envoy_mailbox_last_poll_timestamp_seconds", names[m], nullptr,
                    mailboxes[m]->last_poll_time());
    }
  }
  Family(&out, "envoy_queued_replies", "gauge",
         "Replies waiting in the outbound queue for another attempt.");
  for (size_t m = 0; m < mailboxes.size(); ++m) {
    MailboxSample(&out, "envoy_queued_replies", names[m], nullptr,
                  mailboxes[m]->queued_replies());
  }
  Family(&out, "envoy_oldest_queued_reply_age_seconds", "gauge",
         "Seconds since the first attempt of the oldest queued reply; 0 when none is queued.");
  for (size_t m = 0; m < mailboxes.size(); ++m) {
    const int64_t oldest = mailboxes[m]->oldest_first_attempt();
    // A time of 0 means none is known; without this test the age would come out as the whole time
    // since the epoch.
    const bool any = mailboxes[m]->queued_replies() > 0 && oldest > 0;
    MailboxSample(&out, "envoy_oldest_queued_reply_age_seconds", names[m], nullptr,
                  any ? std::max<int64_t>(now - oldest, 0) : int64_t{0});
  }
  Family(&out, "envoy_spooled_requests", "gauge",
         "Requests in the spool that are still to be answered.");
  for (size_t m = 0; m < mailboxes.size(); ++m) {
    MailboxSample(&out, "envoy_spooled_requests", names[m], nullptr,
                  mailboxes[m]->spooled_requests());
  }
  Family(&out, "envoy_set_aside_requests", "gauge",
         "Requests set aside in the spool for the administrator.");
  for (size_t m = 0; m < mailboxes.size(); ++m) {
    MailboxSample(&out, "envoy_set_aside_requests", names[m], nullptr,
                  mailboxes[m]->set_aside_requests());
  }

  Histogram(&out, "envoy_poll_duration_seconds",
            "How long a poll took: the conversation with the mailbox's server and the "
            "processing of what it brought.",
            poll_seconds_);
  Histogram(&out, "envoy_soap_call_duration_seconds",
            "How long a call of a SOAP service took, from the connection to the end of the "
            "response.",
            soap_seconds_);
  Histogram(&out, "envoy_smtp_conversation_duration_seconds",
            "How long one SMTP conversation that sends a reply took.", smtp_seconds_);

  Family(&out, "envoy_connection_failures_total", "counter",
         "Connections to a mail server or SOAP service that could not be made or broke off, by "
         "server and reason.");
  // Splits the key at the first NUL. An empty key gives "other" for both labels.
  connection_failures_.ForEach([&out](std::string_view key, uint64_t count) {
    const size_t nul = key.find('\0');
    const std::string_view server = key.empty() ? std::string_view("other") : key.substr(0, nul);
    const std::string_view reason =
        key.empty() || nul == std::string_view::npos ? std::string_view("other")
                                                     : key.substr(nul + 1);
    out += "envoy_connection_failures_total{server=\"";
    out += EscapeLabelValue(server);
    out += "\",reason=\"";
    out += EscapeLabelValue(reason);
    out += "\"} ";
    AppendNumber(&out, count);
    out.push_back('\n');
  });
  return out;
}

// Sums the gauges over all mailboxes and keeps the earliest first attempt, with 0 for none. With 2
// replies queued since 500 in one mailbox and 1 since 300 in another, the totals are 3 and 300; a
// mailbox with nothing queued does not affect the time.
MetricsTotals MetricsRegistry::Totals() const {
  MetricsTotals totals;
  std::lock_guard<std::mutex> lock(mutex_);
  totals.mailboxes = mailboxes_.size();
  for (const auto& mailbox : mailboxes_) {
    const uint64_t queued = mailbox->queued_replies();
    const int64_t oldest = mailbox->oldest_first_attempt();
    totals.queued_replies += queued;
    if (queued > 0 && oldest > 0 &&
        (totals.oldest_first_attempt == 0 || oldest < totals.oldest_first_attempt)) {
      totals.oldest_first_attempt = oldest;
    }
    totals.spooled_requests += mailbox->spooled_requests();
    totals.set_aside_requests += mailbox->set_aside_requests();
  }
  return totals;
}

// With 3 replies queued, the oldest from 300, none set aside and now at 1000, the age is 700 s and
// the text reads "3 replies queued, oldest 11min; 0 requests set aside".
std::string MetricsStatusText(const MetricsTotals& totals, int64_t now) {
  std::string text = Plural(totals.queued_replies, "reply", "replies") + " queued";
  if (totals.queued_replies > 0 && totals.oldest_first_attempt > 0) {
    text += ", oldest " + Age(now - totals.oldest_first_attempt);
  }
  text += "; " + Plural(totals.set_aside_requests, "request", "requests") + " set aside";
  return text;
}

// Wall-clock time, to match the epoch timestamps in the output. It can be set back, which is why
// Render and Age raise a negative difference to 0.
int64_t MetricsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace envoy
