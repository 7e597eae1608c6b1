// ServerLoop: the loop of a small server on one listening socket. One thread accepts the
// connections, reads each one's request, writes its answer and closes it, with non-blocking
// sockets throughout; it waits for nothing but its descriptors and its deadlines, so no
// connection can hold up another. The control socket (service/ControlServer.h) and the metrics
// listener (MetricsListener.h) are its two handlers.
//
// A connection goes through three phases:
//  - kReading: the bytes of its request are given to its conversation as they come
//    (ServerConversation::Feed), until the conversation has its answer or says it comes later;
//  - kWaiting: the answer comes later (an order that waits for a mailbox session). The
//    conversation is asked for it (Poll) when the time it named comes, and on every Wake;
//  - kWriting: the answer is written as the socket takes it, a part on each pass of the loop;
//    the connection is closed when it has all gone, or when the peer has.
//
// Deadline: a connection has `deadline_ms` from its accept to send its request and take its
// answer; an answer that came later restarts that time when it comes. A connection whose time is
// up is closed, whatever is left of its answer. The loop puts no time limit on kWaiting: the
// conversation's own bounds that wait, and it must give an answer in the end.
//
// Caps: at most `max_connections` at once. When a newcomer waits and every place is taken, the
// handler chooses (MakeRoom): one connection is closed and its place goes to the newcomer; or
// the newcomer is accepted, given the handler's refusal (one write) and closed; or it is left in
// the listening socket's queue, where the kernel keeps it in the order it came, until a place
// frees or until the time the handler named (the listening socket is not watched meanwhile). A
// connection chosen to go that can make progress at that moment (bytes of its request have
// come, or its socket takes more of its answer) keeps its place, and the handler chooses again:
// what the handler judged by may be older than the loop's last pass.
//
// Stop: the loop asks each waiting conversation for its answer a last time (`stopping`), writes
// what each socket takes of the answers at once, and closes every connection; nothing waits.
//
// Threads: Start and Stop from one thread, the owner's; Wake from any thread while the loop
// runs. The handler and the conversations run on the loop's thread only, from the Start to the
// end of the Stop; the connections are the loop thread's own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace envoy {

// One connection's side of the conversation: takes its request and gives its answer.
class ServerConversation {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Step {
    kNeedMore,     // not the whole request yet
    kAnswer,       // *answer is the whole answer
    kAnswerLater,  // the answer comes through Poll
  };
  virtual ~ServerConversation() = default;

  // Bytes of the request, as they come.
  virtual Step Feed(std::string_view bytes, std::string* answer) = 0;

  // After kAnswerLater, when the time this named comes and on every Wake: true with *answer
  // once there is one; false with *ask_again set to the latest time to be asked again. With
  // `stopping` (the loop ends now) it must answer: this is the last time it is asked.
  virtual bool Poll(Clock::time_point now, bool stopping, std::string* answer,
                    Clock::time_point* ask_again) {
    (void)now, (void)stopping, (void)ask_again;
    answer->clear();
    return true;
  }
};

// What the loop knows of one connection, for the handler's choices. The loop's own.
struct ServerConnection {
  using Clock = std::chrono::steady_clock;
  enum class Phase { kReading, kWaiting, kWriting };

  int fd = -1;
  Phase phase = Phase::kReading;
  Clock::time_point accepted;
  Clock::time_point deadline;  // kReading and kWriting; none while kWaiting
  // When it last sent a byte of its request or took a byte of its answer; the accept before.
  Clock::time_point last_progress;
  std::string answer;  // kWriting
  size_t sent = 0;     // of the answer
  Clock::time_point ask_again;  // kWaiting
  std::unique_ptr<ServerConversation> conversation;
};

class ServerHandler {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~ServerHandler() = default;

  // A new connection `fd` (non-blocking, not owned): the conversation that serves it, or
  // nullptr to refuse it, with *refusal (may stay empty) written once before it is closed.
  virtual std::unique_ptr<ServerConversation> Open(int fd, std::string* refusal) = 0;

  struct Room {
    enum class Kind { kClose, kRefuse, kWait };
    Kind kind = Kind::kWait;
    const ServerConnection* close = nullptr;  // kClose: the one that goes
    std::string refusal;                      // kRefuse: written to the newcomer
    Clock::time_point until;                  // kWait: the latest time to choose again
  };
  // Every place is taken and a newcomer may be waiting: how to make room (see the header).
  // Asked before each pass of the loop that would watch the listening socket, and again when
  // a newcomer is there.
  virtual Room MakeRoom(const std::list<ServerConnection>& connections, Clock::time_point now) = 0;
};

struct ServerLimits {
  size_t max_connections = 16;
  int deadline_ms = 5000;
};

class ServerLoop {
 public:
  ServerLoop() = default;
  ~ServerLoop();
  ServerLoop(const ServerLoop&) = delete;
  ServerLoop& operator=(const ServerLoop&) = delete;

  // Serves `listen_fd` (listening, non-blocking; owned from now on, closed by Stop, and also
  // when Start fails) with `handler` (not owned; outlives the Stop) on the loop's thread.
  // false: *err says why; nothing runs.
  bool Start(int listen_fd, ServerLimits limits, ServerHandler* handler, std::string* err);
  // Ends the loop (see the header) and joins its thread; closes the listening socket. Safe
  // when not started.
  void Stop();
  // Asks every waiting conversation for its answer on the next pass; any thread, between the
  // Start and the Stop.
  void Wake();

  bool running() const { return thread_.joinable(); }

 private:
  void Run();
  // Closes connections to make room for a newcomer; false: it is to wait, with *until set.
  bool Admit(ServerConnection::Clock::time_point* until, std::string* refusal);

  ServerLimits limits_;
  ServerHandler* handler_ = nullptr;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::list<ServerConnection> connections_;  // the loop's thread
  std::thread thread_;
};

}  // namespace envoy
