#include "service/WorkerPool.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "net/ServerShare.h"
#include "platform/testing/CapturingLogSink.h"
#include "service/SessionQueue.h"

namespace envoy {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock that moves only when told to.
class FakeClock {
 public:
  Clock::time_point Now() const { return base_ + Clock::duration(offset_.load()); }
  void Advance(Clock::duration by) { offset_ += by.count(); }
  std::function<Clock::time_point()> Function() {
    return [this] { return Now(); };
  }

 private:
  const Clock::time_point base_ = Clock::now();
  std::atomic<Clock::rep> offset_{0};
};

// A door the tasks wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the tasks did: the order they started in, and how many ran at once, in all and per
// server.
class Recorder {
 public:
  void Started(const std::string& name, const std::string& server) {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.push_back(name);
    most_ = std::max(most_, ++now_);
    most_by_server_[server] = std::max(most_by_server_[server], ++now_by_server_[server]);
    cv_.notify_all();
  }
  void Ended(const std::string& server) {
    std::lock_guard<std::mutex> lock(mutex_);
    --now_;
    --now_by_server_[server];
    ++ended_;
    cv_.notify_all();
  }
  void Asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++asked_;
    cv_.notify_all();
  }
  bool WaitForAsked(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, seconds(30), [&] { return asked_ >= count; });
  }
  // Waits until `count` tasks have started (true) or 30 s have passed (a ceiling: each wait
  // here returns at its event).
  bool WaitForRuns(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, seconds(30), [&] { return runs_.size() >= count; });
  }
  bool WaitForEnded(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, seconds(30), [&] { return ended_ >= count; });
  }
  std::vector<std::string> runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }
  int most() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_;
  }
  int most_by_server(const std::string& server) {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_by_server_[server];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> runs_;
  int now_ = 0, most_ = 0;
  size_t ended_ = 0;
  size_t asked_ = 0;
  std::map<std::string, int> now_by_server_, most_by_server_;
};

// A session whose task is `body` (run between the recorder's Started and Ended).
class TaskSession : public PolledSession {
 public:
  TaskSession(std::string name, Recorder* recorder, std::string server = {})
      : name_(std::move(name)), server_(std::move(server)), recorder_(recorder) {}
  bool IsBusy() const override { return running_; }
  std::string ServerKey() const override { return server_; }
  bool SelfScheduled() const override { return self_scheduled; }
  bool LastFailureWasServerLimit() const override {
    const bool limit = server_limit;
    Recorder* recorder = recorder_;
    recorder->Asked();  // the worker's last use of the session after its task
    return limit;
  }
  SessionWait RunTask(SessionHost* host) override {
    host_ = host;
    next = SessionWait::Nothing();
    EXPECT_FALSE(running_.exchange(true)) << name_ << " run twice at once";
    recorder_->Started(name_, server_);
    if (body) body(this);
    running_ = false;
    recorder_->Ended(server_);
    return next;
  }
  SessionHost* host() const { return host_; }

  std::function<void(TaskSession*)> body;
  SessionWait next;  // what the task returns: set by `body`
  bool self_scheduled = false;
  std::atomic<bool> server_limit{false};

 private:
  const std::string name_;
  const std::string server_;
  Recorder* const recorder_;
  SessionHost* host_ = nullptr;
  std::atomic<bool> running_{false};
};

class WorkerPoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<WorkerPool> NewPool(unsigned workers, unsigned cap = 0) {
    WorkerPool::Options options;
    options.workers = workers;
    if (cap != 0) options.share = share_ = std::make_shared<ServerShare>(cap);
    options.now = clock_.Function();
    bool started = false;
    std::string err;
    auto pool = std::make_unique<WorkerPool>(std::move(options), &started, &err);
    EXPECT_TRUE(started) << err;
    return pool;
  }
  TaskSession* Add(WorkerPool* pool, const std::string& name, const std::string& server = {}) {
    sessions_.push_back(std::make_unique<TaskSession>(name, &recorder_, server));
    pool->Add(sessions_.back().get(), name, "pop.example");
    return sessions_.back().get();
  }
  void TearDown() override {
    for (Gate* gate : gates_) gate->Open();
  }
  // Waits until `working` tasks are running: a task's end is recorded inside its RunTask, a
  // moment before the worker has put the session back.
  static void Settle(WorkerPool* pool, size_t working = 0) {
    const Clock::time_point deadline = Clock::now() + seconds(30);
    while (pool->counts().working != working && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(pool->counts().working, working);
  }
  Gate* NewGate() {
    gates_store_.push_back(std::make_unique<Gate>());
    gates_.push_back(gates_store_.back().get());
    return gates_.back();
  }

  testing::CapturingLogSink sink_;
  FakeClock clock_;
  Recorder recorder_;
  std::shared_ptr<ServerShare> share_;
  std::vector<std::unique_ptr<Gate>> gates_store_;
  std::vector<Gate*> gates_;
  // Declared last: deleted first, after the pools the tests hold have been deleted.
  std::vector<std::unique_ptr<TaskSession>> sessions_;
};

// A pool of one runs the due sessions in the order they became due; a session due again while
// it is queued or running is not queued twice, and a running one gets one busy report when it
// becomes busy past its tick and one with the number of ticks it skipped when it ends.
TEST_F(WorkerPoolTest, PoolOfOneRunsInOrderQueuesNoSessionTwiceAndReportsBusyTwice) {
  auto pool = NewPool(1);
  Gate* gate = NewGate();
  TaskSession* a = Add(pool.get(), "a");
  Add(pool.get(), "b");
  Add(pool.get(), "c");
  auto first_run = std::make_shared<std::atomic<bool>>(true);
  a->body = [gate, first_run](TaskSession*) {
    if (first_run->exchange(false)) gate->Wait();
  };
  pool->Tick();
  ASSERT_TRUE(recorder_.WaitForRuns(1));
  pool->Tick();  // a running, b and c queued: nothing is queued again
  pool->Tick();
  EXPECT_EQ(pool->counts().working, 1u);
  EXPECT_EQ(pool->counts().waiting, 2u);
  EXPECT_EQ(sink_.Texts(), (std::vector<std::string>{
                               "Busy; no connection attempted for mailbox <a> on POP server "
                               "<pop.example>."}));
  gate->Open();
  ASSERT_TRUE(recorder_.WaitForEnded(3));
  Settle(pool.get());
  EXPECT_EQ(recorder_.runs(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(sink_.Texts().back(),
            "No longer busy: mailbox <a> on POP server <pop.example> skipped 2 polls while busy.");
  pool->Tick();
  ASSERT_TRUE(recorder_.WaitForEnded(6));
  EXPECT_EQ(recorder_.runs(), (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));
  EXPECT_EQ(sink_.Texts().size(), 2u) << "a run that skipped no tick reports nothing";
}

// A session that is always due (it asks to run again at once every time) goes to the back of
// the line each time: sessions that become due meanwhile run before its next run.
TEST_F(WorkerPoolTest, SessionAlwaysDueDoesNotStarveTheOthers) {
  auto pool = NewPool(1);
  Gate* gate = NewGate();
  std::atomic<int> hog_runs{0};
  TaskSession* hog = Add(pool.get(), "hog");
  hog->body = [this, gate, &hog_runs](TaskSession* self) {
    const int run = ++hog_runs;
    if (run < 20) self->next = SessionWait::At(clock_.Now());
    if (run == 3) gate->Wait();
  };
  for (const char* name : {"b", "c", "d"}) Add(pool.get(), name);
  pool->Tick();
  ASSERT_TRUE(recorder_.WaitForRuns(6));
  pool->Tick();  // while hog's third run is in hand
  gate->Open();
  ASSERT_TRUE(recorder_.WaitForEnded(19 + 6));
  Settle(pool.get());  // the worker still holds the last session a moment after its end
  std::vector<std::string> runs = recorder_.runs();
  runs.resize(10);
  EXPECT_EQ(runs, (std::vector<std::string>{"hog", "b", "c", "d", "hog", "hog", "b", "c", "d",
                                            "hog"}));
}

// A slow session beside fast ones holds one worker; the fast ones go on at every tick on the
// others, and the slow one's skipped ticks are counted in one report at its end.
TEST_F(WorkerPoolTest, SlowSessionHoldsOneWorkerWhileFastOnesGoOn) {
  auto pool = NewPool(2);
  Gate* gate = NewGate();
  TaskSession* slow = Add(pool.get(), "slow");
  slow->body = [gate](TaskSession*) { gate->Wait(); };
  for (int i = 0; i < 6; ++i) Add(pool.get(), "fast" + std::to_string(i));
  size_t expected = 1;
  for (int tick = 0; tick < 5; ++tick) {
    pool->Tick();
    expected += 6;
    ASSERT_TRUE(recorder_.WaitForEnded(expected - 1)) << "tick " << tick;
    Settle(pool.get(), 1);
  }
  const std::vector<std::string> runs = recorder_.runs();
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "slow"), 1);
  gate->Open();
  ASSERT_TRUE(recorder_.WaitForEnded(expected));
  Settle(pool.get());
  pool.reset();
  EXPECT_EQ(sink_.Texts(),
            (std::vector<std::string>{
                "Busy; no connection attempted for mailbox <slow> on POP server <pop.example>.",
                "No longer busy: mailbox <slow> on POP server <pop.example> skipped 4 polls "
                "while busy."}));
  EXPECT_EQ(recorder_.most(), 2);
}

// However many sessions are due, no more run at once than there are workers, and no more of
// one server than its share; a server at its cap holds up none of the others' sessions.
TEST_F(WorkerPoolTest, WorkersAndServerShareBoundWhatRunsAtOnce) {
  auto pool = NewPool(4, /*cap=*/2);
  auto pause = [](TaskSession*) { std::this_thread::sleep_for(milliseconds(20)); };
  for (int i = 0; i < 12; ++i) Add(pool.get(), "a" + std::to_string(i), "a:110")->body = pause;
  for (int i = 0; i < 4; ++i) Add(pool.get(), "b" + std::to_string(i), "b:110")->body = pause;
  for (int i = 0; i < 4; ++i) Add(pool.get(), "c" + std::to_string(i))->body = pause;
  pool->Tick();
  ASSERT_TRUE(recorder_.WaitForEnded(20));
  EXPECT_EQ(recorder_.most(), 4);
  EXPECT_EQ(recorder_.most_by_server("a:110"), 2);
  EXPECT_EQ(recorder_.most_by_server("b:110"), 2);
  // b's sessions queued behind all of a's, yet ran while a's waited for a slot.
  std::vector<std::string> runs = recorder_.runs();
  auto last_b = std::find(runs.begin(), runs.end(), "b3");
  EXPECT_LT(last_b - runs.begin(), 10);
  Settle(pool.get());
  EXPECT_EQ(share_->InUse("a:110"), 0u) << "every slot given back";
}

// The mailbox server's slot covers the conversation only: sessions that gave it back and wait
// on their processing (a slow SOAP service) hold up no other session of their server, and a
// second conversation in the same run takes the slot again, waiting for it.
TEST_F(WorkerPoolTest, ServerSlotIsGivenBackWhenTheConversationEnds) {
  auto pool = NewPool(4, /*cap=*/1);
  Gate* processing = NewGate();
  for (int i = 0; i < 2; ++i) {
    Add(pool.get(), "slow" + std::to_string(i), "pop:110")->body = [processing](TaskSession* s) {
      s->host()->GiveBackServerSlot(s);
      s->host()->GiveBackServerSlot(s);  // nothing more to give
      processing->Wait();
    };
  }
  Add(pool.get(), "fast", "pop:110");
  pool->Tick();
  ASSERT_TRUE(recorder_.WaitForEnded(1)) << "the fast session ran beside the slow ones";
  EXPECT_EQ(recorder_.runs().back(), "fast");
  Settle(pool.get(), 2);
  EXPECT_EQ(share_->InUse("pop:110"), 0u);

  // Again: one session's second conversation waits for the slot that another holds.
  Gate* holding = NewGate();
  std::atomic<bool> refused{false}, taken{false};
  TaskSession* again = Add(pool.get(), "again", "pop:110");
  again->body = [&, holding](TaskSession* s) {
    s->host()->GiveBackServerSlot(s);
    const Clock::time_point deadline = Clock::now() + seconds(20);
    while (share_->InUse("pop:110") == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));  // the holder takes the slot given back
    }
    refused = !s->host()->TakeServerSlot(s, nullptr, Clock::now() + milliseconds(50));
    holding->Open();
    taken = s->host()->TakeServerSlot(s, nullptr, deadline);
    EXPECT_EQ(share_->InUse("pop:110"), 1u);
    EXPECT_TRUE(s->host()->TakeServerSlot(s, nullptr, Clock::now())) << "held already";
  };
  Add(pool.get(), "holder", "pop:110")->body = [holding](TaskSession*) { holding->Wait(); };
  pool->Tick();  // fast, again, then the holder on the slot that "again" gave back
  ASSERT_TRUE(recorder_.WaitForEnded(4));
  processing->Open();
  ASSERT_TRUE(recorder_.WaitForEnded(6));
  Settle(pool.get());
  EXPECT_TRUE(refused);
  EXPECT_TRUE(taken);
  EXPECT_EQ(share_->InUse("pop:110"), 0u) << "given back when the run ended";
}

// A server that refused because of its own limits is held back: none of its sessions starts
// before the backoff has passed (the others' go on), then they go on in order.
TEST_F(WorkerPoolTest, ServerAtItsOwnLimitIsHeldBack) {
  auto pool = NewPool(1, /*cap=*/5);
  TaskSession* first = Add(pool.get(), "first", "pop:110");
  first->server_limit = true;
  Add(pool.get(), "second", "pop:110");
  Add(pool.get(), "other", "other:110");
  pool->Tick();
  ASSERT_TRUE(recorder_.WaitForEnded(2));
  Settle(pool.get());
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(recorder_.runs(), (std::vector<std::string>{"first", "other"}));
  clock_.Advance(kServerBackoffFirst);
  pool->Kick();
  ASSERT_TRUE(recorder_.WaitForEnded(3));
  EXPECT_EQ(recorder_.runs().back(), "second");

}

// WakeAt parks a session until its time on the pool's clock; a tick does not queue a parked
// session.
TEST_F(WorkerPoolTest, WakeAtRunsTheSessionAtItsTime) {
  auto pool = NewPool(1);
  TaskSession* s = Add(pool.get(), "s");
  s->body = [this](TaskSession* self) {
    self->next = SessionWait::At(clock_.Now() + seconds(10));
  };
  pool->Tick();
  ASSERT_TRUE(recorder_.WaitForEnded(1));
  Settle(pool.get());
  pool->Tick();
  clock_.Advance(seconds(9));
  pool->Kick();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(recorder_.runs().size(), 1u);
  EXPECT_EQ(pool->counts().idle, 1u);
  clock_.Advance(seconds(2));
  pool->Kick();
  ASSERT_TRUE(recorder_.WaitForEnded(2));
  // The end is recorded inside the task: the worker still holds the session a moment after.
  Settle(pool.get());
}

// WatchIdle: a parked IMAP session holds no worker; it runs again when its descriptor becomes
// readable or at its renewal time, whichever comes first. The stop stops watching it.
TEST_F(WorkerPoolTest, WatchIdleRunsTheSessionWhenItsConnectionSpeaksOrAtRenewal) {
  auto pool = NewPool(1);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TaskSession* idle = Add(pool.get(), "idle");
  idle->self_scheduled = true;
  Add(pool.get(), "pop");
  std::atomic<int> runs{0};
  idle->body = [this, fds, &runs](TaskSession* self) {
    char byte;
    if (runs++ > 0) {
      EXPECT_EQ(read(fds[0], &byte, 1), runs == 2 ? 1 : -1);
    }
    self->next = SessionWait::Descriptor(fds[0], clock_.Now() + seconds(1740));
  };
  pool->Tick();  // both start: the IMAP session has asked for nothing yet
  ASSERT_TRUE(recorder_.WaitForEnded(2));
  Settle(pool.get());
  pool->Tick();  // only the POP3 session: the IMAP one is parked
  ASSERT_TRUE(recorder_.WaitForEnded(3));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(pool->counts().working, 0u) << "the parked session holds no worker";

  // The renewal is 1740 s away on a clock that stands still: only the byte can wake it.
  ASSERT_EQ(write(fds[1], "*", 1), 1);
  ASSERT_TRUE(recorder_.WaitForEnded(4));
  EXPECT_EQ(runs.load(), 2);

  // Nothing to read: the renewal time brings it back (read then finds nothing; non-blocking).
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  clock_.Advance(seconds(1740));
  pool->Kick();
  ASSERT_TRUE(recorder_.WaitForEnded(5));
  EXPECT_EQ(runs.load(), 3);

  pool->StopStarting();
  ASSERT_EQ(write(fds[1], "*", 1), 1);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(runs.load(), 3) << "no longer watched after the stop";
  EXPECT_TRUE(pool->Join());
  close(fds[0]);
  close(fds[1]);
}

// Prompt work goes before the polls in line: an IDLE connection that speaks (pushed mail) runs
// before the polls a tick queued ahead of it, and so does a poll already in line that an order
// asks for from outside its run; a prompt run that asks to go on stays prompt. The polls then
// run in their order.
TEST_F(WorkerPoolTest, PushedMailAndOrdersRunBeforeThePollsInLine) {
  auto pool = NewPool(1);
  Gate* gate = NewGate();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::atomic<int> blocker_runs{0}, idle_runs{0};
  Add(pool.get(), "blocker")->body = [gate, &blocker_runs](TaskSession*) {
    if (++blocker_runs == 2) gate->Wait();
  };
  TaskSession* idle = Add(pool.get(), "idle");
  idle->self_scheduled = true;
  idle->body = [this, fds, &idle_runs](TaskSession* self) {
    const int run = ++idle_runs;
    if (run == 2) {
      char byte;
      EXPECT_EQ(read(fds[0], &byte, 1), 1);
      self->next = SessionWait::At(clock_.Now());  // its work goes on
      return;
    }
    self->next = SessionWait::Descriptor(fds[0], clock_.Now() + seconds(1740));
  };
  std::vector<TaskSession*> polls;
  for (int i = 0; i < 6; ++i) polls.push_back(Add(pool.get(), "p" + std::to_string(i)));
  pool->Tick();  // every session once; the IMAP one parks on its connection
  ASSERT_TRUE(recorder_.WaitForEnded(8));
  Settle(pool.get());

  pool->Tick();  // the blocker holds the worker; the six polls wait behind it
  ASSERT_TRUE(recorder_.WaitForRuns(9));
  ASSERT_EQ(write(fds[1], "*", 1), 1);
  const Clock::time_point deadline = Clock::now() + seconds(30);
  while (pool->counts().waiting != 7 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(pool->counts().waiting, 7u) << "the pushed mail is queued behind the polls";
  pool->WakeAt(polls[4], clock_.Now());  // an order for p4, from outside its run
  gate->Open();
  ASSERT_TRUE(recorder_.WaitForEnded(8 + 9));
  Settle(pool.get());
  std::vector<std::string> runs = recorder_.runs();
  runs.erase(runs.begin(), runs.begin() + 8);
  EXPECT_EQ(runs, (std::vector<std::string>{"blocker", "idle", "p4", "idle", "p0", "p1", "p2",
                                            "p3", "p5"}));
  EXPECT_EQ(idle_runs.load(), 3) << "parked again after its work";
  pool.reset();
  close(fds[0]);
  close(fds[1]);
}

// An IDLE due for renewal waits in line behind the polls as routine work, but mail pushed to it
// meanwhile moves it up: it runs before the polls queued ahead of it.
TEST_F(WorkerPoolTest, PushedMailMovesUpAnIdleQueuedForItsRenewal) {
  auto pool = NewPool(1);
  Gate* gate = NewGate();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::atomic<int> blocker_runs{0}, idle_runs{0};
  Add(pool.get(), "blocker")->body = [gate, &blocker_runs](TaskSession*) {
    if (++blocker_runs == 2) gate->Wait();
  };
  TaskSession* idle = Add(pool.get(), "idle");
  idle->self_scheduled = true;
  idle->body = [this, fds, &idle_runs](TaskSession* self) {
    if (++idle_runs == 2) {
      char byte;
      EXPECT_EQ(read(fds[0], &byte, 1), 1) << "it runs for the pushed mail";
    }
    self->next = SessionWait::Descriptor(fds[0], clock_.Now() + seconds(1));
  };
  for (int i = 0; i < 3; ++i) Add(pool.get(), "p" + std::to_string(i));
  pool->Tick();
  ASSERT_TRUE(recorder_.WaitForEnded(5));
  Settle(pool.get());

  pool->Tick();  // the blocker holds the worker, the polls wait
  ASSERT_TRUE(recorder_.WaitForRuns(6));
  clock_.Advance(seconds(1));  // the renewal is due: the IDLE queues behind the polls
  pool->Kick();
  const Clock::time_point deadline = Clock::now() + seconds(30);
  while (pool->counts().waiting != 4 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(pool->counts().waiting, 4u);
  EXPECT_EQ(pool->counts().waiting_prompt, 0u);
  ASSERT_EQ(write(fds[1], "*", 1), 1);
  while (pool->counts().waiting_prompt != 1 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(pool->counts().waiting_prompt, 1u) << "the pushed mail made it prompt";
  gate->Open();
  ASSERT_TRUE(recorder_.WaitForEnded(5 + 5));
  Settle(pool.get());
  std::vector<std::string> runs = recorder_.runs();
  runs.erase(runs.begin(), runs.begin() + 5);
  EXPECT_EQ(runs, (std::vector<std::string>{"blocker", "idle", "p0", "p1", "p2"}));
  pool.reset();
  close(fds[0]);
  close(fds[1]);
}

// However much prompt work comes, a poll that is due still starts: at least one start in
// kPromptStartsInARow + 1 is a poll's while polls wait that could start.
TEST_F(WorkerPoolTest, PromptWorkLeavesThePollsAShareOfTheStarts) {
  static_assert(kPromptStartsInARow == 3, "the order below counts three prompt starts");
  auto pool = NewPool(1);
  Gate* gate = NewGate();
  Add(pool.get(), "blocker")->body = [gate](TaskSession*) { gate->Wait(); };
  for (int i = 0; i < 4; ++i) Add(pool.get(), "p" + std::to_string(i));
  std::vector<TaskSession*> ordered;
  for (int i = 0; i < 7; ++i) ordered.push_back(Add(pool.get(), "o" + std::to_string(i)));
  pool->Tick();
  ASSERT_TRUE(recorder_.WaitForRuns(1));
  for (TaskSession* s : ordered) pool->WakeAt(s, clock_.Now());
  gate->Open();
  ASSERT_TRUE(recorder_.WaitForEnded(12));
  Settle(pool.get());
  EXPECT_EQ(recorder_.runs(),
            (std::vector<std::string>{"blocker", "o0", "o1", "o2", "p0", "o3", "o4", "o5", "p1",
                                      "o6", "p2", "p3"}));
}

// Polls never hold every worker: with a poll in hand on each of the others (a mail server slow
// to greet) and more polls due, the worker kept for prompt work stays free, and an order runs
// on it at once.
TEST_F(WorkerPoolTest, ReservedWorkerRunsAnOrderWhilePollsHoldTheOthers) {
  const unsigned workers = kWorkersForPromptReserve;
  ASSERT_EQ(PromptReserve(workers), 1u);
  EXPECT_EQ(PromptReserve(workers - 1), 0u) << "a small pool keeps no worker back";
  EXPECT_EQ(PromptReserve(30), 1u);
  auto pool = NewPool(workers);
  Gate* gate = NewGate();
  for (unsigned i = 0; i < workers + 2; ++i) {
    Add(pool.get(), "p" + std::to_string(i))->body = [gate](TaskSession*) { gate->Wait(); };
  }
  TaskSession* ordered = Add(pool.get(), "order");
  pool->Tick();
  ASSERT_TRUE(recorder_.WaitForRuns(workers - 1));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(pool->counts().working, workers - 1) << "no poll on the kept worker";
  EXPECT_EQ(pool->counts().waiting, 4u);
  pool->WakeAt(ordered, clock_.Now());
  ASSERT_TRUE(recorder_.WaitForEnded(1)) << "the order ran beside the polls";
  EXPECT_EQ(recorder_.runs().back(), "order");
  gate->Open();
  ASSERT_TRUE(recorder_.WaitForEnded(workers + 3));
  Settle(pool.get());
  EXPECT_EQ(recorder_.most(), static_cast<int>(workers));
}

// The stop: queued sessions are not started, the task in hand is finished, and the workers are
// joined; a worker whose task does not end is left to it.
TEST_F(WorkerPoolTest, StopStartsNothingMoreAndLeavesATaskThatDoesNotEnd) {
  auto pool = NewPool(1);
  Gate* gate = NewGate();
  TaskSession* a = Add(pool.get(), "a");
  Add(pool.get(), "b");
  a->body = [gate](TaskSession*) { gate->Wait(); };
  pool->Tick();
  ASSERT_TRUE(recorder_.WaitForRuns(1));
  pool->StopStarting();
  pool->Tick();
  EXPECT_EQ(pool->RunningSessions(), (std::vector<PolledSession*>{a}));
  EXPECT_FALSE(pool->Join()) << "its task is still running";
  pool.reset();  // the worker keeps what it needs
  gate->Open();
  ASSERT_TRUE(recorder_.WaitForAsked(1));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(recorder_.runs(), (std::vector<std::string>{"a"}));
}

// The queue alone: the oldest session whose server has a free slot goes first; a held server's
// sessions keep their places.
TEST(SessionQueueTest, OldestStartableFirstAndHeldServersKeepTheirPlaces) {
  ServerShare share(1);
  SessionQueue queue(&share);
  const Clock::time_point now = Clock::now();
  queue.Push(1, "x:1");
  queue.Push(2, "x:1");
  queue.Push(3, "y:1");
  queue.Push(4, "");
  queue.Hold("y:1", now + seconds(5));
  size_t id;
  std::string server;
  std::vector<size_t> order;
  while (queue.Pop(now, &id, &server)) order.push_back(id);
  EXPECT_EQ(order, (std::vector<size_t>{1, 4})) << "2 waits for x's slot, 3 for y's hold";
  share.Release("x:1");
  queue.Released("x:1");
  ASSERT_TRUE(queue.Pop(now, &id, &server));
  EXPECT_EQ(id, 2u);
  EXPECT_FALSE(queue.Pop(now + seconds(4), &id, &server));
  ASSERT_TRUE(queue.Pop(now + seconds(5), &id, &server));
  EXPECT_EQ(id, 3u);
  EXPECT_TRUE(queue.empty());
}

// The classes alone: prompt sessions go first, oldest first, but after three prompt starts a
// routine one that can start goes; a prompt session whose server is at its cap holds up no
// routine one of another server; Promote moves a routine session behind the prompt ones.
TEST(SessionQueueTest, PromptFirstWithAShareForRoutineAndCapsRespected) {
  ServerShare share(1);
  SessionQueue queue(&share);
  const Clock::time_point now = Clock::now();
  for (size_t id = 1; id <= 4; ++id) queue.Push(id, "r:1");  // routine, one server
  for (size_t id = 11; id <= 15; ++id) queue.Push(id, "", Priority::kPrompt);
  queue.Push(5, "");
  queue.Push(6, "");
  queue.Promote(6);
  queue.Promote(6);  // prompt already: unchanged
  queue.Promote(99);  // not waiting: nothing
  queue.Push(20, "p:1", Priority::kPrompt);
  share.TryAcquire("p:1");  // p's one slot is in use: 20 waits for it
  std::vector<std::pair<size_t, Priority>> order;
  size_t id;
  std::string server;
  Priority priority;
  while (queue.Pop(now, &id, &server, &priority)) {
    order.emplace_back(id, priority);
    if (server == "r:1") {
      share.Release("r:1");
      queue.Released("r:1");
    }
  }
  const auto P = Priority::kPrompt, R = Priority::kRoutine;
  EXPECT_EQ(order, (std::vector<std::pair<size_t, Priority>>{
                       {11, P}, {12, P}, {13, P}, {1, R}, {14, P}, {15, P}, {6, P}, {2, R},
                       {3, R}, {4, R}, {5, R}}))
      << "20 waits for p's slot; 6 was promoted behind 15";
  EXPECT_EQ(queue.size(), 1u);
  share.Release("p:1");
  queue.Released("p:1");
  ASSERT_TRUE(queue.Pop(now, &id, &server, &priority));
  EXPECT_EQ(id, 20u);
  EXPECT_EQ(priority, Priority::kPrompt);
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace envoy
