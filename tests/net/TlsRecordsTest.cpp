// Pop3Client over TLS against scripted TLS servers, for what real servers do not produce on
// demand: replies and message lines cut across TLS records at every awkward place, a record
// much larger than one read, and plain text slipped in after the reply to STLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/EventSocket.h"
#include "net/NetErrors.h"
#include "net/Pop3Client.h"
#include "net/TlsContext.h"
#include "net/testing/CapturingLogSink.h"
#include "tests/peers/PeerProcess.h"

namespace envoy {
namespace {

using testing::CapturingLogSink;
using testing::MakeTestCertificates;
using testing::ScratchDirectory;

// One connection on 127.0.0.1: the script gets the accepted socket and a server context with
// the test CA's certificate for localhost; it may talk plain first and then accept TLS.
class TlsScriptServer {
 public:
  using Script = std::function<void(int fd, SSL_CTX* context)>;
  TlsScriptServer(const std::string& certificates, Script script) {
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(context_, (certificates + "/good.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context_, (certificates + "/good.key").c_str(), SSL_FILETYPE_PEM);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script] {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      script(fd, context_);
      close(fd);
    });
  }
  ~TlsScriptServer() {
    thread_.join();
    close(listener_);
    SSL_CTX_free(context_);
  }
  int port() const { return port_; }

 private:
  SSL_CTX* context_;
  int listener_;
  int port_ = 0;
  std::thread thread_;
};

// Reads one CR LF line from `ssl`, a byte at a time.
std::string ReadLine(SSL* ssl) {
  std::string line;
  char c;
  while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
    if (SSL_read(ssl, &c, 1) != 1) break;
    line.push_back(c);
  }
  return line;
}

std::string ReadPlainLine(int fd) {
  std::string line;
  char c;
  while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
    if (recv(fd, &c, 1, 0) != 1) break;
    line.push_back(c);
  }
  return line;
}

// Each piece goes out as a TLS record of its own.
void WriteRecords(SSL* ssl, const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces)
    SSL_write(ssl, piece.data(), static_cast<int>(piece.size()));
}

class TlsRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeTestCertificates(certificates_.path()));
    SetTlsCaFile(certificates_.path() + "/ca.pem");
  }
  void TearDown() override { SetTlsCaFile(""); }
  ScratchDirectory certificates_;
};

TEST_F(TlsRecordsTest, RepliesAndMessageLinesCutAcrossRecordsArriveWhole) {
  MessageLines expected = {"Subject: split", "", ".leading dot", "", "last"};
  std::string wire = "Subject: split\r\n\r\n..leading dot\r\n\r\n";
  // Enough lines that the final record, which also holds the end line, is several reads long.
  for (int i = 0; wire.size() < 12000; ++i) {
    std::string line = "line " + std::to_string(i) + std::string(60, 'z');
    expected.insert(expected.end() - 1, line);
    wire += line + "\r\n";
  }
  wire += "last\r\n.\r\n";
  std::vector<std::string> retr = {"+OK", " message follows\r", "\n"};
  for (size_t i = 0; i < 40; ++i) retr.push_back(wire.substr(i, 1));  // a record per byte
  retr.push_back(wire.substr(40));  // one record of about 12 KB, the end line in it

  std::string commands;
  auto server =
      std::make_unique<TlsScriptServer>(certificates_.path(), [&](int fd, SSL_CTX* context) {
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
          WriteRecords(ssl, {"+OK rea", "dy\r\n"});
          commands += ReadLine(ssl);  // USER
          WriteRecords(ssl, {"+OK\r", "\n"});
          commands += ReadLine(ssl);  // PASS
          WriteRecords(ssl, {"+", "OK\r\n"});
          commands += ReadLine(ssl);  // STAT
          WriteRecords(ssl, {"+OK 1 12000\r\n"});
          commands += ReadLine(ssl);  // RETR 1
          WriteRecords(ssl, retr);
          commands += ReadLine(ssl);  // DELE 1
          WriteRecords(ssl, {"+OK\r\n"});
          commands += ReadLine(ssl);  // QUIT
          WriteRecords(ssl, {"+OK bye\r\n"});
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
      });
  CapturingLogSink log;
  Pop3Client client(kPop3DefaultPort, 3000);
  ASSERT_TRUE(client.Connect("pop3s://localhost", std::to_string(server->port()), "alice", "pw"));
  server.reset();  // joins the script
  ASSERT_EQ(client.Messages().size(), 1u);
  EXPECT_EQ(client.Messages()[0], expected);
  EXPECT_TRUE(log.Texts().empty());
  EXPECT_EQ(client.CurrentState(), Pop3Client::State::kDone);
  EXPECT_EQ(commands, "USER alice\r\nPASS pw\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n");
}

TEST_F(TlsRecordsTest, PlainTextAfterTheStlsReplyIsNeverTakenForAReply) {
  std::string received;
  auto server = std::make_unique<TlsScriptServer>(certificates_.path(), [&](int fd, SSL_CTX*) {
    send(fd, "+OK ready\r\n", 11, MSG_NOSIGNAL);
    received += ReadPlainLine(fd);  // STLS
    // An attacker in the path appends a reply of its own before TLS starts.
    std::string replies = "+OK begin TLS\r\n+OK logged in\r\n";
    send(fd, replies.data(), replies.size(), MSG_NOSIGNAL);
    received += ReadPlainLine(fd);  // QUIT
    send(fd, "+OK\r\n", 5, MSG_NOSIGNAL);
  });
  CapturingLogSink log;
  Pop3Client client(kPop3DefaultPort, 3000);
  EXPECT_FALSE(
      client.Connect("pop3+starttls://localhost", std::to_string(server->port()), "alice", "pw"));
  server.reset();
  EXPECT_EQ(log.Texts(), std::vector<std::string>{
                             "Error: TLS handshake with server <localhost> failed: the server "
                             "sent more text after its reply to the TLS request."});
  EXPECT_EQ(received, "STLS\r\nQUIT\r\n");
}

TEST_F(TlsRecordsTest, SilenceDuringTheHandshakeEndsAfterOneWaitAndIsReported) {
  // Part of a record, then nothing until the client has gone (30 s at most): the client waits
  // one period, not for ever; the time-out (not the close) shows it. The 12 KiB of the record
  // earn the exchange three seconds at the lowest pace, so that the single wait, not the pace,
  // runs out first, however slowly the machine runs.
  auto server = std::make_unique<TlsScriptServer>(certificates_.path(), [](int fd, SSL_CTX*) {
    const std::string part =
        std::string("\x16\x03\x03\x40\x00\x02", 6) + std::string(12 << 10, 'x');
    send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLRDHUP, 0};
    poll(&p, 1, 30000);
  });
  CapturingLogSink log;
  Pop3Client client(kPop3DefaultPort, 300);
  EXPECT_FALSE(client.Connect("pop3s://localhost", std::to_string(server->port()), "alice", "pw"));
  server.reset();
  EXPECT_EQ(client.LastError(), kErrorWaitTimeout);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{
                             "Error: TLS handshake with server <localhost> failed: no answer from "
                             "the server within the wait time."});
}

TEST_F(TlsRecordsTest, UnreadableCaFileFailsTheHandshakeWithItsName) {
  const std::string missing = certificates_.path() + "/missing.pem";
  SetTlsCaFile(missing);
  auto server = std::make_unique<TlsScriptServer>(certificates_.path(), [](int fd, SSL_CTX* c) {
    SSL* ssl = SSL_new(c);
    SSL_set_fd(ssl, fd);
    SSL_accept(ssl);  // the client hangs up without a ClientHello
    SSL_free(ssl);
  });
  CapturingLogSink log;
  Pop3Client client(kPop3DefaultPort, 3000);
  EXPECT_FALSE(client.Connect("pop3s://localhost", std::to_string(server->port()), "alice", "pw"));
  server.reset();
  ASSERT_EQ(log.Texts().size(), 1u);
  EXPECT_EQ(log.Texts()[0].rfind("Error: TLS handshake with server <localhost> failed: cannot "
                                 "load the CA file " +
                                     missing,
                                 0),
            0u)
      << log.Texts()[0];
}

// Reads ten bytes per readable event and queues a large block at once, so "writable" stays
// armed while the peer does not read.
class SmallReads : public EventSocket {
 public:
  SmallReads() : EventSocket(1500) {}
  std::string received;

 protected:
  bool OnConnect() override { return Send(std::string(8u << 20, 'x')); }
  bool OnReceive() override {
    char buffer[10];
    ptrdiff_t count = 0;
    if (!Receive(buffer, sizeof buffer, &count)) return false;
    if (count > 0) received.append(buffer, static_cast<size_t>(count));
    return received.size() < 100;
  }
};

TEST_F(TlsRecordsTest, DecryptedBytesReachTheHandlerWithoutTheSocketTurningReadable) {
  const std::string record(100, 'r');
  auto server = std::make_unique<TlsScriptServer>(certificates_.path(), [&](int fd, SSL_CTX* c) {
    SSL* ssl = SSL_new(c);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      WriteRecords(ssl, {record});  // then read nothing: the client's output backs up
      // The client's close waits behind its unsent output; longer than its wait period is
      // enough to tell a delivered record from a timeout.
      pollfd p{fd, POLLRDHUP, 0};
      poll(&p, 1, 2500);
    }
    SSL_free(ssl);
  });
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SmallReads client;
  client.SetImplicitTls(true, "localhost");
  EXPECT_TRUE(client.ConnectAndRun(address)) << client.LastError();
  EXPECT_EQ(client.received, record);
  server.reset();
}

}  // namespace
}  // namespace envoy
