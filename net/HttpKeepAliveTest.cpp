// HttpClient with keep-alive against scripted servers: which requests share a connection, and
// which are sent again on a new one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/HttpClient.h"
#include "net/NetErrors.h"
#include "net/ServerShare.h"
#include "net/testing/ScriptedServer.h"

namespace envoy {
namespace {

using testing::ScriptedConnection;
using testing::ScriptedServer;

constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr char kOkChunked[] =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\no\r\n1\r\nk\r\n0\r\n\r\n";
constexpr char kOkThenClose[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
constexpr char kOkOld[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
// What a connection's script does with a request it has read, instead of answering.
constexpr char kClose[] = "<close>";      // FIN, no answer
constexpr char kReset[] = "<reset>";      // RST, no answer
constexpr char kSilent[] = "<silent>";    // no answer, until the client goes
constexpr char kFinAfter[] = "<fin>";     // (last) FIN after the answers, unasked
constexpr char kRequest[] = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody";

// Connection i of the server answers the requests it reads with answers[i] in turn (or does
// what a marker says); when they are used up it waits for the client to close.
ScriptedServer::Script Connections(std::vector<std::vector<std::string>> answers) {
  auto next = std::make_shared<size_t>(0);
  return [answers, next](ScriptedConnection& c) {
    const std::vector<std::string> mine =
        *next < answers.size() ? answers[*next] : std::vector<std::string>{};
    ++*next;
    for (const std::string& answer : mine) {
      if (answer == kFinAfter) {
        c.Close();
        return;
      }
      if (c.ReadUntil("\r\n\r\n").empty()) return;
      c.ReadExactly(4);
      if (answer == kClose) {
        c.Close();
        return;
      }
      if (answer == kReset) {
        c.Reset();
        return;
      }
      if (answer == kSilent) break;
      c.Send(answer);
    }
    c.ReadToClose(30000);
  };
}

TEST(HttpKeepAliveTest, WhichRequestsShareAConnectionAndWhichGoAgain) {
  struct Case {
    std::vector<std::vector<std::string>> connections;
    int requests;
    std::vector<bool> answered;  // per request: Request true with "ok"
    int accepted;
    uint64_t sent_again;
    const char* why;
  };
  const Case cases[] = {
      {.connections = {{kOk, kOkChunked, kOk}}, .requests = 3,
       .answered = {true, true, true}, .accepted = 1, .sent_again = 0,
       .why = "three requests on one connection, a length and chunks"},
      {.connections = {{kOkThenClose}, {kOkThenClose}}, .requests = 2,
       .answered = {true, true}, .accepted = 2, .sent_again = 0,
       .why = "Connection: close: each request on a new connection"},
      {.connections = {{kOkOld}, {kOkOld}}, .requests = 2, .answered = {true, true},
       .accepted = 2, .sent_again = 0, .why = "an HTTP/1.0 server: never kept"},
      {.connections = {{kOk, kClose}, {kOk}}, .requests = 2, .answered = {true, true},
       .accepted = 2, .sent_again = 1,
       .why = "closed as the request crossed it: sent once more, on a new connection"},
      {.connections = {{kOk, kReset}, {kOk}}, .requests = 2, .answered = {true, true},
       .accepted = 2, .sent_again = 1, .why = "reset as the request crossed it: sent once more"},
      {.connections = {{kOk, kClose}, {kClose}}, .requests = 2, .answered = {true, false},
       .accepted = 2, .sent_again = 1,
       .why = "the new connection closes unanswered too: not a third time"},
      {.connections = {{kOk, "HTTP/1.1 200 OK\r\nContent-Le", kFinAfter}}, .requests = 2,
       .answered = {true, false}, .accepted = 1, .sent_again = 0,
       .why = "part of an answer came: never sent again"},
      {.connections = {{kClose}}, .requests = 1, .answered = {false}, .accepted = 1,
       .sent_again = 0, .why = "a new connection closed unanswered: not sent again"},
      {.connections = {{kOk, kSilent}}, .requests = 2, .answered = {true, false}, .accepted = 1,
       .sent_again = 0, .why = "no answer within the wait: the service may have it, not again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server(Connections(c.connections), static_cast<int>(c.connections.size()));
    const bool silent = c.connections.back().back() == kSilent;
    HttpClient client(kHttpDefaultPort, silent ? 300 : 20000);
    client.SetKeepAlive(true);
    for (int i = 0; i < c.requests; ++i) {
      SCOPED_TRACE(i);
      const bool sent =
          client.Request(server.port(), "POST", "127.0.0.1", "/", "", "Host: h\r\nContent-Length: 4\r\n", "body");
      const bool answered = sent && client.StatusCode() == 200 && client.ResponseBody() == "ok";
      EXPECT_EQ(answered, c.answered[static_cast<size_t>(i)]);
      if (silent && i == 1) {
        EXPECT_EQ(client.LastError(), kErrorWaitTimeout);
      }
    }
    client.CloseKeptConnection();
    server.Join();
    EXPECT_EQ(server.Accepted(), c.accepted);
    EXPECT_EQ(client.ConnectionsMade(), static_cast<uint64_t>(c.accepted));
    EXPECT_EQ(client.RequestsSentAgain(), c.sent_again);
    // Every request is on the wire once, and once more where it was sent again.
    std::string transcript = server.Transcript();
    size_t count = 0;
    for (size_t at = 0; (at = transcript.find(kRequest, at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, static_cast<size_t>(c.requests) + c.sent_again);
    EXPECT_EQ(transcript.size(), count * (sizeof kRequest - 1));
  }
}

// A server that closes its idle connections (as nginx with a short keepalive_timeout does):
// the client sees the close before it sends, or sends into it and sends again; either way
// every request reaches the server once and is answered.
TEST(HttpKeepAliveTest, AServerThatClosesBetweenRequests) {
  ScriptedServer server(Connections({{kOk, kFinAfter}, {kOk, kFinAfter}, {kOk, kFinAfter}}), 3);
  HttpClient client(kHttpDefaultPort, 20000);
  client.SetKeepAlive(true);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Request(server.port(), "POST", "127.0.0.1", "/", "",
                               "Host: h\r\nContent-Length: 4\r\n", "body"));
    EXPECT_EQ(client.ResponseBody(), "ok");
  }
  client.CloseKeptConnection();
  server.Join();
  EXPECT_EQ(server.Accepted(), 3);
  EXPECT_EQ(server.Transcript().size(), 3 * (sizeof kRequest - 1));
}

TEST(HttpKeepAliveTest, AKeptConnectionIdleTooLongIsNotUsed) {
  ScriptedServer server(Connections({{kOk}, {kOk}}), 2);
  HttpClient client(kHttpDefaultPort, 20000);
  client.SetKeepAlive(true);
  ASSERT_TRUE(client.Request(server.port(), "POST", "127.0.0.1", "/", "",
                             "Host: h\r\nContent-Length: 4\r\n", "body"));
  EXPECT_TRUE(client.ConnectionKept());
  client.SetKeptIdleLimit(0);  // it has been idle longer than that already
  ASSERT_TRUE(client.Request(server.port(), "POST", "127.0.0.1", "/", "",
                             "Host: h\r\nContent-Length: 4\r\n", "body"));
  client.CloseKeptConnection();
  server.Join();
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_EQ(client.ExchangesReused(), 0u);
}

TEST(HttpKeepAliveTest, TheIdleCloserClosesAKeptConnection) {
  ScriptedServer server(Connections({{kOk}}), 1);
  HttpClient client(kHttpDefaultPort, 20000);
  client.SetKeepAlive(true);
  client.SetKeptIdleLimit(50);
  ASSERT_TRUE(client.Request(server.port(), "POST", "127.0.0.1", "/", "",
                             "Host: h\r\nContent-Length: 4\r\n", "body"));
  // The server's script ends when the client closes: the closer's doing, not the client's.
  server.Join();
  EXPECT_FALSE(client.ConnectionKept());
}

// Answers every request of every connection with kOk, each connection on a thread of its own,
// until the client closes it.
class ConcurrentServer {
 public:
  ConcurrentServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = testing::LoopbackAddress(0);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 16);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        ++accepted_;
        std::lock_guard<std::mutex> lock(mutex_);
        workers_.emplace_back([fd] {
          std::string transcript;
          std::mutex mutex;
          ScriptedConnection c(fd, &transcript, &mutex);
          while (!c.ReadUntil("\r\n\r\n", 30000).empty()) {
            c.ReadExactly(4);
            c.Send(kOk);
          }
          c.Close();
        });
      }
    });
  }
  ~ConcurrentServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::thread& worker : workers_) worker.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;  // guarded by mutex_
};

// A kept connection holds no slot of its server: with one slot per server, a second client gets
// it at once while the first keeps its connection, and neither waits for the other. (Were the
// slot held between requests, a client keeping a SOAP connection while it waits for an SMTP
// slot, beside one doing the reverse, would block both until the wait ran out.)
TEST(HttpKeepAliveTest, AKeptConnectionHoldsNoSlot) {
  ConcurrentServer server;
  ServerShare share(1);
  const std::string key = ServerShareKey("127.0.0.1", static_cast<uint16_t>(server.port()));
  HttpClient first(kHttpDefaultPort, 30000);
  HttpClient second(kHttpDefaultPort, 30000);
  for (HttpClient* client : {&first, &second}) {
    client->SetKeepAlive(true);
    client->SetServerShare(&share);
  }
  auto request = [&](HttpClient& client) {
    return client.Request(server.port(), "POST", "127.0.0.1", "/", "",
                          "Host: h\r\nContent-Length: 4\r\n", "body");
  };
  ASSERT_TRUE(request(first));
  EXPECT_TRUE(first.ConnectionKept());
  EXPECT_EQ(share.InUse(key), 0u);
  ASSERT_TRUE(request(second));  // a held slot would make this wait 30 s and fail
  EXPECT_EQ(second.LastError(), 0);
  EXPECT_EQ(share.InUse(key), 0u);
  EXPECT_TRUE(second.ConnectionKept());
  EXPECT_FALSE(first.ConnectionKept());  // no more idle connections than the server's slots
  ASSERT_TRUE(request(second));
  EXPECT_EQ(second.ExchangesReused(), 1u);
  EXPECT_EQ(share.InUse(key), 0u);
  EXPECT_EQ(server.accepted(), 2);
  first.CloseKeptConnection();
  second.CloseKeptConnection();
}

// However many clients keep connections to one server, at most the share's cap of them stay
// idle: keeping one more closes the one kept longest.
TEST(HttpKeepAliveTest, AtMostTheCapOfIdleConnectionsPerServer) {
  ConcurrentServer server;
  ServerShare share(2);
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<HttpClient>(kHttpDefaultPort, 30000));
    clients.back()->SetKeepAlive(true);
    clients.back()->SetServerShare(&share);
    ASSERT_TRUE(clients.back()->Request(server.port(), "POST", "127.0.0.1", "/", "",
                                        "Host: h\r\nContent-Length: 4\r\n", "body"));
  }
  EXPECT_FALSE(clients[0]->ConnectionKept());
  EXPECT_TRUE(clients[1]->ConnectionKept());
  EXPECT_TRUE(clients[2]->ConnectionKept());
  // The first client's next request goes on a new connection, and now the second's is closed.
  ASSERT_TRUE(clients[0]->Request(server.port(), "POST", "127.0.0.1", "/", "",
                                  "Host: h\r\nContent-Length: 4\r\n", "body"));
  EXPECT_EQ(clients[0]->ConnectionsMade(), 2u);
  EXPECT_FALSE(clients[1]->ConnectionKept());
  for (auto& client : clients) client->CloseKeptConnection();
  EXPECT_EQ(server.accepted(), 4);
}

}  // namespace
}  // namespace envoy
