#include "platform/MetricsListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/Metrics.h"
#include "platform/testing/CapturingLogSink.h"

namespace envoy {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr char kBody[] = "envoy_mailboxes 3\n";

// A connected client socket to 127.0.0.1:port; -1 on failure.
int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes, or until `timeout_ms` pass.
std::string ReadAll(int fd, int timeout_ms = 3000) {
  std::string text;
  // One deadline for the whole read: the wait shrinks with each chunk, so a server that keeps
  // sending small pieces cannot stretch the call much beyond timeout_ms.
  const auto deadline = steady_clock::now() + milliseconds(timeout_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // The marker makes a connection that was not closed in time fail an exact comparison, even
    // when the bytes received so far are right.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return text + "<still open>";
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // 0 is an orderly close and -1 an error such as a reset; both count as closed.
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

class MetricsListenerTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE needs a void function and returns from this one only; after a failed start the
  // calling test still goes on.
  void StartOn(const std::string& address) {
    std::string err;
    ASSERT_TRUE(listener_.Start(address, [this] {
      // Runs on the listener's thread while the test reads the count on its own, hence the atomic.
      ++renders_;
      return std::string(kBody);
    }, &err)) << err;
  }

  // Sends `request` (whole, or a byte at a time) and returns the whole answer.
  std::string Exchange(const std::string& request, bool bytewise = false) {
    const int fd = Connect(listener_.port());
    EXPECT_GE(fd, 0);
    // One send per byte lets the head arrive in pieces, which the server must gather. MSG_NOSIGNAL
    // keeps a server that has already closed from killing the test with SIGPIPE.
    if (bytewise) {
      for (char c : request) send(fd, &c, 1, MSG_NOSIGNAL);
    } else {
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    std::string answer = ReadAll(fd);
    close(fd);
    return answer;
  }

  testing::CapturingLogSink sink_;
  MetricsListener listener_;
  std::atomic<int> renders_{0};
};

TEST_F(MetricsListenerTest, AnswersGetMetricsAndRefusesTheRest) {
  StartOn("127.0.0.1:0");
  const std::string ok_head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
      "Content-Length: 18\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string request;
    std::string want;
    const char* why;
  };
  const Case cases[] = {
      {.request = "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\n\r\n",
       .want = ok_head + kBody,
       .why = "the scrape"},
      {.request = "GET /metrics?name[]=x HTTP/1.0\r\n\r\n",
       .want = ok_head + kBody,
       .why = "a query is ignored; HTTP/1.0 too"},
      {.request = "GET /metrics HTTP/1.1\n\n", .want = ok_head + kBody, .why = "bare line feeds"},
      {.request = "POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       .want = "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Content-Length: 23\r\nConnection: close\r\nAllow: GET\r\n\r\n"
               "405 Method Not Allowed\n",
       .why = "only GET"},
      {.request = "HEAD /metrics HTTP/1.1\r\n\r\n",
       .want = "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Content-Length: 23\r\nConnection: close\r\nAllow: GET\r\n\r\n"
               "405 Method Not Allowed\n",
       .why = "not HEAD either"},
      {.request = "GET / HTTP/1.1\r\n\r\n",
       .want = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Content-Length: 14\r\nConnection: close\r\n\r\n404 Not Found\n",
       .why = "another path"},
      {.request = "GET /metrics/../etc HTTP/1.1\r\n\r\n",
       .want = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Content-Length: 14\r\nConnection: close\r\n\r\n404 Not Found\n",
       .why = "only the one path"},
  };
  const std::string bad =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 16\r\nConnection: close\r\n\r\n400 Bad Request\n";
  // Among the request lines that must not parse are one without a path, one without a version, one
  // with a fourth word and an empty one. Each ends in a blank line, so the server has no reason to
  // wait for more.
  for (const char* garbage : {"\x16\x03\x01\x02\x01\r\n\r\n", "GET\r\n\r\n",
                              "GET /metrics\r\n\r\n", "GET /metrics HTTP/1.1 extra\r\n\r\n",
                              "GET /metrics SPDY/3\r\n\r\n", "\r\n\r\n"}) {
    SCOPED_TRACE(garbage);
    EXPECT_EQ(Exchange(garbage), bad);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Exchange(c.request), c.want);
    EXPECT_EQ(Exchange(c.request, /*bytewise=*/true), c.want) << "fed a byte at a time";
  }
  // Three cases expect 200 and each is sent twice, whole and bytewise: 3 * 2 = 6. The 400, 404 and
  // 405 answers must not render.
  EXPECT_EQ(renders_.load(), 6) << "only the scrapes render";
}

TEST_F(MetricsListenerTest, HugeRequestGets431WithoutBeingReadOn) {
  StartOn("127.0.0.1:0");
  const int fd = Connect(listener_.port());
  ASSERT_GE(fd, 0);
  // The text before the padding takes 30 bytes, so 30 + 8192 = 8222 bytes go out, over the limit
  // and with no blank line to end the head. The answer must therefore come from the size check.
  std::string head = "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(kMetricsMaxRequestBytes, 'a');
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string answer = ReadAll(fd);
  close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << answer;
  EXPECT_EQ(renders_.load(), 0);
}

TEST_F(MetricsListenerTest, SlowAndIdleClientsDoNotHoldUpAScrape) {
  listener_.SetClientTimeout(3000);
  StartOn("127.0.0.1:0");
  // More idle connections than the listener holds, and one that trickles its request.
  std::vector<int> idle;
  for (size_t i = 0; i < kMetricsMaxClients + 4; ++i) idle.push_back(Connect(listener_.port()));
  const int trickler = Connect(listener_.port());
  send(trickler, "GET /met", 8, MSG_NOSIGNAL);

  const std::string answer = Exchange("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(answer.ends_with(kBody)) << answer;
  // Served while the trickler is still held: before its time was up, not after it.
  char byte = 0;
  EXPECT_EQ(recv(trickler, &byte, 1, MSG_DONTWAIT), -1) << "served at once";
  EXPECT_EQ(errno, EAGAIN);

  // The idle ones are dropped once their time is up (or earlier, to make room).
  for (int fd : idle) {
    EXPECT_EQ(ReadAll(fd, 30000), "") << "closed without an answer";
    close(fd);
  }
  EXPECT_EQ(ReadAll(trickler, 30000), "");
  close(trickler);
}

TEST_F(MetricsListenerTest, ClientsThatAskAndNeverReadDoNotKeepAScraperOut) {
  // 4,000 mailboxes: an answer several times larger than a socket's buffers, so a client that
  // asks and never reads leaves its answer half sent.
  MetricsRegistry registry;
  for (int i = 0; i < 4000; ++i) {
    registry.AddMailbox("mailbox-" + std::to_string(i))->CountPoll(true, 1);
  }
  const std::string body = registry.Render(2);
  ASSERT_GT(body.size(), size_t{3} << 20);
  std::string err;
  ASSERT_TRUE(listener_.Start("127.0.0.1:0", [&registry] { return registry.Render(2); }, &err))
      << err;

  // As many clients as the listener holds ask and never read, each renewing its connection
  // well within the client deadline (every 2 s of 5).
  std::atomic<bool> stop{false};
  std::vector<std::thread> hogs;
  for (size_t i = 0; i < kMetricsMaxClients; ++i) {
    hogs.emplace_back([this, &stop] {
      while (!stop.load()) {
        const int fd = Connect(listener_.port());
        if (fd < 0) continue;
        send(fd, "GET /metrics HTTP/1.1\r\n\r\n", 25, MSG_NOSIGNAL);
        for (int slept = 0; slept < 2000 && !stop.load(); slept += 20) {
          std::this_thread::sleep_for(milliseconds(20));
        }
        close(fd);
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(500));
  // Scrapes at intervals, as a scraper makes them: every one gets the whole answer.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; "
                           "charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  int whole = 0;
  constexpr int kScrapes = 8;
  for (int i = 0; i < kScrapes; ++i) {
    const int fd = Connect(listener_.port());
    if (fd < 0) continue;
    send(fd, "GET /metrics HTTP/1.1\r\n\r\n", 25, MSG_NOSIGNAL);
    // A generous ceiling: under a sanitizer each render of the hogs' requests takes a while.
    if (ReadAll(fd, 30000) == head + body) ++whole;
    close(fd);
    std::this_thread::sleep_for(milliseconds(250));
  }
  stop.store(true);
  for (std::thread& hog : hogs) hog.join();
  listener_.Stop();  // its thread renders `registry`, which goes before the fixture does
  EXPECT_EQ(whole, kScrapes) << "scrapes that got the whole answer beside clients that never read";
}

// Clients that each ask for the metrics and never read the answer, renewing their connections
// every `renew_ms` (0: never; they hold them until the test ends).
class NeverReaders {
 public:
  NeverReaders(uint16_t port, int renew_ms) {
    for (size_t i = 0; i < kMetricsMaxClients; ++i) {
      threads_.emplace_back([this, port, renew_ms] {
        while (!stop_.load()) {
          const int fd = Connect(port);
          if (fd < 0) continue;
          send(fd, "GET /metrics HTTP/1.1\r\n\r\n", 25, MSG_NOSIGNAL);
          for (int slept = 0; (renew_ms == 0 || slept < renew_ms) && !stop_.load(); slept += 10) {
            std::this_thread::sleep_for(milliseconds(10));
          }
          close(fd);
        }
      });
    }
  }
  ~NeverReaders() {
    stop_.store(true);
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// An answer larger than what the socket buffers of a client that never reads take, so that
// such a client holds its place with the answer half sent.
std::string LargeBody() { return std::string(6 << 20, 'x'); }

std::string OkHead(size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
         "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// Clients that never read and never let go are made to give their places (no deadline would:
// it is a minute here), so a scraper gets through.
TEST_F(MetricsListenerTest, ClientsThatNeverReadNorLetGoGiveTheirPlaces) {
  const std::string body = LargeBody();
  listener_.SetClientTimeout(60000);
  std::string err;
  ASSERT_TRUE(listener_.Start("127.0.0.1:0", [&body] { return body; }, &err)) << err;
  {
    NeverReaders hogs(listener_.port(), /*renew_ms=*/0);
    std::this_thread::sleep_for(milliseconds(200));  // they are in first, as a rule
    const int fd = Connect(listener_.port());
    ASSERT_GE(fd, 0);
    send(fd, "GET /metrics HTTP/1.1\r\n\r\n", 25, MSG_NOSIGNAL);
    EXPECT_TRUE(ReadAll(fd, 30000) == OkHead(body.size()) + body) << "the whole answer";
    close(fd);
  }
  listener_.Stop();
}

// A scraper that stops reading for a moment, with half its answer in its buffers, keeps its
// place, however many newcomers wait meanwhile: what judges a client is whether it makes
// progress, not how it compares with clients that have only just filled their buffers.
TEST_F(MetricsListenerTest, AReaderThatPausesKeepsItsPlace) {
  const std::string body = LargeBody();
  listener_.SetClientTimeout(60000);
  listener_.SetStallAllowance(60000);  // far beyond the pause, on any machine
  std::string err;
  ASSERT_TRUE(listener_.Start("127.0.0.1:0", [&body] { return body; }, &err)) << err;
  {
    NeverReaders hogs(listener_.port(), /*renew_ms=*/200);
    std::this_thread::sleep_for(milliseconds(200));
    const int fd = Connect(listener_.port());
    ASSERT_GE(fd, 0);
    send(fd, "GET /metrics HTTP/1.1\r\n\r\n", 25, MSG_NOSIGNAL);
    std::string answer;
    while (answer.size() < (64 << 10)) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_GT(poll(&p, 1, 30000), 0);
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0);
      answer.append(buffer, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(milliseconds(1000));  // newcomers come and wait meanwhile
    answer += ReadAll(fd, 30000);
    EXPECT_TRUE(answer == OkHead(body.size()) + body)
        << "got " << answer.size() << " of " << OkHead(body.size()).size() + body.size();
    close(fd);
  }
  listener_.Stop();
}

// A stop that waited for the client would take its minute; the bound is far from both.
TEST_F(MetricsListenerTest, StopEndsAtOnceWithClientsConnected) {
  listener_.SetClientTimeout(60000);
  StartOn("127.0.0.1:0");
  const int fd = Connect(listener_.port());
  ASSERT_GE(fd, 0);
  const auto began = steady_clock::now();
  listener_.Stop();
  EXPECT_LT(steady_clock::now() - began, seconds(30));
  EXPECT_FALSE(listener_.running());
  EXPECT_EQ(ReadAll(fd, 1000), "");
  close(fd);
}

TEST_F(MetricsListenerTest, WarnsWhenTheAddressIsNotLoopback) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {.address = "127.0.0.1:0", .loopback = true},
      {.address = "127.0.0.2:0", .loopback = true},
      {.address = "localhost:0", .loopback = true},
      {.address = "0.0.0.0:0", .loopback = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    MetricsListener listener;
    testing::CapturingLogSink sink;
    std::string err;
    ASSERT_TRUE(listener.Start(c.address, [] { return std::string(); }, &err)) << err;
    EXPECT_EQ(listener.loopback(), c.loopback);
    std::vector<std::string> want;
    char text[512];
    // The warning is expected ahead of the listening message. With this address it is well short
    // of 255 characters, so the cut leaves it whole.
    if (!c.loopback) {
      std::snprintf(text, sizeof text, kMetricsNotLoopbackText, c.address);
      want.push_back(std::string(text).substr(0, 255));
    }
    // The address appears as it was given, with port 0, and not with the port the system picked.
    std::snprintf(text, sizeof text, kMetricsListeningText, c.address);
    want.push_back(text);
    EXPECT_EQ(sink.Texts(), want);
  }
}

TEST_F(MetricsListenerTest, ListenAddressesAreParsed) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
    const char* err;
  };
  // An IPv6 address needs brackets, since in ::1:9469 the colons do not show where the port
  // begins. 65536 is one past the largest port, and a plus sign is refused although common number
  // parsers accept it.
  const Case cases[] = {
      {.text = "127.0.0.1:9469", .ok = true, .host = "127.0.0.1", .port = 9469, .err = ""},
      {.text = "[::1]:9469", .ok = true, .host = "::1", .port = 9469, .err = ""},
      {.text = "metrics.example:80", .ok = true, .host = "metrics.example", .port = 80, .err = ""},
      {.text = "9469", .ok = false, .host = "", .port = 0, .err = "expected host:port"},
      {.text = "::1:9469", .ok = false, .host = "", .port = 0, .err = "expected host:port"},
      {.text = "[::1]9469", .ok = false, .host = "", .port = 0, .err = "expected [address]:port"},
      {.text = ":9469", .ok = false, .host = "", .port = 0, .err = "no host before the port"},
      {.text = "host:", .ok = false, .host = "", .port = 0,
       .err = "the port is not a number from 0 to 65535"},
      {.text = "host:65536", .ok = false, .host = "", .port = 0,
       .err = "the port is not a number from 0 to 65535"},
      {.text = "host:+80", .ok = false, .host = "", .port = 0,
       .err = "the port is not a number from 0 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Values that no case expects, so a success that leaves them unwritten shows up, as does a
    // failure that touches host.
    std::string host = "unchanged";
    uint16_t port = 7;
    std::string err;
    EXPECT_EQ(MetricsListener::ParseListenAddress(c.text, &host, &port, &err), c.ok);
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_EQ(err, c.err);
      EXPECT_EQ(host, "unchanged");
    }
  }
  // A port in use is refused with the system's reason.
  StartOn("127.0.0.1:0");
  MetricsListener second;
  std::string err;
  EXPECT_FALSE(second.Start("127.0.0.1:" + std::to_string(listener_.port()),
                            [] { return std::string(); }, &err));
  EXPECT_EQ(err, "Address already in use");
}

}  // namespace
}  // namespace envoy
