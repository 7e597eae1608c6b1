/*
 * Listens on a loopback port and relays each accepted connection to another loopback port,
 * recording both directions. The constructor opens the listener and starts a thread in Serve,
 * which takes one client at a time and hands both sockets to Relay. The records are shared with
 * the test's thread, so the accessors copy them under mutex_; successive connections append to the
 * same two strings.
 */
#include "tests/peers/WireTap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace envoy::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

WireTap::WireTap(int target_port) : target_port_(target_port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 makes the kernel choose a free port, which getsockname reads back for port().
  sockaddr_in address = Loopback(0);
  bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener_, 8);
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

WireTap::~WireTap() {
  // The flag must be set before the join, because both loops end by it; the listener is closed
  // only after the join, since Serve still polls it until then.
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  thread_.join();
  close(listener_);
}

std::string WireTap::ClientBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_bytes_;
}

std::string WireTap::ServerBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_bytes_;
}

void WireTap::Serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = Loopback(target_port_);
    if (connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
      Relay(client, server);
    }
    close(server);
    close(client);
  }
}

void WireTap::Relay(int client, int server) {
  pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  char buffer[65536];
  while (!stopping_) {
    if (poll(p, 2, 100) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = recv(p[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;  // either side closed: close both
      {
        // Bytes are recorded before they are forwarded, so a test that has seen a reply finds the
        // request already in ClientBytes.
        std::lock_guard<std::mutex> lock(mutex_);
        (i == 0 ? client_bytes_ : server_bytes_).append(buffer, static_cast<size_t>(n));
      }
      int other = p[1 - i].fd;
      for (ssize_t sent = 0; sent < n;) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test process.
        ssize_t m = send(other, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) return;
        sent += m;
      }
    }
  }
}

}  // namespace envoy::testing
