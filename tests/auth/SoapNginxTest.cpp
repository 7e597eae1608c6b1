// SoapExchange signing in to a SOAP service behind nginx: HTTP Basic (auth_basic), a bearer
// token (auth_request to an introspection endpoint) and a TLS client certificate
// (ssl_verify_client on); nginx_peer.py starts it all on 127.0.0.1 as the current user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/EntrySignIn.h"
#include "mime/Clock.h"
#include "net/SoapExchange.h"
#include "net/TlsContext.h"
#include "net/testing/FixedTokenSource.h"
#include "session/RequestPipeline.h"
#include "tests/peers/PeerProcess.h"
#include "tests/session/AnswerRequest.h"

namespace envoy {
namespace {

using testing::FixedTokenSource;
using testing::MakeTestCertificates;
using testing::PeerProcess;
using testing::ReadWholeFile;
using testing::ScratchDirectory;

// The text "signed in" is the marker: a test that expects success looks for it in the response,
// which shows that the call got past nginx and was answered with its own content.
std::string Envelope() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:t=\"urn:envoy:test\"><soapenv:Body><t:Echo><t:text>signed in</t:text></t:Echo>"
         "</soapenv:Body></soapenv:Envelope>";
}

// One nginx serves all tests of the suite, so its logs carry over from test to test. The suite
// setup cannot skip or fail a single test by itself, so it leaves its reason in skip_ (a tool is
// missing) or failure_ (the peer did not start), and SetUp acts on it before each test.
class SoapNginxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves scratch_ and peer_ null; deleting them in TearDownTestSuite then does
    // nothing.
    if (access("/usr/sbin/nginx", X_OK) != 0) {
      skip_ = "nginx is not installed (Debian's package nginx)";
      return;
    }
    scratch_ = new ScratchDirectory();
    peer_ = new PeerProcess();
    if (!MakeTestCertificates(scratch_->path() + "/certs")) {
      skip_ = "the openssl command could not make the test certificates";
      return;
    }
    std::string error;
    if (!peer_->Start("nginx_peer.py", scratch_->path() + "/run",
                      {"--certs=" + scratch_->path() + "/certs"}, &error)) {
      failure_ = "nginx_peer.py did not start: " + error;
      return;
    }
    // The file holds pairs of server name and port, read until one does not parse. A pair such as
    // "https 4430" becomes ports_["https"] = 4430.
    std::istringstream ports(ReadWholeFile(scratch_->path() + "/run/ports"));
    std::string name;
    int port = 0;
    while (ports >> name >> port) ports_[name] = port;
  }
  static void TearDownTestSuite() {
    // The peer goes first because its run directory lies inside the scratch directory.
    delete peer_;
    delete scratch_;
    peer_ = nullptr;
    scratch_ = nullptr;
  }
  void SetUp() override {
    // The skip returns from SetUp at once. It must stay ahead of the CA line, which dereferences
    // scratch_, null when nginx is not installed.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
    SetTlsCaFile(scratch_->path() + "/certs/ca.pem");
  }
  // The CA file is set through a free function, not on a client, so it is reset for whatever runs
  // next. This also runs after a skipped SetUp and so must not use scratch_.
  void TearDown() override { SetTlsCaFile(""); }

  // Only "http" gets the plain scheme; "https" and "mtls" both give https and differ by port. The
  // name must be one from the ports file, since the map lookup gives port 0 for an unknown one.
  static std::string Url(const std::string& server, const std::string& path) {
    const std::string scheme = server == "http" ? "http" : "https";
    return scheme + "://localhost:" + std::to_string(ports_[server]) + path;
  }
  static std::string Run(const std::string& file) { return scratch_->path() + "/run/" + file; }

  static ScratchDirectory* scratch_;
  static PeerProcess* peer_;
  static std::map<std::string, int> ports_;
  static std::string skip_;
  static std::string failure_;
};
ScratchDirectory* SoapNginxTest::scratch_ = nullptr;
PeerProcess* SoapNginxTest::peer_ = nullptr;
std::map<std::string, int> SoapNginxTest::ports_;
std::string SoapNginxTest::skip_;
std::string SoapNginxTest::failure_;

TEST_F(SoapNginxTest, EachCredentialGoodAndBad) {
  const HttpSignIn basic = {
      .method = HttpSignIn::Method::kBasic, .user = "soap-user", .password = "soap-secret"};
  // The token source is missing on purpose: the loop below puts in the one that belongs to the
  // case.
  const HttpSignIn bearer = {.method = HttpSignIn::Method::kBearer, .scope = "soap.call"};
  HttpSignIn certificate;
  certificate.client_certificate_file = Run("client.pem");
  certificate.client_key_file = Run("client.key");
  HttpSignIn stranger;
  stranger.client_certificate_file = Run("stranger.pem");
  stranger.client_key_file = Run("stranger.key");
  // Differs from the good password in the case of its last letter only.
  HttpSignIn wrong_password = basic;
  wrong_password.password = "soap-secreT";

  const struct {
    const char* why;
    std::string url;
    HttpSignIn sign_in;
    std::vector<std::string> tokens;
    // Compared in full with the detail that Call gives back, and its emptiness with Call's result.
    std::string detail;  // empty: the call succeeds
    // HTTP exchanges for one Call. Only a 401 to a bearer token leads to a second: "stale-token"
    // is refused, reported as rejected and replaced by "good-token", which makes 2. A wrong Basic
    // password stays at 1, since there is nothing new to try.
    int exchanges = 1;
    // The tokens handed back as refused, in order. A 403 adds none: the token itself was accepted
    // and only lacks the scope, so another fetch would not help.
    std::vector<std::string> rejected = {};
  } cases[] = {
      {"Basic over HTTPS", Url("https", "/basic"), basic, {}, ""},
      {"Basic over plain HTTP to loopback", Url("http", "/basic"), basic, {}, ""},
      {"Basic with a wrong password",
       Url("https", "/basic"),
       wrong_password,
       {},
       kSoapUnauthorized},
      {"no credentials where Basic is asked for",
       Url("https", "/basic"),
       {},
       {},
       kSoapUnauthorized},
      {"a bearer token", Url("https", "/bearer"), bearer, {"good-token"}, ""},
      {"a stale token, then a fresh one after the 401",
       Url("https", "/bearer"),
       bearer,
       {"stale-token", "good-token"},
       "",
       2,
       {"stale-token"}},
      {"refused twice: the 401 stands",
       Url("https", "/bearer"),
       bearer,
       {"stale-token", "older-token"},
       kSoapUnauthorized,
       2,
       {"stale-token", "older-token"}},
      {"a token without the scope: 403, not fetched again",
       Url("https", "/bearer"),
       bearer,
       {"mail-token"},
       kSoapForbidden},
      {"a client certificate", Url("mtls", "/soap"), certificate, {}, ""},
      {"no client certificate", Url("mtls", "/soap"), {}, {}, kSoapBadRequest},
      {"a certificate nginx does not trust", Url("mtls", "/soap"), stranger, {}, kSoapBadRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FixedTokenSource tokens(c.tokens);
    // A copy, as the table is const and the pointer set next is good for this pass only.
    HttpSignIn sign_in = c.sign_in;
    sign_in.tokens = &tokens;
    // A new client for each case, so that Exchanges() counts this call alone.
    HttpClient http(kHttpDefaultPort, 5000);
    http.SetSignIn(sign_in);
    SoapExchange soap(&http);
    std::string response, type, charset, detail;
    EXPECT_EQ(soap.Call(c.url, "Echo", "utf-8", Envelope(), &response, &type, &charset, &detail),
              c.detail.empty())
        << detail;
    EXPECT_EQ(detail, c.detail);
    if (c.detail.empty()) {
      EXPECT_NE(response.find("signed in"), std::string::npos) << response;
    }
    EXPECT_EQ(http.Exchanges(), c.exchanges);
    EXPECT_EQ(tokens.RejectedTokens(), c.rejected);
  }
}

// Plain HTTP to a loopback address may carry the token; nginx checks it once.
TEST_F(SoapNginxTest, ATokenOverPlainHttpToLoopbackIsCheckedOnce) {
  // The log is shared with the other tests of the suite, so the check is on what this call adds:
  // exactly one "active" line. A second introspection would add another and fail the comparison.
  const std::string before = ReadWholeFile(Run("introspection.log"));
  FixedTokenSource tokens({"good-token"});
  HttpClient http(kHttpDefaultPort, 5000);
  http.SetSignIn({.method = HttpSignIn::Method::kBearer, .tokens = &tokens, .scope = "soap.call"});
  SoapExchange soap(&http);
  std::string response, type, charset, detail;
  ASSERT_TRUE(soap.Call(Url("http", "/bearer"), "Echo", "utf-8", Envelope(), &response, &type,
                        &charset, &detail))
      << "plain HTTP to loopback is allowed: " << detail;
  EXPECT_EQ(ReadWholeFile(Run("introspection.log")), before + "active\n");
}

// Stands in for the SMTP client: it reports each message as delivered and keeps its text, so the
// test needs no mail server and can read the reply.
class RecordingSender : public MailSender {
 public:
  bool SendMail(const std::string&, const std::string&, const std::string&, const std::string&,
                const std::string&, const std::string& message) override {
    sent.push_back(message);
    return true;
  }
  MailOutcome LastOutcome() const override { return MailOutcome::kDelivered; }
  std::vector<std::string> sent;
};

// The empty string ends the header; the whole envelope follows as a single element.
MessageLines RequestLines() {
  return {"From: <alice@client.example>",
          "To: <soap@gateway.example>",
          "Subject: call",
          "Message-Id: <req-1@client.example>",
          "MIME-Version: 1.0",
          "Content-Type: text/xml; charset=utf-8",
          "Content-Transfer-Encoding: quoted-printable",
          "",
          Envelope()};
}

// The entry's SOAP sign-in reaches the pipeline's HTTP client; a refusal gets the error reply
// and the record names the status.
TEST_F(SoapNginxTest, ThePipelineSignsInWithTheEntrysSettings) {
  // No SMTP server is named, because the reply goes to the sender set in the services.
  ServiceMapEntry entry;
  entry.SoapServiceUrl = Url("https", "/basic");
  entry.SmtpClientAddress = "soap@gateway.example";
  const struct {
    const char* why;
    std::string password;
    // Only the end of the record's summary is compared. For the wrong password it must carry the
    // 401 status.
    std::string summary_end;
    std::string error;
  } cases[] = {
      {"the right password", "soap-secret", "SERVICE: <" + entry.SoapServiceUrl + ">", ""},
      {"a wrong one", "wrong",
       " ERROR: FAILED TO CONNECT TO SOAP SERVER [ (401) HTTP Client Error: Unauthorized. ]",
       "ERROR: ATTEMPT TO CALL SOAP SERVICE FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EntrySignIn sign_in;
    sign_in.soap_auth = SoapAuthMethod::kBasic;
    sign_in.soap_user = "soap-user";
    sign_in.soap_password = c.password;
    RecordingSender sender;
    FixedClock clock(1015218367, 0);
    PipelineServices services;
    services.mail_sender = &sender;
    services.clock = &clock;
    services.filter_store_path = scratch_->path() + "/registry.db";
    services.sign_in = &sign_in;
    RequestPipeline pipeline(entry, services);
    MessageLines lines = RequestLines();
    std::string summary;  // of the record
    // True in both cases: when the SOAP call is refused, the error reply is still delivered, and
    // that is what counts here.
    EXPECT_TRUE(testing::AnswerRequest(&pipeline, &lines, &summary));
    EXPECT_TRUE(summary.ends_with(c.summary_end))
        << summary;
    EXPECT_EQ(pipeline.state().errorText, c.error);
    // Must be an ASSERT, because the next line reads sent[0].
    ASSERT_EQ(sender.sent.size(), 1u);
    // The reply goes out to the client, so the password must not appear in it, least of all in the
    // error reply.
    EXPECT_EQ(sender.sent[0].find(c.password), std::string::npos);
  }
}

}  // namespace
}  // namespace envoy
