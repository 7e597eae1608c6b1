// SoapExchange with keep-alive against real servers: the SOAP service itself (spyne, which
// answers HTTP/1.0 and closes), and the service behind nginx, over HTTP with a keepalive_timeout
// of 1 s (nginx closes between requests) and over HTTPS, where the TLS handshakes are counted
// from nginx's access log (one line per request: its connection's number and whether its TLS
// session was resumed).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/SoapExchange.h"
#include "net/TlsContext.h"
#include "tests/peers/PeerProcess.h"

namespace envoy {
namespace {

using testing::MakeTestCertificates;
using testing::PeerProcess;
using testing::ReadWholeFile;
using testing::ScratchDirectory;

std::string Envelope(int n) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:t=\"urn:envoy:test\"><soapenv:Body><t:Echo><t:text>request " +
         std::to_string(n) + "</t:text></t:Echo></soapenv:Body></soapenv:Envelope>";
}

// Posts request `n`; true when its own answer came back.
bool Call(SoapExchange* soap, const std::string& url, int n, std::string* detail) {
  std::string response, type, charset;
  if (!soap->Call(url, "Echo", "utf-8", Envelope(n), &response, &type, &charset, detail)) {
    return false;
  }
  return response.find("request " + std::to_string(n) + "<") != std::string::npos;
}

// How many times each request reached the service (its requests.log: one body a line).
std::map<int, int> Arrivals(const std::string& log) {
  std::map<int, int> arrivals;
  std::istringstream lines(ReadWholeFile(log));
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("<t:text>request ");
    if (at != std::string::npos) ++arrivals[std::stoi(line.substr(at + 16))];
  }
  return arrivals;
}

// One line of nginx's access log.
struct Served {
  int port;
  long connection;
  bool resumed;
  int status;
};

// The access log's lines for `port`, once it has `count` of them (nginx writes a line after the
// answer has gone, so the test waits for it, up to a ceiling that a loaded machine never needs).
std::vector<Served> ServedOn(const std::string& log, int port, size_t count) {
  std::vector<Served> served;
  const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    served.clear();
    std::istringstream lines(ReadWholeFile(log));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::vector<std::string> word;
      for (std::string w; words >> w;) word.push_back(w);
      if (word.size() < 4 || std::stoi(word[0]) != port) continue;
      served.push_back({.port = port,
                        .connection = std::stol(word[1]),
                        .resumed = word.size() == 5 && word[3] == "r",
                        .status = std::stoi(word.back())});
    }
    if (served.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < ceiling);
  return served;
}

TEST(SoapKeepAliveTest, TheSoapServiceClosesEachConnection) {
  ScratchDirectory scratch;
  PeerProcess soap_peer;
  std::string error;
  ASSERT_TRUE(soap_peer.Start("soap_peer.py", scratch.path() + "/soap", {}, &error)) << error;
  const std::string url = "http://127.0.0.1:" + std::to_string(soap_peer.port()) + "/soap";
  HttpClient http(kHttpDefaultPort, 20000);
  http.SetKeepAlive(true);
  SoapExchange soap(&http);
  for (int n = 0; n < 5; ++n) {
    std::string detail;
    EXPECT_TRUE(Call(&soap, url, n, &detail)) << n << ": " << detail;
  }
  EXPECT_FALSE(http.ConnectionKept());  // HTTP/1.0 answers: never kept
  EXPECT_EQ(http.ConnectionsMade(), 5u);
  EXPECT_EQ(http.RequestsSentAgain(), 0u);
  const std::map<int, int> once = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}};
  EXPECT_EQ(Arrivals(scratch.path() + "/soap/requests.log"), once);
}

class NginxKeepAliveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/nginx", X_OK) != 0) {
      GTEST_SKIP() << "nginx is not installed (Debian's package nginx)";
    }
    ASSERT_TRUE(MakeTestCertificates(scratch_.path() + "/certs"));
    SetTlsCaFile(scratch_.path() + "/certs/ca.pem");
  }
  void TearDown() override { SetTlsCaFile(""); }

  void StartNginx(const std::string& keepalive_timeout) {
    std::string error;
    ASSERT_TRUE(peer_.Start("nginx_peer.py", Run(""),
                            {"--certs=" + scratch_.path() + "/certs",
                             "--keepalive-timeout=" + keepalive_timeout},
                            &error))
        << error;
    std::istringstream ports(ReadWholeFile(Run("ports")));
    std::string name;
    int port = 0;
    while (ports >> name >> port) ports_[name] = port;
  }
  std::string Url(const std::string& server) {
    return (server == "http" ? "http" : "https") + std::string("://localhost:") +
           std::to_string(ports_[server]) + "/soap";
  }
  std::string Run(const std::string& file) { return scratch_.path() + "/run/" + file; }

  ScratchDirectory scratch_;
  PeerProcess peer_;
  std::map<std::string, int> ports_;
};

// keepalive_timeout 1s: nginx closes the connection between the groups of requests; the client
// sees that (or meets it as it sends, and sends again before any answer), and every request is
// answered, and reaches the service, exactly once.
TEST_F(NginxKeepAliveTest, AServerThatClosesIdleConnectionsAfterASecond) {
  StartNginx("1s");
  HttpClient http(kHttpDefaultPort, 20000);
  http.SetKeepAlive(true);
  SoapExchange soap(&http);
  std::map<int, int> once;
  int n = 0;
  for (int group = 0; group < 3; ++group) {
    if (group > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (int i = 0; i < 3; ++i, ++n) {
      std::string detail;
      EXPECT_TRUE(Call(&soap, Url("http"), n, &detail)) << n << ": " << detail;
      once[n] = 1;
    }
  }
  EXPECT_EQ(Arrivals(Run("soap/requests.log")), once);
  const std::vector<Served> served = ServedOn(Run("nginx/logs/access.log"), ports_["http"], 9);
  ASSERT_EQ(served.size(), 9u);
  std::set<long> connections;
  for (const Served& s : served) {
    EXPECT_EQ(s.status, 200);
    connections.insert(s.connection);
  }
  // nginx closed at least between the groups; each connection nginx saw the client made.
  EXPECT_GE(connections.size(), 3u);
  EXPECT_EQ(http.ConnectionsMade(), connections.size() + http.RequestsSentAgain());
}

// HTTPS with keep-alive: one TLS handshake for 200 requests, and the connection after an idle
// close resumes its session; without keep-alive, one handshake per request, each after the
// first resuming the session of the one before.
TEST_F(NginxKeepAliveTest, TlsHandshakesPerConnectionNotPerRequest) {
  StartNginx("75s");
  const int port = ports_["https"];
  size_t lines = 0;
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "a connection per request");
    const int requests = keep ? 200 : 50;
    HttpClient http(kHttpDefaultPort, 20000);
    http.SetKeepAlive(keep);
    SoapExchange soap(&http);
    for (int n = 0; n < requests; ++n) {
      std::string detail;
      ASSERT_TRUE(Call(&soap, Url("https"), n, &detail)) << n << ": " << detail;
    }
    int more = 0;
    if (keep) {
      // Closed by the idle closer, the kept connection leaves its TLS session resumable: the
      // next request's new connection resumes it.
      http.SetKeptIdleLimit(50);
      ASSERT_TRUE(http.ConnectionKept());
      const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (http.ConnectionKept() && std::chrono::steady_clock::now() < ceiling) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_FALSE(http.ConnectionKept());
      std::string detail;
      ASSERT_TRUE(Call(&soap, Url("https"), requests, &detail)) << detail;
      more = 1;
    }
    http.CloseKeptConnection();
    std::vector<Served> served =
        ServedOn(Run("nginx/logs/access.log"), port, lines + requests + more);
    ASSERT_EQ(served.size(), lines + requests + more);
    served.erase(served.begin(), served.begin() + static_cast<long>(lines));
    lines += requests + more;
    std::set<long> handshakes;
    int resumed = 0;
    for (const Served& s : served) {
      EXPECT_EQ(s.status, 200);
      // A connection's first request tells how its handshake went.
      if (handshakes.insert(s.connection).second && s.resumed) ++resumed;
    }
    if (keep) {
      EXPECT_EQ(handshakes.size(), 2u);  // the 200 requests' one, and the one after the close
      EXPECT_EQ(resumed, 1);
      EXPECT_TRUE(served.back().resumed);
      EXPECT_EQ(http.ExchangesReused(), static_cast<uint64_t>(requests - 1));
    } else {
      EXPECT_EQ(handshakes.size(), static_cast<size_t>(requests));
      EXPECT_EQ(resumed, requests - 1);
    }
    EXPECT_EQ(http.ConnectionsMade(), handshakes.size());
  }
}

}  // namespace
}  // namespace envoy
