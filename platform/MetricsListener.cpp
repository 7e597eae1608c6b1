#include "platform/MetricsListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <vector>

#include "platform/LogEvent.h"

namespace envoy {
namespace {

using Clock = std::chrono::steady_clock;

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool IsLoopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    // ::ffff:127.x.y.z
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string Response(const char* status, const std::string& content_type,
                     const std::string& body, const char* extra = "") {
  std::string head = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + content_type +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n" + extra + "\r\n";
  return head + body;
}

std::string ErrorResponse(const char* status, const char* extra = "") {
  return Response(status, "text/plain; charset=utf-8", std::string(status) + "\n", extra);
}

// The answer to a complete request head.
std::string Answer(std::string_view head, const MetricsListener::RenderFunction& render) {
  const size_t line_end = head.find_first_of("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const size_t first_space = line.find(' ');
  const size_t second_space =
      first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
  if (second_space == std::string_view::npos || line.find(' ', second_space + 1) != line.npos) {
    return ErrorResponse("400 Bad Request");
  }
  const std::string_view method = line.substr(0, first_space);
  std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  const std::string_view version = line.substr(second_space + 1);
  if (method.empty() || target.empty() || !version.starts_with("HTTP/1.")) {
    return ErrorResponse("400 Bad Request");
  }
  if (const size_t query = target.find('?'); query != target.npos) {
    target = target.substr(0, query);
  }
  if (target != "/metrics") return ErrorResponse("404 Not Found");
  if (method != "GET") return ErrorResponse("405 Method Not Allowed", "Allow: GET\r\n");
  return Response("200 OK", "text/plain; version=0.0.4; charset=utf-8", render());
}

struct Client {
  int fd = -1;
  Clock::time_point deadline;
  Clock::time_point last_progress;  // when the client last sent or took a byte
  std::string in;
  std::string out;
  size_t sent = 0;
  bool answering = false;  // the head is read (or refused); out is being written
  int answer_passes = 0;   // the passes of the loop in which it took some of its answer
};

// Whether the client's socket holds bytes not read yet: a request that came with the connection
// and waits for the next pass of the loop.
bool HasUnreadBytes(int fd) {
  char byte;
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The connection that makes room for a newcomer, in this order:
//  1. the oldest one still waiting for its request that has sent nothing since the last pass
//     (an idle or trickling client), when it came before this pass;
//  2. the answered one that has gone longest without taking any of its answer: a client that
//     asks and never reads would otherwise hold its slot until its deadline, and a few of them,
//     renewing themselves, would keep every scraper out;
//  3. the oldest answered one that has taken bytes in one pass only: what a socket's buffers
//     take at once is no sign that the client reads;
//  4. the oldest one waiting for its request.
// end(): every one is a reader taking its answer, and the newcomer is turned away. A client whose
// request sits unread in its socket is a scraper the loop has not come to yet: it goes last.
std::list<Client>::iterator MakeRoom(std::list<Client>* clients, Clock::time_point now) {
  auto idle = clients->end();
  auto stalled = clients->end();
  auto filled = clients->end();
  auto waiting = clients->end();
  auto older = [](std::list<Client>::iterator pick, std::list<Client>::iterator it,
                  std::list<Client>::iterator none) {
    return pick == none || it->deadline < pick->deadline;
  };
  for (auto it = clients->begin(); it != clients->end(); ++it) {
    if (!it->answering) {
      if (it->last_progress < now && !HasUnreadBytes(it->fd)) {
        if (older(idle, it, clients->end())) idle = it;
      } else if (older(waiting, it, clients->end())) {
        waiting = it;
      }
    } else if (it->last_progress < now) {
      if (stalled == clients->end() || it->last_progress < stalled->last_progress) stalled = it;
    } else if (it->answer_passes < 2 && older(filled, it, clients->end())) {
      filled = it;
    }
  }
  for (auto pick : {idle, stalled, filled}) {
    if (pick != clients->end()) return pick;
  }
  return waiting;
}

}  // namespace

MetricsListener::~MetricsListener() { Stop(); }

bool MetricsListener::ParseListenAddress(const std::string& text, std::string* host,
                                         uint16_t* port, std::string* err) {
  std::string host_part;
  std::string port_part;
  if (text.starts_with("[")) {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *err = "expected [address]:port";
      return false;
    }
    host_part = text.substr(1, close - 1);
    port_part = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) {
      *err = "expected host:port";
      return false;
    }
    host_part = text.substr(0, colon);
    port_part = text.substr(colon + 1);
  }
  if (host_part.empty()) {
    *err = "no host before the port";
    return false;
  }
  if (port_part.empty() || port_part.size() > 5 ||
      port_part.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port_part) > 65535) {
    *err = "the port is not a number from 0 to 65535";
    return false;
  }
  *host = host_part;
  *port = static_cast<uint16_t>(std::stoul(port_part));
  return true;
}

bool MetricsListener::Start(const std::string& address, RenderFunction render, std::string* err) {
  Stop();
  std::string host;
  uint16_t port = 0;
  if (!ParseListenAddress(address, &host, &port, err)) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    *err = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
    return false;
  }
  int fd = -1;
  std::string why = "no address";
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, at->ai_addr, at->ai_addrlen) == 0 && listen(fd, 16) == 0 && SetNonBlocking(fd)) {
      loopback_ = IsLoopback(at->ai_addr);
      break;
    }
    why = std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) {
    *err = why;
    return false;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *err = std::strerror(errno);
    close(fd);
    return false;
  }
  listen_fd_ = fd;
  render_ = std::move(render);
  if (!loopback_) LogEvent(kMetricsNotLoopbackText, address.c_str());
  try {
    thread_ = std::thread(&MetricsListener::Run, this);
  } catch (const std::system_error& e) {
    *err = e.what();
    Stop();
    return false;
  }
  LogEvent(kMetricsListeningText, address.c_str());
  return true;
}

void MetricsListener::Stop() {
  if (thread_.joinable()) {
    const char byte = 'q';
    while (write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int* fd : {&listen_fd_, &stop_pipe_[0], &stop_pipe_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void MetricsListener::Run() {
  std::list<Client> clients;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({stop_pipe_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    auto now = Clock::now();
    int timeout_ms = -1;
    for (const Client& client : clients) {
      fds.push_back({client.fd, static_cast<short>(client.answering ? POLLOUT : POLLIN), 0});
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(client.deadline - now).count();
      const int left_ms = static_cast<int>(std::max<int64_t>(left, 0) + 1);
      if (timeout_ms < 0 || left_ms < timeout_ms) timeout_ms = left_ms;
    }
    if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) break;
    now = Clock::now();

    size_t index = 2;
    for (auto it = clients.begin(); it != clients.end(); ++index) {
      Client& client = *it;
      const short seen = fds[index].revents;
      bool done = now >= client.deadline || (seen & (POLLERR | POLLNVAL)) != 0;
      if (!done && !client.answering && (seen & (POLLIN | POLLHUP)) != 0) {
        char buffer[4096];
        const ssize_t count = recv(client.fd, buffer, sizeof buffer, 0);
        if (count > 0) {
          client.last_progress = now;
          client.in.append(buffer, static_cast<size_t>(count));
          size_t end = client.in.find("\r\n\r\n");
          if (end == std::string::npos) end = client.in.find("\n\n");
          if (end != std::string::npos && end <= kMetricsMaxRequestBytes) {
            client.out = Answer(client.in.substr(0, end), render_);
            client.answering = true;
          } else if (client.in.size() > kMetricsMaxRequestBytes) {
            client.out = ErrorResponse("431 Request Header Fields Too Large");
            client.answering = true;
          }
          if (client.answering) std::string().swap(client.in);
        } else if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          done = true;
        }
      } else if (!done && client.answering && (seen & (POLLOUT | POLLHUP)) != 0) {
        const ssize_t count = send(client.fd, client.out.data() + client.sent,
                                   client.out.size() - client.sent, MSG_NOSIGNAL);
        if (count > 0) {
          client.last_progress = now;
          ++client.answer_passes;
          client.sent += static_cast<size_t>(count);
          done = client.sent == client.out.size();
        } else if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          done = true;
        }
      }
      if (done) {
        close(client.fd);
        it = clients.erase(it);
      } else {
        ++it;
      }
    }

    if ((fds[1].revents & POLLIN) != 0) {
      for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        if (clients.size() >= kMetricsMaxClients) {
          const auto room = MakeRoom(&clients, now);
          if (room == clients.end()) {
            close(fd);
            continue;
          }
          close(room->fd);
          clients.erase(room);
        }
        Client client;
        client.fd = fd;
        client.deadline = now + std::chrono::milliseconds(client_timeout_ms_);
        client.last_progress = now;
        clients.push_back(std::move(client));
      }
    }
  }
  for (Client& client : clients) close(client.fd);
}

}  // namespace envoy
