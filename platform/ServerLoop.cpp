#include "platform/ServerLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <vector>

namespace envoy {
namespace {

using Clock = std::chrono::steady_clock;
using Phase = ServerConnection::Phase;

// What one look at a connection came to.
enum class Progress { kNone, kSome, kOver };

int MillisecondsUntil(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

void BeginAnswer(ServerConnection* connection, std::string answer, Clock::time_point now,
                 bool restart_deadline, int deadline_ms) {
  connection->phase = Phase::kWriting;
  connection->answer = std::move(answer);
  connection->sent = 0;
  if (restart_deadline) connection->deadline = now + std::chrono::milliseconds(deadline_ms);
}

Progress Read(ServerConnection* connection, Clock::time_point now, int deadline_ms) {
  char buffer[4096];
  const ssize_t count = recv(connection->fd, buffer, sizeof buffer, 0);
  if (count == 0 || (count < 0 && !WouldBlock())) return Progress::kOver;
  if (count < 0) return Progress::kNone;
  connection->last_progress = now;
  std::string answer;
  switch (connection->conversation->Feed(std::string_view(buffer, static_cast<size_t>(count)),
                                         &answer)) {
    case ServerConversation::Step::kNeedMore:
      break;
    case ServerConversation::Step::kAnswer:
      BeginAnswer(connection, std::move(answer), now, /*restart_deadline=*/false, deadline_ms);
      break;
    case ServerConversation::Step::kAnswerLater:
      connection->phase = Phase::kWaiting;
      connection->ask_again = now;  // at once: it may have its answer already
      break;
  }
  return Progress::kSome;
}

// kOver also when the whole answer has gone.
Progress Write(ServerConnection* connection, Clock::time_point now) {
  if (connection->sent < connection->answer.size()) {
    const ssize_t count =
        send(connection->fd, connection->answer.data() + connection->sent,
             connection->answer.size() - connection->sent, MSG_NOSIGNAL);
    if (count < 0) return WouldBlock() ? Progress::kNone : Progress::kOver;
    connection->sent += static_cast<size_t>(count);
    connection->last_progress = now;
  }
  return connection->sent == connection->answer.size() ? Progress::kOver : Progress::kSome;
}

// One look at `connection`: reads when `ready` in kReading, asks for the answer when it is time
// (or `woken`) in kWaiting, writes when `ready` in kWriting or when the answer has just come.
Progress Serve(ServerConnection* connection, bool ready, bool woken, bool stopping,
               Clock::time_point now, int deadline_ms) {
  Progress progress = Progress::kNone;
  bool write_now = ready;
  if (connection->phase == Phase::kReading && ready) {
    progress = Read(connection, now, deadline_ms);
    if (progress == Progress::kOver) return progress;
    write_now = true;  // an answer made now goes out at once
  }
  if (connection->phase == Phase::kWaiting &&
      (woken || stopping || now >= connection->ask_again)) {
    std::string answer;
    if (connection->conversation->Poll(now, stopping, &answer, &connection->ask_again)) {
      BeginAnswer(connection, std::move(answer), now, /*restart_deadline=*/true, deadline_ms);
      write_now = true;
    }
  }
  if (connection->phase == Phase::kWriting && write_now) {
    const Progress written = Write(connection, now);
    if (written != Progress::kNone) progress = written;
  }
  return progress;
}

}  // namespace

ServerLoop::~ServerLoop() { Stop(); }

bool ServerLoop::Start(int listen_fd, ServerLimits limits, ServerHandler* handler,
                       std::string* err) {
  Stop();
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    *err = std::string("eventfd: ") + std::strerror(errno);
    close(listen_fd);
    return false;
  }
  limits_ = limits;
  handler_ = handler;
  listen_fd_ = listen_fd;
  wake_fd_ = wake;
  stopping_.store(false);
  try {
    thread_ = std::thread(&ServerLoop::Run, this);
  } catch (const std::system_error& e) {
    *err = e.what();
    Stop();
    return false;
  }
  return true;
}

void ServerLoop::Stop() {
  if (thread_.joinable()) {
    stopping_.store(true);
    Wake();
    thread_.join();
  }
  for (int* fd : {&listen_fd_, &wake_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void ServerLoop::Wake() {
  const uint64_t one = 1;
  while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool ServerLoop::Admit(Clock::time_point* until, std::string* refusal) {
  // Each pass either closes a connection or sees one make progress (which makes it no longer
  // the one to go); the bound keeps a handler that keeps choosing one that can go on from
  // turning this into a busy loop.
  for (size_t tries = 0; tries <= limits_.max_connections + 1; ++tries) {
    if (connections_.size() < limits_.max_connections) return true;
    const Clock::time_point now = Clock::now();
    const ServerHandler::Room room = handler_->MakeRoom(connections_, now);
    if (room.kind == ServerHandler::Room::Kind::kRefuse) {
      *refusal = room.refusal;
      return true;
    }
    if (room.kind == ServerHandler::Room::Kind::kWait) {
      *until = room.until;
      return false;
    }
    auto chosen = connections_.begin();
    while (chosen != connections_.end() && &*chosen != room.close) ++chosen;
    if (chosen == connections_.end()) {
      *until = now;  // not one of them: chosen again on the next pass
      return false;
    }
    const Progress progress =
        Serve(&*chosen, /*ready=*/true, /*woken=*/false, /*stopping=*/false, now,
              limits_.deadline_ms);
    if (progress == Progress::kSome) continue;  // it goes on: it keeps its place
    close(chosen->fd);
    connections_.erase(chosen);
  }
  *until = Clock::now();
  return false;
}

void ServerLoop::Run() {
  std::vector<pollfd> fds;
  bool woken = false;
  while (!stopping_.load()) {
    Clock::time_point now = Clock::now();
    // The listening socket is watched while a newcomer can be given a place (or a refusal).
    Clock::time_point wait_until = Clock::time_point::max();
    bool watch_listener = connections_.size() < limits_.max_connections;
    if (!watch_listener) {
      const ServerHandler::Room room = handler_->MakeRoom(connections_, now);
      watch_listener = room.kind != ServerHandler::Room::Kind::kWait;
      if (!watch_listener) wait_until = room.until;
    }
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({watch_listener ? listen_fd_ : -1, POLLIN, 0});
    for (const ServerConnection& connection : connections_) {
      switch (connection.phase) {
        case Phase::kReading:
          fds.push_back({connection.fd, POLLIN, 0});
          break;
        case Phase::kWriting:
          fds.push_back({connection.fd, POLLOUT, 0});
          break;
        case Phase::kWaiting:
          fds.push_back({-1, 0, 0});  // a hang-up would wake the loop at once, again and again
          break;
      }
      const Clock::time_point next =
          connection.phase == Phase::kWaiting ? connection.ask_again : connection.deadline;
      if (next < wait_until) wait_until = next;
    }
    const int timeout =
        wait_until == Clock::time_point::max() ? -1 : MillisecondsUntil(wait_until, now);
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      uint64_t count;
      while (read(wake_fd_, &count, sizeof count) > 0) {
      }
      woken = true;
    }
    if (stopping_.load()) break;
    now = Clock::now();

    size_t index = 2;
    for (auto it = connections_.begin(); it != connections_.end(); ++index) {
      const short seen = fds[index].revents;
      Progress progress = Progress::kNone;
      if ((seen & POLLNVAL) != 0) {
        progress = Progress::kOver;
      } else {
        const bool ready = (seen & (POLLIN | POLLOUT | POLLHUP | POLLERR)) != 0;
        progress = Serve(&*it, ready, woken, /*stopping=*/false, now, limits_.deadline_ms);
      }
      if (progress != Progress::kOver && it->phase != Phase::kWaiting && now >= it->deadline) {
        progress = Progress::kOver;
      }
      if (progress == Progress::kOver) {
        close(it->fd);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    woken = false;

    if ((fds[1].revents & POLLIN) == 0) continue;
    for (;;) {
      Clock::time_point until;
      std::string refusal;
      if (!Admit(&until, &refusal)) break;  // the newcomers wait in the queue
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      const Clock::time_point accepted = Clock::now();
      std::string refused;
      std::unique_ptr<ServerConversation> conversation = handler_->Open(fd, &refused);
      if (conversation == nullptr) refusal = refused;  // before a refusal for want of room
      if (conversation == nullptr || !refusal.empty()) {
        // Refused: one write, as much as the socket takes at once.
        if (!refusal.empty()) (void)!send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
        close(fd);
        continue;
      }
      ServerConnection connection;
      connection.fd = fd;
      connection.accepted = accepted;
      connection.deadline = accepted + std::chrono::milliseconds(limits_.deadline_ms);
      connection.last_progress = accepted;
      connection.conversation = std::move(conversation);
      connections_.push_back(std::move(connection));
    }
  }

  // The last answers: what the sockets take of them at once.
  const Clock::time_point now = Clock::now();
  for (ServerConnection& connection : connections_) {
    if (connection.phase == Phase::kWaiting) {
      Serve(&connection, /*ready=*/false, /*woken=*/false, /*stopping=*/true, now,
            limits_.deadline_ms);
    }
    close(connection.fd);
  }
  connections_.clear();
}

}  // namespace envoy
