/*
 * Checks the metrics text that MetricsRegistry renders and the short status text made from its
 * totals. The registry tests follow one path: count or set something through the registry or a
 * MailboxMetrics it hands out, call Render with a chosen time, and look for exact lines with
 * HasLine. Times are plain arguments in seconds, so ages come out the same on each run without
 * waiting for a clock. Label escaping, KeyedCounters and MetricsStatusText are also called
 * directly, and one test counts from several threads while another renders.
 */
#include "platform/Metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "EnvoyVersion.h"

namespace envoy {
namespace {

// getline drops the line feeds and yields no empty last entry for text that ends in one, so an
// empty string here means a blank line inside the text.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares whole lines, so an expected value of 2 is not satisfied by a line that ends in 20.
bool HasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : Lines(text)) {
    if (l == line) return true;
  }
  return false;
}

TEST(MetricsTextTest, LabelValuesAreEscapedAndMadeUtf8) {
  struct Case {
    std::string input;
    std::string want;
    const char* why;
  };
  // Bytes that form no valid UTF-8 are replaced one for one by U+FFFD, written \xEF\xBF\xBD: the
  // three-byte surrogate gives three of them and the two bytes of the cut sequence give two. The
  // NUL case passes its length, 8, because a C string would end at the NUL.
  const Case cases[] = {
      {.input = "alice", .want = "alice", .why = "plain text stays"},
      {.input = "a\\b", .want = "a\\\\b", .why = "a backslash is doubled"},
      {.input = "say \"hi\"", .want = "say \\\"hi\\\"", .why = "a double quote is escaped"},
      {.input = "two\nlines", .want = "two\\nlines", .why = "a line feed becomes \\n"},
      {.input = "tab\there\r", .want = "tab\there\r", .why = "other controls are allowed"},
      {.input = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xAB",
       .want = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xAB",
       .why = "two-, three- and four-byte UTF-8 stays"},
      {.input = "latin1 \xE9t\xE9", .want = "latin1 \xEF\xBF\xBDt\xEF\xBF\xBD",
       .why = "a Latin-1 byte is no UTF-8"},
      {.input = "\x80", .want = "\xEF\xBF\xBD", .why = "a lone continuation byte"},
      {.input = "\xC0\xAF", .want = "\xEF\xBF\xBD\xEF\xBF\xBD", .why = "an overlong form"},
      {.input = "\xED\xA0\x80", .want = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       .why = "a surrogate"},
      {.input = "\xF4\x90\x80\x80", .want = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       .why = "above U+10FFFF"},
      {.input = "cut \xE2\x82", .want = "cut \xEF\xBF\xBD\xEF\xBF\xBD",
       .why = "a sequence cut short by the end"},
      {.input = std::string("nul\0byte", 8), .want = std::string("nul\0byte", 8),
       .why = "NUL is UTF-8 and needs no escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(EscapeLabelValue(c.input), c.want);
  }
}

TEST(MetricsTextTest, EveryFamilyIsDeclaredOnceAndCountersEndInTotal) {
  MetricsRegistry registry;
  registry.AddMailbox("alice");
  registry.CountConnectionFailure("127.0.0.1:25", "refused");
  const std::string text = registry.Render(1000);
  std::set<std::string> helped;
  std::map<std::string, std::string> types;
  for (const std::string& line : Lines(text)) {
    ASSERT_FALSE(line.empty());
    if (line.starts_with("# HELP ")) {
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(helped.insert(name).second) << name << " has two HELP lines";
    } else if (line.starts_with("# TYPE ")) {
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      EXPECT_TRUE(helped.count(name)) << name << ": TYPE before HELP";
      EXPECT_TRUE(types.emplace(name, type).second) << name << " has two TYPE lines";
      // Compares two truths, so it fails both for a counter without the suffix and for another
      // type that has it.
      EXPECT_EQ(type == "counter", name.ends_with("_total")) << name;
      EXPECT_TRUE(name.starts_with("envoy_")) << name;
    } else {
      // A sample of a declared family (a histogram's with its suffix).
      const std::string name = line.substr(0, line.find_first_of("{ "));
      bool declared = types.count(name) > 0;
      // Histogram samples carry a suffix that the TYPE line lacks:
      // envoy_poll_duration_seconds_bucket belongs to envoy_poll_duration_seconds. As types fills
      // up while the lines are read, a sample placed ahead of its TYPE line fails as well.
      for (const std::string suffix : {"_bucket", "_sum", "_count"}) {
        if (name.ends_with(suffix)) {
          declared = declared || types.count(name.substr(0, name.size() - suffix.size())) > 0;
        }
      }
      EXPECT_TRUE(declared) << line;
    }
  }
  // Families must be declared even without samples: no mailbox was polled here, yet
  // envoy_mailbox_last_poll_success needs its TYPE line.
  for (const char* family :
       {"envoy_build_info", "envoy_mailboxes", "envoy_requests_total", "envoy_replies_total",
        "envoy_polls_total", "envoy_queued_replies", "envoy_oldest_queued_reply_age_seconds",
        "envoy_spooled_requests", "envoy_set_aside_requests", "envoy_poll_duration_seconds",
        "envoy_soap_call_duration_seconds", "envoy_smtp_conversation_duration_seconds",
        "envoy_connection_failures_total", "envoy_mailbox_last_poll_success",
        "envoy_mailbox_last_poll_timestamp_seconds"}) {
    EXPECT_TRUE(types.count(family)) << family;
  }
  EXPECT_TRUE(HasLine(text, std::string("envoy_build_info{version=\"") + kEnvoyVersion + "\"} 1"));
}

TEST(MetricsTextTest, MailboxCountersAndGaugesShowWhatWasCounted) {
  MetricsRegistry registry;
  MailboxMetrics* alice = registry.AddMailbox("alice");
  MailboxMetrics* odd = registry.AddMailbox("odd \"box\"\n");
  // A known name gives the same pointer again, so asking twice does not split the counts, and
  // envoy_mailboxes stays at 2.
  EXPECT_EQ(registry.AddMailbox("alice"), alice) << "one object per name";
  alice->CountRequest(RequestOutcome::kAnswered);
  alice->CountRequest(RequestOutcome::kAnswered);
  alice->CountRequest(RequestOutcome::kSetAside);
  alice->CountReply(ReplyOutcome::kTemporaryFailure);
  alice->CountReply(ReplyOutcome::kGivenUp);
  alice->CountPoll(false, 900);
  // The second argument is when the oldest reply was first tried: 10000 - 7200 = 2800, which
  // Render(10000) turns back into an age of 7200 seconds.
  alice->SetQueuedReplies(3, 10000 - 7200);
  alice->SetSpooledRequests(4);
  alice->SetSetAsideRequests(1);
  alice->AddSetAsideRequest();
  odd->RemoveSetAsideRequest();  // none to remove: stays 0
  odd->CountRequest(RequestOutcome::kRefused);
  odd->SetQueuedReplies(0, 5);  // nothing queued: the age is 0 whatever the time

  const std::string text = registry.Render(10000);
  // Outcomes that never occurred are expected with the value 0, so a scraper sees the series
  // before its first event.
  for (const char* line : {
           "envoy_mailboxes 2",
           "envoy_requests_total{mailbox=\"alice\",outcome=\"answered\"} 2",
           "envoy_requests_total{mailbox=\"alice\",outcome=\"error_reply\"} 0",
           "envoy_requests_total{mailbox=\"alice\",outcome=\"refused\"} 0",
           "envoy_requests_total{mailbox=\"alice\",outcome=\"set_aside\"} 1",
           "envoy_requests_total{mailbox=\"odd \\\"box\\\"\\n\",outcome=\"refused\"} 1",
           "envoy_replies_total{mailbox=\"alice\",outcome=\"delivered\"} 0",
           "envoy_replies_total{mailbox=\"alice\",outcome=\"temporary_failure\"} 1",
           "envoy_replies_total{mailbox=\"alice\",outcome=\"given_up\"} 1",
           "envoy_polls_total{mailbox=\"alice\",outcome=\"failed\"} 1",
           "envoy_polls_total{mailbox=\"alice\",outcome=\"ok\"} 0",
           "envoy_mailbox_last_poll_success{mailbox=\"alice\"} 0",
           "envoy_mailbox_last_poll_timestamp_seconds{mailbox=\"alice\"} 900",
           "envoy_queued_replies{mailbox=\"alice\"} 3",
           "envoy_oldest_queued_reply_age_seconds{mailbox=\"alice\"} 7200",
           "envoy_oldest_queued_reply_age_seconds{mailbox=\"odd \\\"box\\\"\\n\"} 0",
           "envoy_spooled_requests{mailbox=\"alice\"} 4",
           "envoy_set_aside_requests{mailbox=\"alice\"} 2",
           "envoy_set_aside_requests{mailbox=\"odd \\\"box\\\"\\n\"} 0",
       }) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\nin:\n" << text;
  }
  EXPECT_EQ(text.find("envoy_mailbox_last_poll_success{mailbox=\"odd"), std::string::npos)
      << "not polled yet: no sample";

  // Sums over both mailboxes, with the earliest first attempt among those that have replies
  // queued. odd passed 5, which is earlier than 2800, but with nothing queued it must not count.
  const MetricsTotals totals = registry.Totals();
  EXPECT_EQ(totals.mailboxes, 2u);
  EXPECT_EQ(totals.queued_replies, 3u);
  EXPECT_EQ(totals.oldest_first_attempt, 10000 - 7200);
  EXPECT_EQ(totals.spooled_requests, 4u);
  EXPECT_EQ(totals.set_aside_requests, 2u);
}

TEST(MetricsTextTest, HistogramBucketsAreCumulativeWithBoundsInclusive) {
  MetricsRegistry registry;
  DurationHistogram& h = registry.smtp_seconds();
  h.Observe(0.005);   // on the first bound: in it
  h.Observe(0.0051);  // just above: in the next
  h.Observe(2);
  h.Observe(1000);  // above every bound
  h.Observe(-1);    // a clock step back counts as 0
  const std::string text = registry.Render(0);
  // Each bucket includes the smaller ones: 0.005 and the -1 taken as 0 make 2, 0.0051 makes 3, the
  // 2 makes 4 at le=2.5, and 1000 appears only in +Inf, making 5. The sum is 0.005 + 0.0051 + 2 +
  // 1000 + 0 = 1002.0101. The poll histogram was not touched and must still be rendered, with
  // zeros.
  for (const char* line : {
           "# TYPE envoy_smtp_conversation_duration_seconds histogram",
           "envoy_smtp_conversation_duration_seconds_bucket{le=\"0.005\"} 2",
           "envoy_smtp_conversation_duration_seconds_bucket{le=\"0.01\"} 3",
           "envoy_smtp_conversation_duration_seconds_bucket{le=\"1\"} 3",
           "envoy_smtp_conversation_duration_seconds_bucket{le=\"2.5\"} 4",
           "envoy_smtp_conversation_duration_seconds_bucket{le=\"300\"} 4",
           "envoy_smtp_conversation_duration_seconds_bucket{le=\"+Inf\"} 5",
           "envoy_smtp_conversation_duration_seconds_count 5",
           "envoy_smtp_conversation_duration_seconds_sum 1002.0101",
           "envoy_poll_duration_seconds_count 0",
           "envoy_poll_duration_seconds_bucket{le=\"+Inf\"} 0",
       }) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\nin:\n" << text;
  }
}

TEST(MetricsTextTest, ConnectionFailuresAreKeyedByServerAndReason) {
  MetricsRegistry registry;
  registry.CountConnectionFailure("127.0.0.1:25", "refused");
  registry.CountConnectionFailure("127.0.0.1:25", "refused");
  registry.CountConnectionFailure("127.0.0.1:25", "timeout");
  registry.CountConnectionFailure("pop.example:110", "unresolved");
  const std::string text = registry.Render(0);
  EXPECT_TRUE(HasLine(text,
                      "envoy_connection_failures_total{server=\"127.0.0.1:25\",reason=\"refused\"} 2"));
  EXPECT_TRUE(HasLine(text,
                      "envoy_connection_failures_total{server=\"127.0.0.1:25\",reason=\"timeout\"} 1"));
  EXPECT_TRUE(HasLine(
      text, "envoy_connection_failures_total{server=\"pop.example:110\",reason=\"unresolved\"} 1"));
}

TEST(MetricsTextTest, KeyedCountersOverflowIntoOneCounterWhenFull) {
  KeyedCounters counters;
  // The first kSlots keys take a slot each and the last 5 find none, so they are counted together
  // in the overflow, which ForEach reports under an empty key.
  for (size_t i = 0; i < KeyedCounters::kSlots + 5; ++i) counters.Add("key" + std::to_string(i));
  // key0 already owns a slot, so it is still counted by name when the table is full and ends at 2.
  counters.Add("key0");
  size_t keys = 0;
  uint64_t overflow = 0;
  uint64_t key0 = 0;
  counters.ForEach([&](std::string_view key, uint64_t count) {
    if (key.empty()) {
      overflow = count;
    } else {
      ++keys;
      if (key == "key0") key0 = count;
    }
  });
  EXPECT_EQ(keys, KeyedCounters::kSlots);
  EXPECT_EQ(overflow, 5u);
  EXPECT_EQ(key0, 2u);
}

// Sessions count while scrapes read: nothing is lost, and ThreadSanitizer sees no race.
TEST(MetricsTextTest, CountingWhileRenderingLosesNothing) {
  MetricsRegistry registry;
  constexpr int kThreads = 4;
  constexpr int kCounts = 20000;
  std::vector<std::thread> threads;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) (void)registry.Render(0);
  });
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&registry, t] {
      // Four threads share two names, so registration races too, and both threads of a pair must
      // get the same object: box0 ends at 2 * 20000 = 40000.
      MailboxMetrics* mine = registry.AddMailbox("box" + std::to_string(t % 2));
      for (int i = 0; i < kCounts; ++i) {
        mine->CountRequest(RequestOutcome::kAnswered);
        // The threads of a pair overwrite each other's gauge, so its final value is not checked;
        // the call is here to run against the scraper.
        mine->SetQueuedReplies(static_cast<uint64_t>(i), i);
        registry.poll_seconds().Observe(0.001 * (i % 100));
        registry.CountConnectionFailure("server" + std::to_string(i % 7) + ":25", "refused");
      }
    });
  }
  // The counting threads are joined before the scraper is told to stop, so it can render
  // throughout the counting; the Render after both joins sees the final values.
  for (std::thread& thread : threads) thread.join();
  done.store(true);
  scraper.join();
  const std::string text = registry.Render(0);
  EXPECT_TRUE(HasLine(text, "envoy_requests_total{mailbox=\"box0\",outcome=\"answered\"} " +
                                std::to_string(2 * kCounts)));
  EXPECT_TRUE(HasLine(text, "envoy_poll_duration_seconds_count " +
                                std::to_string(kThreads * kCounts)));
  uint64_t failures = 0;
  for (const std::string& line : Lines(text)) {
    if (line.starts_with("envoy_connection_failures_total{")) {
      // The value follows the last space. The 80000 failures are spread over seven servers (11432
      // for server0, 11428 for each of the others), and the sum shows whether one was lost.
      failures += std::stoull(line.substr(line.rfind(' ') + 1));
    }
  }
  EXPECT_EQ(failures, static_cast<uint64_t>(kThreads * kCounts));
}

TEST(MetricsTextTest, StatusTextGivesTheTotals) {
  struct Case {
    MetricsTotals totals;
    int64_t now;
    const char* want;
  };
  // The age is now minus oldest_first_attempt in its largest whole unit, the rest dropped: 7259
  // seconds give 2h. An oldest_first_attempt of 0 leaves the age out even with a reply queued. A
  // count of 1 takes the singular and 0 the plural.
  const Case cases[] = {
      {.totals = {}, .now = 0, .want = "0 replies queued; 0 requests set aside"},
      {.totals = {.queued_replies = 1, .oldest_first_attempt = 100, .set_aside_requests = 1},
       .now = 145,
       .want = "1 reply queued, oldest 45s; 1 request set aside"},
      {.totals = {.queued_replies = 3, .oldest_first_attempt = 1, .set_aside_requests = 2},
       .now = 1 + 2 * 3600 + 59,
       .want = "3 replies queued, oldest 2h; 2 requests set aside"},
      {.totals = {.queued_replies = 2, .oldest_first_attempt = 1}, .now = 1 + 600,
       .want = "2 replies queued, oldest 10min; 0 requests set aside"},
      {.totals = {.queued_replies = 9, .oldest_first_attempt = 1}, .now = 1 + 5 * 86400,
       .want = "9 replies queued, oldest 5d; 0 requests set aside"},
      {.totals = {.queued_replies = 1, .oldest_first_attempt = 0}, .now = 50,
       .want = "1 reply queued; 0 requests set aside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(MetricsStatusText(c.totals, c.now), c.want);
  }
}

}  // namespace
}  // namespace envoy
