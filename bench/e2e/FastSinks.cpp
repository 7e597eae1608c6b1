// e2e_sinks: the fast far ends of the end-to-end benchmark, on 127.0.0.1 with ephemeral ports.
//
//   an HTTP endpoint that answers every POST with one fixed SOAP response (200, text/xml), and
//   an SMTP sink that accepts every message and forgets it.
//
// Prints "READY <http port> <smtp port>" once both listen, then one line "DELIVERED <n>" for
// every message the SMTP sink accepted, and runs until its standard input is closed. A pool of
// threads per listener takes turns at accept() and serves each connection to its end, so that
// parallel clients are served in parallel and no thread is started per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr char kResponseBody[] =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<soap11env:Envelope xmlns:soap11env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:tns=\"urn:envoy:test\"><soap11env:Body><tns:EchoResponse><tns:EchoResult>ok"
    "</tns:EchoResult></tns:EchoResponse></soap11env:Body></soap11env:Envelope>";

std::mutex output_mutex;
std::atomic<long> delivered{0};

int Listen(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 512) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads more into *buffer; false at the end or on an error.
bool ReadMore(int fd, std::string* buffer) {
  char chunk[16384];
  const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer->append(chunk, static_cast<size_t>(n));
  return true;
}

void ServeHttp(int fd) {
  std::string in;
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(fd, &in)) return (void)close(fd);
  }
  size_t length = 0;
  const size_t at = in.find("Content-Length: ");
  if (at != std::string::npos && at < head_end) length = std::stoul(in.substr(at + 16));
  while (in.size() < head_end + 4 + length) {
    if (!ReadMore(fd, &in)) return (void)close(fd);
  }
  const std::string body = kResponseBody;
  SendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  shutdown(fd, SHUT_WR);
  std::string rest;
  while (ReadMore(fd, &rest)) rest.clear();
  close(fd);
}

void ServeSmtp(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SendAll(fd, "220 sink ESMTP\r\n");
  std::string in;
  bool in_data = false;
  for (;;) {
    if (in_data) {
      const size_t end = in.find("\r\n.\r\n");
      if (end == std::string::npos) {
        // Keep only what may hold the start of the end marker.
        if (in.size() > 4) in.erase(0, in.size() - 4);
        if (!ReadMore(fd, &in)) break;
        continue;
      }
      in.erase(0, end + 5);
      in_data = false;
      const long n = ++delivered;
      SendAll(fd, "250 2.0.0 accepted\r\n");
      std::lock_guard<std::mutex> lock(output_mutex);
      std::printf("DELIVERED %ld\n", n);
      std::fflush(stdout);
      continue;
    }
    const size_t line_end = in.find("\r\n");
    if (line_end == std::string::npos) {
      if (!ReadMore(fd, &in)) break;
      continue;
    }
    std::string verb = in.substr(0, 4);
    for (char& c : verb) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    in.erase(0, line_end + 2);
    if (verb == "DATA") {
      SendAll(fd, "354 go ahead\r\n");
      in_data = true;
      in = "\r\n" + in;  // the end marker may follow the DATA line's own CR LF at once
    } else if (verb == "QUIT") {
      SendAll(fd, "221 bye\r\n");
      break;
    } else {
      SendAll(fd, "250 ok\r\n");
    }
  }
  close(fd);
}

constexpr int kWorkersPerListener = 32;

void AcceptLoop(int listener, void (*serve)(int)) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) serve(fd);
  }
}

}  // namespace

int main() {
  int http_port = 0, smtp_port = 0;
  const int http = Listen(&http_port);
  const int smtp = Listen(&smtp_port);
  for (int i = 0; i < kWorkersPerListener; ++i) {
    std::thread(AcceptLoop, http, &ServeHttp).detach();
    std::thread(AcceptLoop, smtp, &ServeSmtp).detach();
  }
  {
    std::lock_guard<std::mutex> lock(output_mutex);
    std::printf("READY %d %d\n", http_port, smtp_port);
    std::fflush(stdout);
  }
  char buffer[256];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
