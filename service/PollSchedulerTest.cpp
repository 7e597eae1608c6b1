#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "config/ConfigTestRoot.h"
#include "config/ServiceMapEntry.h"
#include "platform/LogEvent.h"
#include "platform/testing/CapturingLogSink.h"
#include "service/PollScheduler.h"

namespace envoy {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the fake sessions saw, shared with the test.
struct Probe {
  std::mutex mutex;  // the sessions' tasks run on the pool's workers
  std::vector<std::string> polls;
  // Sessions in order of deletion, with whether each was busy when deleted.
  std::vector<std::pair<std::string, bool>> deleted;
  // Sessions asked to stop, and made to abandon their request, in order.
  std::vector<std::string> stops;
  std::vector<std::string> abandons;
  std::condition_variable polled;

  std::vector<std::string> Polls() {
    std::lock_guard<std::mutex> lock(mutex);
    return polls;
  }
  bool WaitForPolls(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return polled.wait_for(lock, std::chrono::seconds(30), [&] { return polls.size() >= count; });
  }
  bool WaitForStops(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return polled.wait_for(lock, std::chrono::seconds(30), [&] { return stops.size() >= count; });
  }
  std::vector<std::string> Abandons() {
    std::lock_guard<std::mutex> lock(mutex);
    return abandons;
  }
};

// A clock that moves only when the test moves it, and counts how often it was read.
class FakeClock {
 public:
  Clock::time_point Now() const {
    ++reads_;
    return base_ + Clock::duration(offset_.load());
  }
  void Advance(Clock::duration by) { offset_ += by.count(); }
  size_t reads() const { return reads_.load(); }
  std::function<Clock::time_point()> Function() {
    return [this] { return Now(); };
  }

 private:
  const Clock::time_point base_ = Clock::now();
  std::atomic<Clock::rep> offset_{0};
  mutable std::atomic<size_t> reads_{0};
};

// A session named after its entry's MailboxName, run as a task by the scheduler's pool. Its
// task can be made to take a while (TaskTakes), as a request in hand does; Abandon cuts it
// short at once, RequestStop does not.
class FakeSession : public PolledSession {
 public:
  FakeSession(std::string name, Probe* probe) : name_(std::move(name)), probe_(probe) {}
  ~FakeSession() override {
    std::lock_guard<std::mutex> lock(probe_->mutex);
    probe_->deleted.emplace_back(name_, busy_.load());
  }
  SessionWait RunTask(SessionHost*) override {
    busy_ = true;
    {
      std::lock_guard<std::mutex> lock(probe_->mutex);
      probe_->polls.push_back(name_);
      probe_->polled.notify_all();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, takes_, [this] { return abandoned_; });
    wake_.wait(lock, [this] { return !held_ || abandoned_; });
    takes_ = milliseconds(0);
    busy_ = false;
    return SessionWait::Nothing();
  }
  bool IsBusy() const override { return busy_; }
  void RequestStop() override {
    std::lock_guard<std::mutex> lock(probe_->mutex);
    probe_->stops.push_back(name_);
    probe_->polled.notify_all();
  }
  void Abandon() override {
    {
      std::lock_guard<std::mutex> lock(probe_->mutex);
      probe_->abandons.push_back(name_);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    wake_.notify_all();
  }
  void TaskTakes(milliseconds time) {
    std::lock_guard<std::mutex> lock(mutex_);
    takes_ = time;
  }
  // The next task holds its request until Finish() or Abandon().
  void HoldTask() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    wake_.notify_all();
  }

 private:
  const std::string name_;
  Probe* const probe_;
  std::atomic<bool> busy_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  milliseconds takes_{0};
  bool held_ = false;
  bool abandoned_ = false;
};

// A record with the mailbox `name` and the Enabled field `enabled`.
std::string Record(const std::string& name, const std::string& enabled) {
  return "pop.example;110;" + name + ";secret;http://soap/;urn:a;smtp.example;25;gw;gw@example;" +
         enabled + ";;1;0;;";
}

class PollSchedulerTest : public ScratchRootTest {
 protected:

  void WriteSettings(const std::map<std::string, std::string>& entries,
                     const std::string* interval_bytes = nullptr, uint32_t workers = 0) {
    std::unique_ptr<SettingsStore> store;
    std::string err;
    ASSERT_EQ(SettingsStore::Open(SettingsStore::DefaultPath(), &store, &err), kStoreOk) << err;
    StoreKey product;
    ASSERT_EQ(store->CreateKey(Hive::LocalMachine, kProductKeyPath, &product), kStoreOk);
    if (interval_bytes) {
      ASSERT_EQ(store->SetValue(product, kPollingIntervalValueName,
                                StoreValue{kRegDword, *interval_bytes}),
                kStoreOk);
    }
    if (workers != 0) {
      const std::string bytes{static_cast<char>(workers), 0, 0, 0};
      ASSERT_EQ(store->SetValue(product, kWorkerThreadsValueName, StoreValue{kRegDword, bytes}),
                kStoreOk);
    }
    StoreKey mappings;
    ASSERT_EQ(store->CreateKey(Hive::LocalMachine,
                               std::string(kProductKeyPath) + "\\" + kMappingsKeyName, &mappings),
              kStoreOk);
    for (const auto& [name, record] : entries) {
      ASSERT_EQ(store->SetValue(mappings, name, StoreValue{kRegSz, record + '\0'}), kStoreOk);
    }
  }

  // A scheduler whose sessions are FakeSessions and whose timer is recorded, not run.
  std::unique_ptr<PollScheduler> NewScheduler(unsigned timer_result = kPollTimerId,
                                              size_t fail_at_session = SIZE_MAX,
                                              FakeClock* clock = nullptr) {
    return std::make_unique<PollScheduler>(
        [this, timer_result](unsigned id, uint64_t interval_ms, std::function<void()>) {
          ++timers_armed_;
          timer_request_id_ = id;
          timer_interval_ms_ = interval_ms;
          return timer_result;
        },
        [this, fail_at_session](const std::string& name, const ServiceMapEntry& entry,
                                const GatewayConfig&) -> std::unique_ptr<PolledSession> {
          EXPECT_EQ(name, entry.MailboxName);
          if (sessions_.size() == fail_at_session) return nullptr;
          auto session = std::make_unique<FakeSession>(entry.MailboxName, &probe_);
          sessions_[entry.MailboxName] = session.get();
          return session;
        },
        clock != nullptr ? clock->Function() : nullptr);
  }

  testing::CapturingLogSink sink_;
  Probe probe_;
  std::map<std::string, FakeSession*> sessions_;
  int timers_armed_ = 0;
  unsigned timer_request_id_ = 0;
  uint64_t timer_interval_ms_ = 0;
};

// With one worker, the sessions run in the order of the entries at every tick.
TEST_F(PollSchedulerTest, EnabledEntriesArePolledInByteOrderEveryTick) {
  WriteSettings({{"beta", Record("beta", "1")},
                 {"Alpha", Record("Alpha", "")},
                 {"alpha2", Record("alpha2", "1")},
                 {"Gamma", Record("Gamma", "10")},
                 {"delta", Record("delta", "0")}},
                nullptr, /*workers=*/1);
  auto scheduler = NewScheduler();
  ASSERT_TRUE(scheduler->Start());
  EXPECT_EQ(scheduler->session_count(), 3u);
  EXPECT_EQ(scheduler->pool()->worker_count(), 1u);
  EXPECT_EQ(timer_request_id_, 888u);
  EXPECT_EQ(timer_interval_ms_, 600000u);
  EXPECT_EQ(scheduler->timer_id(), 888u);
  EXPECT_TRUE(probe_.Polls().empty()) << "no poll at start";

  scheduler->OnTick();
  ASSERT_TRUE(probe_.WaitForPolls(3));
  // The last task's end and the worker's bookkeeping come just after its poll.
  while (scheduler->pool()->counts().working != 0) std::this_thread::sleep_for(milliseconds(1));
  scheduler->OnTick();
  ASSERT_TRUE(probe_.WaitForPolls(6));
  EXPECT_EQ(probe_.Polls(),
            (std::vector<std::string>{"Alpha", "alpha2", "beta", "Alpha", "alpha2", "beta"}));
  EXPECT_TRUE(sink_.Texts().empty());
}

// The status line counts the sessions that work, wait for a worker, and idle.
TEST_F(PollSchedulerTest, StatusLineCountsWorkingWaitingAndIdleSessions) {
  WriteSettings({{"a", Record("a", "1")}, {"b", Record("b", "1")}, {"c", Record("c", "1")}},
                nullptr, /*workers=*/1);
  auto scheduler = NewScheduler();
  ASSERT_TRUE(scheduler->Start());
  EXPECT_EQ(scheduler->StatusText(),
            "Polling 3 mailboxes every 600 s; 0 working, 0 waiting, 3 idle; 0 replies queued; 0 "
            "requests set aside");
  sessions_["a"]->TaskTakes(milliseconds(60000));
  scheduler->OnTick();
  ASSERT_TRUE(probe_.WaitForPolls(1));
  EXPECT_EQ(scheduler->StatusText(),
            "Polling 3 mailboxes every 600 s; 1 working, 2 waiting, 0 idle; 0 replies queued; 0 "
            "requests set aside");
}

// Two entries of one store on the same mailbox of the same server are reported, both still run;
// another server, another mailbox or a disabled entry is not a clash.
TEST_F(PollSchedulerTest, EntriesOnTheSameMailboxAreReportedAtStart) {
  const auto record = [](const std::string& host, const std::string& mailbox,
                         const std::string& enabled) {
    return host + ";110;" + mailbox + ";secret;http://soap/;urn:a;smtp.example;25;gw;gw@example;" +
           enabled + ";;1;0;;";
  };
  WriteSettings({{"a-orders", record("pop.example", "orders", "1")},
                 {"b-orders-again", record("POP.Example", "orders", "1")},
                 {"c-orders-imap", record("imaps://pop.example:993/INBOX", "orders", "1")},
                 {"d-other-server", record("pop2.example", "orders", "1")},
                 {"e-other-mailbox", record("pop.example", "Orders", "1")},
                 {"f-disabled", record("pop.example", "orders", "0")}});
  size_t created = 0;
  PollScheduler scheduler([](unsigned id, uint64_t, std::function<void()>) { return id; },
                          [&](const std::string& name, const ServiceMapEntry&,
                              const GatewayConfig&) -> std::unique_ptr<PolledSession> {
                            ++created;
                            return std::make_unique<FakeSession>(name, &probe_);
                          });
  ASSERT_TRUE(scheduler.Start());
  EXPECT_EQ(created, 5u);
  EXPECT_EQ(sink_.Texts(),
            (std::vector<std::string>{
                "Entries a-orders and b-orders-again both poll mailbox orders on POP.Example: "
                "each request would be fetched by both",
                "Entries a-orders and c-orders-imap both poll mailbox orders on pop.example: "
                "each request would be fetched by both"}));
}

TEST_F(PollSchedulerTest, EmptyTableStartsTheTimerAndTicksDoNothing) {
  auto scheduler = NewScheduler();
  ASSERT_TRUE(scheduler->Start());
  EXPECT_EQ(scheduler->session_count(), 0u);
  EXPECT_EQ(timers_armed_, 1);
  scheduler->OnTick();
  EXPECT_TRUE(probe_.Polls().empty());
  EXPECT_EQ(scheduler->StatusText(),
            "Polling 0 mailboxes every 600 s; 0 working, 0 waiting, 0 idle; 0 replies queued; 0 "
            "requests set aside");
}

TEST_F(PollSchedulerTest, IntervalIsComputedInSixtyFourBits) {
  struct Case {
    uint32_t seconds;
    uint64_t ms;
  } cases[] = {{1, 1000},
               {600, 600000},
               {4294967, 4294967000},           // just below 2^32 ms
               {4294968, 4294968000},           // beyond 2^32 ms: would wrap in 32 bits
               {4294967295u, 4294967295000u}};  // the largest stored value
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(PollScheduler::PollingIntervalMs(c.seconds), c.ms);
  }
}

TEST_F(PollSchedulerTest, ZeroIntervalPollsAtTheDefaultAndSaysSo) {
  std::string zero("\0\0\0\0", 4);
  WriteSettings({}, &zero);
  auto scheduler = NewScheduler();
  ASSERT_TRUE(scheduler->Start());
  EXPECT_EQ(scheduler->config().PollingInterval, 0u);
  EXPECT_EQ(timer_interval_ms_, 600000u);
  EXPECT_EQ(sink_.Texts(),
            (std::vector<std::string>{"PollingInterval 0 is not usable; polling every 600 seconds "
                                      "instead"}));
}

TEST_F(PollSchedulerTest, UnreadableSettingsLeaveNoSessionAndNoTimer) {
  WriteSettings({{"a", Record("a", "1")}});
  setenv("ENVOY_ROOT", "/dev/null/nowhere", 1);  // the store cannot be opened below a file
  auto scheduler = NewScheduler();
  EXPECT_FALSE(scheduler->Start());
  EXPECT_EQ(scheduler->session_count(), 0u);
  EXPECT_EQ(timers_armed_, 0);
  EXPECT_EQ(sink_.Texts(), (std::vector<std::string>{"Attempt to read Registry settings failed!"}));
}

TEST_F(PollSchedulerTest, SessionThatCannotBeMadeKeepsEarlierOnesAndArmsNoTimer) {
  WriteSettings({{"a", Record("a", "1")}, {"b", Record("b", "1")}, {"c", Record("c", "1")}});
  auto scheduler = NewScheduler(kPollTimerId, /*fail_at_session=*/1);
  EXPECT_FALSE(scheduler->Start());
  EXPECT_EQ(scheduler->session_count(), 1u);
  EXPECT_EQ(timers_armed_, 0);
  EXPECT_EQ(sink_.Texts(), (std::vector<std::string>{"Attempt to intialize failed!"}));
}

TEST_F(PollSchedulerTest, TimerThatCannotBeArmedIsReportedTwice) {
  WriteSettings({{"a", Record("a", "1")}});
  auto scheduler = NewScheduler(/*timer_result=*/0);
  EXPECT_FALSE(scheduler->Start());
  EXPECT_EQ(scheduler->session_count(), 1u);
  EXPECT_EQ(sink_.Texts(), (std::vector<std::string>{"Attempt to create Polling Timer failed!",
                                                     "Attempt to intialize failed!"}));
}

// The stop never waits on a peer. On a clock that moves only when the test moves it: a session
// that finishes its request within the grace is deleted idle and not pushed, and the stop ends
// with it, the grace not yet up; one still busy when the grace is up, and not before, is made to
// abandon its request. (How long a real stop takes is envoyd's, in bench/e2e/run_stop_bench.py.)
TEST_F(PollSchedulerTest, StopGivesBusySessionsAGraceThenAbandonsWhatTheyHold) {
  struct Case {
    const char* name;
    bool finishes;        // session a finishes its request 300 ms into the stop; b is idle
    milliseconds took;    // on the test's clock, from the stop to its end
    std::vector<std::string> abandons;
  } cases[] = {
      {"finishes within the grace", true, milliseconds(300), {}},
      {"still busy after it", false, milliseconds(kStopGraceMs), {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(probe_.mutex);
      probe_.polls.clear();
      probe_.deleted.clear();
      probe_.stops.clear();
      probe_.abandons.clear();
    }
    FakeClock clock;
    WriteSettings({{"a", Record("a", "1")}, {"b", Record("b", "1")}});
    auto scheduler = NewScheduler(kPollTimerId, SIZE_MAX, &clock);
    ASSERT_TRUE(scheduler->Start());
    sessions_["a"]->HoldTask();
    scheduler->OnTick();
    ASSERT_TRUE(probe_.WaitForPolls(2));
    const size_t texts_before = sink_.Texts().size();
    const Clock::time_point stop = clock.Now();
    const WorkerPool* scheduler_pool = scheduler->pool();
    std::atomic<bool> ended{false};
    std::thread tear_down([&] {
      scheduler.reset();
      ended = true;
    });
    // The grace is measured from before the first RequestStop.
    EXPECT_TRUE(probe_.WaitForStops(2));
    if (c.finishes) {
      clock.Advance(c.took);
      sessions_["a"]->Finish();
    } else {
      clock.Advance(c.took - milliseconds(1));
      // The tear-down has looked at the clock a few times since: nothing abandoned yet.
      const size_t reads = clock.reads();
      while (clock.reads() < reads + 5 && !ended) std::this_thread::sleep_for(milliseconds(1));
      EXPECT_TRUE(probe_.Abandons().empty()) << "abandoned before the grace was up";
      clock.Advance(milliseconds(1));
    }
    // A ceiling, not a figure: the tear-down ends at the event above.
    const Clock::time_point ceiling = Clock::now() + std::chrono::seconds(30);
    while (!ended && Clock::now() < ceiling) std::this_thread::sleep_for(milliseconds(1));
    if (!ended) {
      std::string running;
      for (PolledSession* session : scheduler_pool->RunningSessions()) {
        for (const auto& [name, fake] : sessions_) {
          if (fake == session) running += " " + name;
        }
      }
      ADD_FAILURE() << "the stop did not end when the session did: a busy "
                    << sessions_["a"]->IsBusy() << ", b busy " << sessions_["b"]->IsBusy()
                    << ", running on the pool:" << running << ", clock read " << clock.reads()
                    << " times";
    }
    // Moves the clock on until the stop has ended, so that a failure does not hang the test.
    while (!ended) {
      clock.Advance(std::chrono::hours(1));
      std::this_thread::sleep_for(milliseconds(10));
    }
    tear_down.join();
    EXPECT_EQ(clock.Now() - stop, c.took) << "no time passed on the clock after the event";
    EXPECT_EQ(probe_.stops, (std::vector<std::string>{"a", "b"})) << "every session is asked";
    EXPECT_EQ(probe_.abandons, c.abandons);
    EXPECT_EQ(probe_.deleted,
              (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", false}}))
        << "never deleted under its thread";
    std::vector<std::string> texts = sink_.Texts();
    texts.erase(texts.begin(), texts.begin() + static_cast<ptrdiff_t>(texts_before));
    if (c.abandons.empty()) {
      EXPECT_TRUE(texts.empty());
    } else {
      EXPECT_EQ(texts, (std::vector<std::string>{
                           "Session a still busy 1500 ms after the stop; the request in hand is "
                           "abandoned and answered after the next start"}));
    }
  }
}

}  // namespace
}  // namespace envoy
