#include "service/WorkerPool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "net/ServerShare.h"
#include "platform/LogEvent.h"
#include "service/SessionQueue.h"
#include "session/SessionReports.h"

namespace envoy {

// hardware_concurrency may return 0 when the count is unknown; the floor of 4 covers that. With 2
// cores the result is 4, with 8 it is 16.
unsigned DefaultWorkerThreads() {
  return std::max(4u, 2u * std::thread::hardware_concurrency());
}

unsigned PromptReserve(unsigned workers) { return workers >= kWorkersForPromptReserve ? 1 : 0; }

namespace {

using Clock = std::chrono::steady_clock;

// The event thread's own descriptor (the eventfd that wakes it) in the epoll data.
constexpr uint64_t kWakeTag = UINT64_MAX;

enum class State { kIdle, kQueued, kRunning, kParked };
enum class Ask { kNone, kWake, kWatch };

struct Slot {
  PolledSession* session = nullptr;
  std::string mailbox;
  std::string server_host;  // for the busy texts
  std::string server;       // ServerKey: the share's key
  bool self_scheduled = false;
  State state = State::kIdle;
  // Set while Add gives the session its host: what it asks for then is its first run, routine.
  bool adding = false;
  // Running: the worker thread that runs it, and whether it was queued as prompt work.
  std::thread::id runner{};
  bool prompt_run = false;
  // Running: the slot of `server` is taken for it (from leaving the queue until its
  // conversation ends, TakeServerSlot and GiveBackServerSlot, or RunTask returns).
  bool holds_server_slot = false;
  // Asked for during the session's own RunTask; applied when it returns.
  Ask ask = Ask::kNone;
  Clock::time_point ask_when{};
  int ask_fd = -1;
  Priority ask_priority = Priority::kRoutine;
  // Parked: the wake-up time (in the timers) and the watched descriptor; queued for the renewal
  // of its IDLE: the descriptor, still watched.
  bool has_timer = false;
  Clock::time_point timer{};
  int watched_fd = -1;
  uint32_t watch_generation = 0;
  // Ticks skipped while running, this run.
  unsigned skipped_ticks = 0;
};

// A report to write once the pool's lock is given back.
struct BusyReport {
  std::string mailbox;
  std::string host;
  unsigned skipped;  // 0: the session has become busy past its tick
};

void Write(const std::vector<BusyReport>& reports) {
  for (const BusyReport& r : reports) {
    if (r.skipped == 0) {
      LogEvent(kSessionBusy, r.mailbox.c_str(), r.host.c_str());
    } else {
      LogEvent(kSessionBusyEndedText, r.mailbox.c_str(), r.host.c_str(), r.skipped);
    }
  }
}

}  // namespace

// The host the sessions' steps are given is the core, not the pool: a worker whose task outlives
// the pool keeps the core, so what that task asks of its host lands on a live object.
struct WorkerPool::Core : SessionHost {
  void WakeAt(PolledSession* session, Clock::time_point when) {
    Request(session, Ask::kWake, when, -1);
  }
  void WatchIdle(PolledSession* session, int fd, Clock::time_point renew_at) {
    Request(session, Ask::kWatch, renew_at, fd);
  }

  bool TakeServerSlot(PolledSession* session, const StopSignal* stop,
                      Clock::time_point deadline) override {
    size_t id;
    std::string server;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = index.find(session);
      if (it == index.end() || options.share == nullptr) return true;
      id = it->second;
      const Slot& slot = slots[id];
      if (slot.holds_server_slot || slot.server.empty()) return true;
      server = slot.server;
    }
    // Taken past the queue's line: only a second conversation of one run gets here.
    if (!options.share->Acquire(server, stop, deadline)) return false;
    std::lock_guard<std::mutex> lock(mutex);
    slots[id].holds_server_slot = true;
    return true;
  }

  void GiveBackServerSlot(PolledSession* session) override {
    std::string server;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = index.find(session);
      if (it == index.end()) return;
      Slot& slot = slots[it->second];
      if (!std::exchange(slot.holds_server_slot, false)) return;
      server = slot.server;
    }
    // Outside the lock: the share's release callback takes it to let the server's line move.
    options.share->Release(server);
  }

  explicit Core(Options o)
      : options(std::move(o)), queue(options.share.get()) {}
  ~Core() override {
    if (epoll_fd >= 0) close(epoll_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  Clock::time_point Now() const override { return options.now ? options.now() : Clock::now(); }

  // ---- under mutex ----
  void Enqueue(size_t id, Priority priority) {
    Slot& slot = slots[id];
    slot.state = State::kQueued;
    ++queued;
    queue.Push(id, slot.server, priority);
    work.notify_one();
  }

  void Unpark(size_t id) {
    Slot& slot = slots[id];
    if (slot.has_timer) timers.erase({slot.timer, id});
    slot.has_timer = false;
    StopWatching(id);
    slot.state = State::kIdle;
  }

  void StopWatching(size_t id) {
    Slot& slot = slots[id];
    if (slot.watched_fd >= 0) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, slot.watched_fd, nullptr);
    slot.watched_fd = -1;
  }

  void SetTimer(size_t id, Clock::time_point when) {
    Slot& slot = slots[id];
    // The event thread sleeps on a timeout taken from the old earliest time; only a new earliest
    // one makes that timeout too long. With 10 s pending, 5 s wakes it and 20 s does not.
    const bool earliest = timers.empty() || when < timers.begin()->first;
    slot.has_timer = true;
    slot.timer = when;
    timers.emplace(when, id);
    if (earliest) WakeEventThread();
  }

  // Carries out what the session asked for (the slot is idle or has just been unparked); a run
  // it asks for now is queued with `priority`.
  void Apply(size_t id, Ask ask, Clock::time_point when, int fd, Priority priority) {
    Slot& slot = slots[id];
    switch (ask) {
      case Ask::kNone:
        slot.state = State::kIdle;
        return;
      case Ask::kWake:
        if (when <= Now()) {
          Enqueue(id, priority);
          return;
        }
        slot.state = State::kParked;
        SetTimer(id, when);
        return;
      case Ask::kWatch: {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLPRI;
        ++slot.watch_generation;
        event.data.u64 = (static_cast<uint64_t>(id) << 32) | slot.watch_generation;
        if (epoll_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
          // Not a descriptor epoll can watch: the session runs at once and finds out why.
          Enqueue(id, Priority::kRoutine);
          return;
        }
        slot.state = State::kParked;
        slot.watched_fd = fd;
        SetTimer(id, when);
        return;
      }
    }
  }

  // A session asked for `ask` from any thread.
  void Request(PolledSession* session, Ask ask, Clock::time_point when, int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = index.find(session);
    if (it == index.end() || stopping) return;
    const size_t id = it->second;
    Slot& slot = slots[id];
    // A run asked for now is prompt when someone waits for it: asked from outside the
    // session's own run (an administrator's order, the requests the last run left), or by a
    // prompt run that goes on. Its first run (asked while it is added) and the runs it asks of
    // itself after a routine one are routine.
    const bool own = slot.state == State::kRunning && slot.runner == std::this_thread::get_id();
    const bool prompt = ask == Ask::kWake && when <= Now() && !slot.adding &&
                        (own ? slot.prompt_run : true);
    const Priority priority = prompt ? Priority::kPrompt : Priority::kRoutine;
    switch (slot.state) {
      case State::kRunning:
        slot.ask = ask;
        slot.ask_when = when;
        slot.ask_fd = fd;
        slot.ask_priority = priority;
        return;
      case State::kQueued:
        // It runs anyway; someone waiting for it moves it up.
        if (prompt) {
          queue.Promote(id);
          work.notify_one();  // a worker kept for prompt work may take it now
        }
        return;
      case State::kParked:
        Unpark(id);
        [[fallthrough]];
      case State::kIdle:
        Apply(id, ask, when, fd, priority);
        return;
    }
  }

  void WakeEventThread() {
    if (wake_fd < 0) return;
    const uint64_t one = 1;
    ssize_t n = write(wake_fd, &one, sizeof one);
    (void)n;  // a full counter already wakes it
  }

  // ---- threads ----
  void RunWorker(size_t worker) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (stopping) break;
      size_t id;
      std::string server;
      Priority priority;
      // The last workers are kept for prompt work: a wake-up need not wait for a poll to end.
      const bool prompt_only = running_routine + reserve >= options.workers;
      if (!queue.Pop(Now(), &id, &server, &priority, prompt_only)) {
        work.wait(lock);
        continue;
      }
      Slot& slot = slots[id];
      PolledSession* session = slot.session;
      StopWatching(id);  // the session reads its connection itself now
      slot.state = State::kRunning;
      slot.runner = std::this_thread::get_id();
      slot.prompt_run = priority == Priority::kPrompt;
      if (!slot.prompt_run) ++running_routine;
      slot.ask = Ask::kNone;
      slot.holds_server_slot = !server.empty() && options.share != nullptr;
      --queued;
      ++running;
      in_task[worker] = true;
      lock.unlock();
      const SessionWait wait = session->RunTask(this);
      const bool server_limit = session->LastFailureWasServerLimit();
      lock.lock();
      // What the session waits for replaces what was asked for it from elsewhere during the step.
      if (wait.kind != SessionWait::Kind::kNothing) {
        Slot& ran = slots[id];
        ran.ask = wait.kind == SessionWait::Kind::kDescriptor ? Ask::kWatch : Ask::kWake;
        ran.ask_when = wait.when;
        ran.ask_fd = wait.fd;
        // Work that goes on at once keeps the class of the run that asked for it.
        ran.ask_priority = ran.ask == Ask::kWake && wait.when <= Now() && ran.prompt_run
                               ? Priority::kPrompt
                               : Priority::kRoutine;
      }
      if (std::exchange(slots[id].holds_server_slot, false)) {
        lock.unlock();
        options.share->Release(server);
        lock.lock();
      }
      std::vector<BusyReport> reports;
      in_task[worker] = false;
      Finish(id, server, server_limit, &reports);
      if (!reports.empty()) {
        lock.unlock();
        Write(reports);
        lock.lock();
      }
    }
    exited[worker] = true;
    ended.notify_all();
  }

  void Finish(size_t id, const std::string& server, bool server_limit,
              std::vector<BusyReport>* reports) {
    Slot& slot = slots[id];
    --running;
    if (!slot.prompt_run) --running_routine;  // this worker looks at the line next
    slot.state = State::kIdle;
    if (slot.skipped_ticks > 0) {
      reports->push_back({slot.mailbox, slot.server_host, slot.skipped_ticks});
      slot.skipped_ticks = 0;
    }
    if (!server.empty()) {
      if (server_limit) {
        auto& backoff = backoffs[server];
        backoff = backoff.count() == 0 ? kServerBackoffFirst
                                       : std::min<std::chrono::seconds>(2 * backoff,
                                                                        kServerBackoffLast);
        queue.Hold(server, Now() + backoff);
        WakeEventThread();
      } else {
        backoffs.erase(server);
      }
    }
    ended.notify_all();
    if (stopping) return;
    const Ask ask = slot.ask;
    slot.ask = Ask::kNone;
    Apply(id, ask, slot.ask_when, slot.ask_fd, slot.ask_priority);
  }

  void RunEvents() {
    epoll_event events[64];
    for (;;) {
      int timeout_ms = -1;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return;
        Clock::time_point next{};
        bool any = false;
        if (!timers.empty()) {
          next = timers.begin()->first;
          any = true;
        }
        Clock::time_point hold_end;
        if (queue.NextHoldEnd(&hold_end) && (!any || hold_end < next)) {
          next = hold_end;
          any = true;
        }
        if (any) {
          const auto wait = next - Now();
          const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
          timeout_ms = static_cast<int>(std::clamp<int64_t>(ms, 0, 60 * 60 * 1000));
        }
      }
      const int n = epoll_wait(epoll_fd, events, 64, timeout_ms);
      if (n < 0 && errno != EINTR) return;
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return;
      for (int i = 0; i < n; ++i) {
        const uint64_t data = events[i].data.u64;
        if (data == kWakeTag) {
          uint64_t count;
          ssize_t r = read(wake_fd, &count, sizeof count);
          (void)r;
          continue;
        }
        const size_t id = static_cast<size_t>(data >> 32);
        if (id >= slots.size()) continue;
        Slot& slot = slots[id];
        // An event of an earlier watch that was already replaced is stale.
        if (slot.watched_fd < 0 || slot.watch_generation != static_cast<uint32_t>(data)) continue;
        // The server has said something: pushed mail, someone waits for its answer.
        if (slot.state == State::kQueued) {
          // Queued for its renewal, behind the polls: it moves up.
          StopWatching(id);
          queue.Promote(id);
          work.notify_one();
        } else if (slot.state == State::kParked) {
          Unpark(id);
          Enqueue(id, Priority::kPrompt);
        }
      }
      const Clock::time_point now = Now();
      while (!timers.empty() && timers.begin()->first <= now) {
        const size_t id = timers.begin()->second;
        Slot& slot = slots[id];
        if (slot.watched_fd < 0) {
          Unpark(id);
          Enqueue(id, Priority::kRoutine);
          continue;
        }
        // An IDLE due for its renewal waits in line as routine work, and its connection is
        // watched meanwhile: mail pushed while it waits makes it prompt.
        timers.erase(timers.begin());
        slot.has_timer = false;
        Enqueue(id, Priority::kRoutine);
      }
      Clock::time_point hold_end;
      if (queue.NextHoldEnd(&hold_end) && hold_end <= now) work.notify_all();
    }
  }

  const Options options;
  mutable std::mutex mutex;
  std::condition_variable work;   // a session was queued, a slot given back, the stop
  std::condition_variable ended;  // a task or a worker ended
  std::vector<Slot> slots;                         // guarded by mutex (grows only before ticks)
  std::unordered_map<PolledSession*, size_t> index;  // guarded by mutex
  SessionQueue queue;                              // guarded by mutex
  std::set<std::pair<Clock::time_point, size_t>> timers;      // guarded by mutex
  std::map<std::string, std::chrono::seconds> backoffs;        // guarded by mutex
  std::vector<bool> exited;                                   // guarded by mutex
  std::vector<bool> in_task;                                  // guarded by mutex
  size_t running = 0;                                         // guarded by mutex
  size_t running_routine = 0;  // of them, queued as routine; guarded by mutex
  const size_t reserve = PromptReserve(options.workers);
  size_t queued = 0;                                          // guarded by mutex
  bool stopping = false;                                      // guarded by mutex
  int epoll_fd = -1;
  int wake_fd = -1;
  // Touched only by the constructor, StopStarting and Join.
  std::vector<std::thread> workers;
  std::thread events;
  std::mutex join_mutex;
};

WorkerPool::WorkerPool(Options options, bool* started, std::string* err) {
  options.workers = std::max(1u, options.workers);
  core_ = std::make_shared<Core>(std::move(options));
  Core& core = *core_;
  *started = false;
  core.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  core.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core.epoll_fd < 0 || core.wake_fd < 0) {
    *err = std::string("event loop: ") + std::strerror(errno);
    core.stopping = true;
    return;
  }
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeTag;
  epoll_ctl(core.epoll_fd, EPOLL_CTL_ADD, core.wake_fd, &wake);
  if (core.options.share != nullptr) {
    // A weak pointer, since Core owns the share and a shared_ptr in its callback would make a
    // cycle that keeps both alive.
    std::weak_ptr<Core> weak = core_;
    core.options.share->SetReleaseCallback([weak](const std::string& key) {
      if (auto strong = weak.lock()) {
        std::lock_guard<std::mutex> lock(strong->mutex);
        strong->queue.Released(key);
        strong->work.notify_one();
      }
    });
  }
  try {
    core.exited.assign(core.options.workers, false);
    core.in_task.assign(core.options.workers, false);
    core.events = std::thread([c = core_] { c->RunEvents(); });
    for (size_t i = 0; i < core.options.workers; ++i) {
      core.workers.emplace_back([c = core_, i] { c->RunWorker(i); });
    }
  } catch (const std::system_error& e) {
    *err = std::string("threads: ") + e.what();
    StopStarting();
    Join();
    return;
  }
  *started = true;
}

WorkerPool::~WorkerPool() {
  StopStarting();
  Join();
  if (core_->options.share != nullptr) core_->options.share->SetReleaseCallback(nullptr);
}

void WorkerPool::Add(PolledSession* session, const std::string& mailbox,
                     const std::string& server_host) {
  Slot slot;
  slot.session = session;
  slot.mailbox = mailbox;
  slot.server_host = server_host;
  slot.server = session->ServerKey();
  slot.self_scheduled = session->SelfScheduled();
  size_t id;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    id = core_->slots.size();
    slot.adding = true;
    core_->index.emplace(session, id);
    core_->slots.push_back(std::move(slot));
  }
  // A session with its own timing starts at once, as routine work; the others wait for a tick.
  if (session->SelfScheduled()) core_->WakeAt(session, core_->Now());
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->slots[id].adding = false;
}

void WorkerPool::Tick() {
  std::vector<BusyReport> reports;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->stopping) return;
    for (size_t id = 0; id < core_->slots.size(); ++id) {
      Slot& slot = core_->slots[id];
      switch (slot.state) {
        case State::kIdle:
          core_->Enqueue(id, Priority::kRoutine);
          break;
        case State::kRunning:
          if (!slot.self_scheduled && slot.skipped_ticks++ == 0) {
            reports.push_back({slot.mailbox, slot.server_host, 0});
          }
          break;
        case State::kQueued:
        case State::kParked:
          break;
      }
    }
  }
  Write(reports);
}

void WorkerPool::WakeAt(PolledSession* session, Clock::time_point when) {
  core_->WakeAt(session, when);
}

void WorkerPool::WatchIdle(PolledSession* session, int fd, Clock::time_point renew_at) {
  core_->WatchIdle(session, fd, renew_at);
}

bool WorkerPool::TakeServerSlot(PolledSession* session, const StopSignal* stop,
                                Clock::time_point deadline) {
  return core_->TakeServerSlot(session, stop, deadline);
}

void WorkerPool::GiveBackServerSlot(PolledSession* session) {
  core_->GiveBackServerSlot(session);
}

void WorkerPool::Kick() {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->WakeEventThread();
  core_->work.notify_all();
}

void WorkerPool::StopStarting() {
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (!core_->stopping) {
      core_->stopping = true;
      core_->queue.Clear();
      core_->queued = 0;
      for (size_t id = 0; id < core_->slots.size(); ++id) {
        Slot& slot = core_->slots[id];
        if (slot.state == State::kParked) core_->Unpark(id);
        if (slot.state == State::kQueued) {
          core_->StopWatching(id);
          slot.state = State::kIdle;
        }
        slot.ask = Ask::kNone;
      }
    }
    core_->work.notify_all();
    core_->WakeEventThread();
  }
  std::lock_guard<std::mutex> join_lock(core_->join_mutex);
  if (core_->events.joinable()) core_->events.join();
}

std::vector<PolledSession*> WorkerPool::RunningSessions() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  std::vector<PolledSession*> result;
  for (const Slot& slot : core_->slots) {
    if (slot.state == State::kRunning) result.push_back(slot.session);
  }
  return result;
}

bool WorkerPool::Join() {
  std::lock_guard<std::mutex> join_lock(core_->join_mutex);
  std::vector<bool> exited;
  {
    std::unique_lock<std::mutex> lock(core_->mutex);
    const size_t started = core_->workers.size();
    core_->ended.wait(lock, [&] {
      // A worker between tasks is waited for, as it will see stopping soon; one inside a task is
      // not, as that task may never return.
      for (size_t i = 0; i < started; ++i) {
        if (!core_->exited[i] && !core_->in_task[i]) return false;
      }
      return true;
    });
    exited = core_->exited;
  }
  bool all = true;
  for (size_t i = 0; i < core_->workers.size(); ++i) {
    std::thread& worker = core_->workers[i];
    if (!worker.joinable()) continue;
    if (i < exited.size() && exited[i]) {
      worker.join();
    } else {
      // Its task is held where no stop reaches; the worker keeps the pool's state alive.
      worker.detach();
      all = false;
    }
  }
  return all;
}

WorkerPool::Counts WorkerPool::counts() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  Counts counts;
  counts.working = core_->running;
  counts.waiting = core_->queued;
  counts.waiting_prompt = core_->queue.prompt_size();
  counts.idle = core_->slots.size() - core_->running - core_->queued;
  return counts;
}

unsigned WorkerPool::worker_count() const { return core_->options.workers; }

}  // namespace envoy
