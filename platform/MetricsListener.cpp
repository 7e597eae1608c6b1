#include "platform/MetricsListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/LogEvent.h"

namespace envoy {
namespace {

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  // The present flags are read first so that setting O_NONBLOCK keeps the others.
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool IsLoopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    // Any IPv4 address whose first octet is 127 counts; ntohl puts that octet at the top.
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

// Each header line in extra must bring its own CRLF, because the blank line that ends the head
// follows it directly.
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
  // The request line must have exactly two spaces: "GET /metrics HTTP/1.1" passes, "GET /metrics"
  // gets a 400.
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
  // The path is checked before the method, so a POST gets 405 for /metrics but 404 for any other
  // path.
  if (target != "/metrics") return ErrorResponse("404 Not Found");
  if (method != "GET") return ErrorResponse("405 Method Not Allowed", "Allow: GET\r\n");
  // render runs on the listener's thread, and the other connections wait while it does.
  return Response("200 OK", "text/plain; version=0.0.4; charset=utf-8", render());
}

// One connection: its request head as it comes, and the answer to it.
class MetricsConversation : public ServerConversation {
 public:
  explicit MetricsConversation(const MetricsListener::RenderFunction* render) : render_(render) {}

  Step Feed(std::string_view bytes, std::string* answer) override {
    in_.append(bytes);
    size_t end = in_.find("\r\n\r\n");
    if (end == std::string::npos) end = in_.find("\n\n");
    if (end != std::string::npos && end <= kMetricsMaxRequestBytes) {
      *answer = Answer(std::string_view(in_).substr(0, end), *render_);
    } else if (in_.size() > kMetricsMaxRequestBytes) {
      *answer = ErrorResponse("431 Request Header Fields Too Large");
    } else {
      return Step::kNeedMore;
    }
    std::string().swap(in_);
    return Step::kAnswer;
  }

 private:
  const MetricsListener::RenderFunction* render_;
  std::string in_;
};

class MetricsHandler : public ServerHandler {
 public:
  MetricsHandler(MetricsListener::RenderFunction render, int stall_ms)
      : render_(std::move(render)), stall_(stall_ms) {}

  std::unique_ptr<ServerConversation> Open(int /*fd*/, std::string* /*refusal*/) override {
    return std::make_unique<MetricsConversation>(&render_);
  }

  // The one that gives its place to a newcomer: of those that have made no progress for stall_
  // or more (sent nothing of their request, or taken nothing of their answer),
  //  1. the oldest one still waiting for its request (an idle or trickling client);
  //  2. the one being answered that has taken none of its answer for longest: a client that
  //     asks and never reads would otherwise hold its place until its deadline, and a few of
  //     them, renewing themselves, would keep every scraper out.
  // No count of bytes tells a never-reader from a reader: the first writes of an answer fill
  // the socket's buffers whether the client reads or not (and a client may make its receive
  // buffer as large as it likes). Time does: a reader takes more within moments, a never-reader
  // never does. One that makes progress when it is chosen keeps its place (the loop looks
  // before it closes). With no one to go, the newcomer waits in the listening socket's queue,
  // in the order it came, until a connection ends or the first of them has made no progress
  // for stall_.
  Room MakeRoom(const std::list<ServerConnection>& connections, Clock::time_point now) override {
    const ServerConnection* idle = nullptr;
    const ServerConnection* stalled = nullptr;
    Room room;
    room.until = Clock::time_point::max();
    for (const ServerConnection& connection : connections) {
      const Clock::time_point free_at = connection.last_progress + stall_;
      if (free_at > now) {
        if (free_at < room.until) room.until = free_at;
      } else if (connection.phase == ServerConnection::Phase::kReading) {
        if (idle == nullptr || connection.accepted < idle->accepted) idle = &connection;
      } else if (stalled == nullptr || connection.last_progress < stalled->last_progress) {
        stalled = &connection;
      }
    }
    if (idle != nullptr || stalled != nullptr) {
      room.kind = Room::Kind::kClose;
      room.close = idle != nullptr ? idle : stalled;
    }
    return room;
  }

 private:
  const MetricsListener::RenderFunction render_;
  const std::chrono::milliseconds stall_;
};

}  // namespace

MetricsListener::~MetricsListener() { Stop(); }

bool MetricsListener::ParseListenAddress(const std::string& text, std::string* host,
                                         uint16_t* port, std::string* err) {
  std::string host_part;
  std::string port_part;
  if (text.starts_with("[")) {
    // "[::1]:80" gives the host ::1 and the port 80. The brackets are what allow colons in the
    // host.
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *err = "expected [address]:port";
      return false;
    }
    host_part = text.substr(1, close - 1);
    port_part = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    // A second colon without brackets is refused, since the port could not be told from the end of
    // an IPv6 address.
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
  // The length and digit tests must come before stoul: they leave it nothing to throw on, and they
  // refuse the signs and leading blanks it would accept.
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
  handler_ = std::make_unique<MetricsHandler>(std::move(render), stall_ms_);
  ServerLimits limits;
  limits.max_connections = kMetricsMaxClients;
  limits.deadline_ms = client_timeout_ms_;
  if (!loop_.Start(fd, limits, handler_.get(), err)) {
    handler_.reset();
    return false;
  }
  if (!loopback_) LogEvent(kMetricsNotLoopbackText, address.c_str());
  LogEvent(kMetricsListeningText, address.c_str());
  return true;
}

void MetricsListener::Stop() {
  loop_.Stop();
  handler_.reset();
}

}  // namespace envoy
