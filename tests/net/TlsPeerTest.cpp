// The clients over TLS against real peers: Dovecot (pop3s and STLS), aiosmtpd (implicit TLS
// and STARTTLS), the spyne SOAP service behind HTTPS; certificates from a test CA made with the
// openssl command; IPv6 literals against peers on ::1.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/Pop3Client.h"
#include "net/SmtpClient.h"
#include "net/SoapExchange.h"
#include "net/TlsContext.h"
#include "net/testing/CapturingLogSink.h"
#include "tests/peers/PeerProcess.h"
#include "tests/peers/WireTap.h"

namespace envoy {
namespace {

using testing::AddMaildirMessage;
using testing::CapturingLogSink;
using testing::MakeTestCertificates;
using testing::PeerProcess;
using testing::ReadWholeFile;
using testing::ScratchDirectory;
using testing::WireTap;

// The server certificates of test_ca.py and what a client that trusts only ca.pem makes of
// them (empty: the handshake succeeds).
struct CertificateCase {
  // Doubles as the base name of the certificate and key files that KeyPair joins, and as part of
  // each peer's folder name.
  const char* name;
  // The tests branch on the first character: a terminator there means the connection must succeed,
  // otherwise this text must appear in the reported failure.
  const char* reason;
};
const CertificateCase kCertificateCases[] = {
    {"good", ""},
    {"rogue", "certificate verify failed (unable to get local issuer certificate)"},
    {"wrongname", "certificate verify failed (hostname mismatch)"},
    {"expired", "certificate verify failed (certificate has expired)"},
};

// Builds the whole log line expected from the mail clients. Tests compare it with the complete
// log, so an additional line fails them as well as a different wording. The HTTPS test builds its
// own text, because that failure comes back in the detail string.
std::string HandshakeReport(const std::string& host, const std::string& reason) {
  return "Error: TLS handshake with server <" + host + "> failed: " + reason + ".";
}

// The certificates are made once per test suite and shared through static members, while the
// scratch folder for the peers is new for each test. SetUp has to point the TLS code at the CA
// file before a test body connects a client.
class TlsPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ = new ScratchDirectory();
    // The result is only stored here; SetUp asserts it, so each test stops with a message of its
    // own if the certificates could not be made.
    made_ = MakeTestCertificates(certificates_->path());
  }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(made_) << "the openssl command could not make the test certificates";
    SetTlsCaFile(Certificates() + "/ca.pem");
  }
  void TearDown() override { SetTlsCaFile(""); }

  static std::string Certificates() { return certificates_->path(); }
  // Gives the peers one option value with both paths joined by a colon: "good" becomes
  // <folder>/good.pem:<folder>/good.key.
  static std::string KeyPair(const std::string& name) {
    return Certificates() + "/" + name + ".pem:" + Certificates() + "/" + name + ".key";
  }

  ScratchDirectory scratch_;

 private:
  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite. SmtpTlsTest is
  // a separate suite that inherits both functions, so it makes its own set in the same pointer.
  static ScratchDirectory* certificates_;
  static bool made_;
};
ScratchDirectory* TlsPeerTest::certificates_ = nullptr;
bool TlsPeerTest::made_ = false;

// Splits at CR LF and drops the line ends, so "a\r\n\r\nb\r\n" gives "a", "" and "b". Text after
// the last CR LF is lost, so the messages passed in must end with one.
MessageLines Lines(const std::string& text) {
  MessageLines lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Counts direct entries only, without descending into subfolders. The iterator throws if the
// folder does not exist, which fails the test rather than counting as zero.
size_t FilesIn(const std::string& folder) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST_F(TlsPeerTest, Pop3OverTlsAndStlsVerifyTheServer) {
  // The "." and "..dots" lines start with a dot, which POP3 doubles on the wire. They must come
  // back exactly as stored, and the lone dot must not end the message early.
  const std::string text = "Subject: over tls\r\n\r\n.\r\n..dots\r\nbody\r\n";
  for (const char* scheme : {"pop3s://", "pop3+starttls://"}) {
    for (const CertificateCase& c : kCertificateCases) {
      SCOPED_TRACE(std::string(scheme) + c.name);
      std::string folder = scratch_.path() + "/dovecot-" + c.name + (scheme[4] == 's' ? "s" : "");
      PeerProcess dovecot;
      std::string error;
      ASSERT_TRUE(dovecot.Start("dovecot_peer.py", folder,
                                {"--tls=" + KeyPair(c.name), "alice:alice-secret"}, &error))
          << error;
      std::string maildir = folder + "/mail/alice";
      ASSERT_TRUE(AddMaildirMessage(maildir, text));
      // The pop3s listener has its own port, read from a file in the peer's folder; STLS starts as
      // plain text, so it uses the ordinary port.
      std::string port = std::string(scheme) == "pop3s://" ? ReadWholeFile(folder + "/pop3s.port")
                                                           : std::to_string(dovecot.port());

      CapturingLogSink log;
      Pop3Client client;
      bool connected =
          client.Connect(std::string(scheme) + "localhost", port, "alice", "alice-secret");
      if (*c.reason == '\0') {
        EXPECT_TRUE(connected);
        EXPECT_EQ(client.Messages(), RetrievedMessages{Lines(text)});
        EXPECT_TRUE(log.Texts().empty());
        // A retrieved message must be gone from the server. Both folders are counted because a
        // Maildir message moves from new to cur once it has been noticed, and finding new empty
        // would not prove deletion.
        EXPECT_EQ(FilesIn(maildir + "/new") + FilesIn(maildir + "/cur"), 0u);
      } else {
        EXPECT_FALSE(connected);
        EXPECT_TRUE(client.Messages().empty());
        EXPECT_EQ(log.Texts(), std::vector<std::string>{HandshakeReport("localhost", c.reason)});
        // After a failed handshake the message must still be on the server, not yet picked up.
        EXPECT_EQ(FilesIn(maildir + "/new"), 1u);
      }
    }
  }
}

TEST_F(TlsPeerTest, Pop3OverTlsCarriesALargeMessage) {
  // TLS records of 16 KB read 4096 bytes at a time: most of each record waits inside TLS,
  // not in the socket.
  PeerProcess dovecot;
  std::string error;
  std::string folder = scratch_.path() + "/dovecot";
  ASSERT_TRUE(dovecot.Start("dovecot_peer.py", folder,
                            {"--tls=" + KeyPair("good"), "alice:alice-secret"}, &error))
      << error;
  std::string text = "Subject: big\r\n\r\n";
  std::string line(700, 'y');
  // Each body line starts with a dot, so the doubled dot has to be removed on every one, wherever
  // the reads happen to cut. At 702 bytes a line, the loop adds 4482 lines to pass 3 MB.
  line[0] = '.';
  while (text.size() < (3u << 20)) text += line + "\r\n";
  ASSERT_TRUE(AddMaildirMessage(folder + "/mail/alice", text));
  Pop3Client client;
  ASSERT_TRUE(client.Connect("pop3s://localhost", ReadWholeFile(folder + "/pop3s.port"), "alice",
                             "alice-secret"));
  ASSERT_EQ(client.Messages().size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of message text.
  EXPECT_TRUE(client.Messages()[0] == Lines(text));
}

TEST_F(TlsPeerTest, Pop3ReachesDovecotOnTheIpv6Loopback) {
  PeerProcess dovecot;
  std::string error;
  std::string folder = scratch_.path() + "/dovecot6";
  ASSERT_TRUE(dovecot.Start("dovecot_peer.py", folder,
                            {"--host=::1", "--tls=" + KeyPair("good"), "alice:alice-secret"},
                            &error))
      << error;
  const std::string text = "Subject: six\r\n\r\nbody\r\n";
  for (const char* host : {"[::1]", "pop3s://[::1]", "pop3+starttls://[::1]"}) {
    SCOPED_TRACE(host);
    // A new message is needed in each round, because the previous session removed the one it
    // retrieved; the check below expects exactly one.
    ASSERT_TRUE(AddMaildirMessage(folder + "/mail/alice", text));
    std::string port = std::string(host).rfind("pop3s", 0) == 0
                           ? ReadWholeFile(folder + "/pop3s.port")
                           : std::to_string(dovecot.port());
    CapturingLogSink log;
    Pop3Client client;
    EXPECT_TRUE(client.Connect(host, port, "alice", "alice-secret"));
    EXPECT_EQ(client.Messages(), RetrievedMessages{Lines(text)});
    EXPECT_TRUE(log.Texts().empty());
  }
}

TEST_F(TlsPeerTest, StlsRefusedEndsBeforeThePasswordCrossesTheWire) {
  PeerProcess dovecot;  // ssl = no: STLS is answered -ERR
  std::string error;
  ASSERT_TRUE(dovecot.Start("dovecot_peer.py", scratch_.path() + "/dovecot", {"alice:alice-secret"},
                            &error))
      << error;
  ASSERT_TRUE(
      AddMaildirMessage(scratch_.path() + "/dovecot/mail/alice", "Subject: x\r\n\r\nb\r\n"));
  // The client connects to the tap's port instead of Dovecot's, so the bytes it sends can be
  // checked afterwards.
  WireTap tap(dovecot.port());
  CapturingLogSink log;
  Pop3Client client;
  EXPECT_FALSE(client.Connect("pop3+starttls://127.0.0.1", std::to_string(tap.port()), "alice",
                              "alice-secret"));
  EXPECT_EQ(log.Texts(),
            std::vector<std::string>{HandshakeReport("127.0.0.1", "the server refused STLS")});
  EXPECT_TRUE(client.Messages().empty());
  // The exact match proves that neither USER nor PASS followed the refusal; the client only says
  // goodbye.
  EXPECT_EQ(tap.ClientBytes(), "STLS\r\nQUIT\r\n");
}

class SmtpTlsTest : public TlsPeerTest {
 protected:
  // The lone "." line must survive the SMTP end-of-data rule, and the final CR LF lets the stored
  // file equal this string byte for byte.
  const std::string message_ = "From: <gateway@example.org>\r\nSubject: reply\r\n\r\n.\r\nbody\r\n";
};

TEST_F(SmtpTlsTest, SmtpsAndStartTlsVerifyTheServer) {
  for (const char* scheme : {"smtps://", "smtp+starttls://"}) {
    for (const CertificateCase& c : kCertificateCases) {
      SCOPED_TRACE(std::string(scheme) + c.name);
      std::string folder = scratch_.path() + "/smtp-" + c.name + (scheme[4] == 's' ? "s" : "");
      std::string option = std::string(scheme) == "smtps://" ? "--tls=" : "--starttls=";
      PeerProcess smtp;
      std::string error;
      ASSERT_TRUE(smtp.Start("smtp_peer.py", folder, {option + KeyPair(c.name)}, &error)) << error;

      CapturingLogSink log;
      SmtpClient client;
      bool sent = client.SendMail(std::string(scheme) + "localhost", std::to_string(smtp.port()),
                                  "gateway@example.org", "bob@example.com", "gateway.example.org",
                                  message_);
      if (*c.reason == '\0') {
        EXPECT_TRUE(sent);
        EXPECT_TRUE(log.Texts().empty());
        EXPECT_EQ(ReadWholeFile(folder + "/messages/0001.eml"), message_);
        EXPECT_EQ(client.CurrentState(), SmtpClient::State::kDone);
        // The same client object sends again to the same server, which is what lets it resume the
        // TLS session. The text "second" has no line end, so the stored copy shows the CR LF added
        // before the end-of-data line.
        EXPECT_TRUE(client.SendMail(std::string(scheme) + "localhost", std::to_string(smtp.port()),
                                    "gateway@example.org", "bob@example.com", "me", "second"));
        EXPECT_TRUE(client.TlsResumed());
        EXPECT_EQ(ReadWholeFile(folder + "/messages/0002.eml"), "second\r\n");
      } else {
        EXPECT_FALSE(sent);
        EXPECT_EQ(log.Texts(), std::vector<std::string>{HandshakeReport("localhost", c.reason)});
        EXPECT_TRUE(std::filesystem::is_empty(folder + "/messages"));
      }
    }
  }
}

TEST_F(SmtpTlsTest, StartTlsNotOfferedEndsBeforeTheMessageCrossesTheWire) {
  PeerProcess smtp;  // offers no STARTTLS
  std::string error;
  ASSERT_TRUE(smtp.Start("smtp_peer.py", scratch_.path() + "/smtp", {}, &error)) << error;
  WireTap tap(smtp.port());
  CapturingLogSink log;
  SmtpClient client;
  EXPECT_FALSE(client.SendMail("smtp+starttls://127.0.0.1", std::to_string(tap.port()),
                               "gateway@example.org", "bob@example.com", "me", message_));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{
                             HandshakeReport("127.0.0.1", "the server does not offer STARTTLS")});
  // The session stops after the EHLO answer, so neither the addresses nor the message go out in
  // plain text.
  EXPECT_EQ(tap.ClientBytes(), "EHLO me\r\nQUIT\r\n");
  EXPECT_TRUE(std::filesystem::is_empty(scratch_.path() + "/smtp/messages"));
}

TEST_F(SmtpTlsTest, Ipv6LiteralReachesAPeerOnTheIpv6Loopback) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "smtps" : "plain");
    std::string folder = scratch_.path() + (tls ? "/smtps6" : "/smtp6");
    std::vector<std::string> options = {"--host=::1"};
    if (tls) options.push_back("--tls=" + KeyPair("good"));
    PeerProcess smtp;
    std::string error;
    ASSERT_TRUE(smtp.Start("smtp_peer.py", folder, options, &error)) << error;
    CapturingLogSink log;
    SmtpClient client;
    // The brackets keep the colons of the address apart from scheme and port; without a scheme the
    // client talks plain SMTP.
    EXPECT_TRUE(client.SendMail(tls ? "smtps://[::1]" : "[::1]", std::to_string(smtp.port()),
                                "gateway@example.org", "bob@example.com", "me", message_));
    EXPECT_TRUE(log.Texts().empty());
    EXPECT_EQ(ReadWholeFile(folder + "/messages/0001.eml"), message_);
  }
}

// Always calls Echo, and inserts the text unescaped, so it must hold no markup characters.
std::string Envelope(const std::string& text) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:t=\"urn:envoy:test\"><soapenv:Body><t:Echo><t:text>" +
         text + "</t:text></t:Echo></soapenv:Body></soapenv:Envelope>";
}

TEST_F(TlsPeerTest, HttpsServiceIsVerifiedAndAnswers) {
  for (const CertificateCase& c : kCertificateCases) {
    SCOPED_TRACE(c.name);
    PeerProcess soap;
    std::string error;
    ASSERT_TRUE(soap.Start("soap_peer.py", scratch_.path() + "/soap-" + c.name,
                           {"--tls=" + KeyPair(c.name)}, &error))
        << error;
    HttpClient http(kHttpDefaultPort, 5000);
    SoapExchange exchange(&http);
    std::string response, type, charset, detail;
    bool ok =
        exchange.Call("https://localhost:" + std::to_string(soap.port()) + "/soap", "Echo", "utf-8",
                      Envelope("secret h\xC3\xA9llo"), &response, &type, &charset, &detail);
    if (*c.reason == '\0') {
      ASSERT_TRUE(ok) << detail;
      EXPECT_EQ(http.StatusCode(), 200);
      EXPECT_EQ(type, "TEXT/XML");
      EXPECT_NE(response.find("secret h\xC3\xA9llo"), std::string::npos) << response;
      // The client is new in each round, so its first handshake has no earlier session to resume.
      EXPECT_FALSE(http.TlsResumed());
      // The next call to the same server resumes the session instead of a full handshake.
      ASSERT_TRUE(exchange.Call("https://localhost:" + std::to_string(soap.port()) + "/soap",
                                "Echo", "utf-8", Envelope("again"), &response, &type, &charset,
                                &detail))
          << detail;
      EXPECT_TRUE(http.TlsResumed());
      EXPECT_NE(response.find("again"), std::string::npos) << response;
    } else {
      EXPECT_FALSE(ok);
      // Unlike the mail clients, the failure is returned through detail, with a different prefix
      // and no closing period.
      EXPECT_EQ(detail, std::string("Attempt to make HTTPS connection failed: ") + c.reason);
      // An empty request log shows that the envelope was not delivered to a server whose
      // certificate failed verification.
      EXPECT_EQ(ReadWholeFile(scratch_.path() + "/soap-" + c.name + "/requests.log"), "");
    }
  }
}

TEST_F(TlsPeerTest, HttpsAndHttpReachAServiceOnTheIpv6Loopback) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::vector<std::string> options = {"--host=::1"};
    if (tls) options.push_back("--tls=" + KeyPair("good"));
    PeerProcess soap;
    std::string error;
    ASSERT_TRUE(
        soap.Start("soap_peer.py", scratch_.path() + (tls ? "/soaps6" : "/soap6"), options, &error))
        << error;
    HttpClient http(kHttpDefaultPort, 5000);
    SoapExchange exchange(&http);
    std::string response, type, charset, detail;
    std::string url =
        std::string(tls ? "https" : "http") + "://[::1]:" + std::to_string(soap.port()) + "/soap";
    // A request far larger than the socket takes at once: over TLS its tail waits for
    // "writable" like plain output.
    std::string text = "six" + std::string(1u << 20, 'w');
    ASSERT_TRUE(
        exchange.Call(url, "Echo", "utf-8", Envelope(text), &response, &type, &charset, &detail))
        << detail;
    // Searching for the whole text, 1048579 characters, proves that the request and its echo both
    // crossed complete. Only the size is printed on failure, to keep the body out of the output.
    EXPECT_NE(response.find(text), std::string::npos) << response.size();
  }
}

}  // namespace
}  // namespace envoy
