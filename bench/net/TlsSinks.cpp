// bench_net_tls_sinks: the fast far ends of the end-to-end benchmark, over TLS or plain TCP.
//
//   an HTTP(S) endpoint that answers every POST with one fixed SOAP response (200, text/xml),
//   and an SMTP sink, plain or with TLS from the first byte (smtps), that accepts every message
//   and forgets it.
//
// usage: bench_net_tls_sinks CERT KEY    (TLS on both)
//        bench_net_tls_sinks              (plain on both: the same code without TLS)
//
// Prints "READY <http port> <smtp port>" once both listen, then "DELIVERED <n>" for every
// message accepted, and runs until its standard input is closed. A pool of threads per listener
// takes turns at accept() and serves each connection to its end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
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
SSL_CTX* context = nullptr;  // nullptr: plain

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

// One accepted connection, with or without TLS.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (context != nullptr) {
      ssl_ = SSL_new(context);
      SSL_set_fd(ssl_, fd);
      ok_ = SSL_accept(ssl_) == 1;
    }
  }
  ~Connection() {
    if (ssl_ != nullptr) {
      if (ok_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    close(fd_);
  }
  bool ok() const { return ok_; }
  bool SendAll(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ssl_ != nullptr
                      ? SSL_write(ssl_, data.data() + sent, static_cast<int>(data.size() - sent))
                      : send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  bool ReadMore(std::string* buffer) {
    char chunk[16384];
    ssize_t n =
        ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(n));
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

void ServeHttp(int fd) {
  Connection c(fd);
  if (!c.ok()) return;
  std::string in;
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!c.ReadMore(&in)) return;
  }
  size_t length = 0;
  const size_t at = in.find("Content-Length: ");
  if (at != std::string::npos && at < head_end) length = std::stoul(in.substr(at + 16));
  while (in.size() < head_end + 4 + length) {
    if (!c.ReadMore(&in)) return;
  }
  const std::string body = kResponseBody;
  c.SendAll("HTTP/1.0 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
}

void ServeSmtp(int fd) {
  Connection c(fd);
  if (!c.ok()) return;
  c.SendAll("220 sink ESMTP\r\n");
  std::string in;
  bool in_data = false;
  for (;;) {
    if (in_data) {
      const size_t end = in.find("\r\n.\r\n");
      if (end == std::string::npos) {
        if (in.size() > 4) in.erase(0, in.size() - 4);
        if (!c.ReadMore(&in)) break;
        continue;
      }
      in.erase(0, end + 5);
      in_data = false;
      const long n = ++delivered;
      c.SendAll("250 2.0.0 accepted\r\n");
      std::lock_guard<std::mutex> lock(output_mutex);
      std::printf("DELIVERED %ld\n", n);
      std::fflush(stdout);
      continue;
    }
    const size_t line_end = in.find("\r\n");
    if (line_end == std::string::npos) {
      if (!c.ReadMore(&in)) break;
      continue;
    }
    std::string verb = in.substr(0, 4);
    for (char& ch : verb) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    in.erase(0, line_end + 2);
    if (verb == "DATA") {
      c.SendAll("354 go ahead\r\n");
      in_data = true;
      in = "\r\n" + in;
    } else if (verb == "QUIT") {
      c.SendAll("221 bye\r\n");
      break;
    } else {
      c.SendAll("250 ok\r\n");
    }
  }
}

constexpr int kWorkersPerListener = 32;

void AcceptLoop(int listener, void (*serve)(int)) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) serve(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) {
    context = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(context, argv[1], SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, argv[2], SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "cannot load %s / %s\n", argv[1], argv[2]);
      return 1;
    }
  }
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
