// The request pipeline with an entry's SMTP sign-in, against aiosmtpd that requires AUTH: the
// settings reach the pipeline's own SMTP client; without them the conversation is the old one,
// which this server refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/EntrySignIn.h"
#include "mime/Clock.h"
#include "net/testing/CapturingLogSink.h"
#include "net/testing/FixedTokenSource.h"
#include "session/RequestPipeline.h"
#include "tests/peers/PeerProcess.h"
#include "tests/session/AnswerRequest.h"

namespace envoy {
namespace {

using testing::CapturingLogSink;
using testing::FixedTokenSource;
using testing::PeerProcess;
using testing::ReadWholeFile;
using testing::ScratchDirectory;

// Each case sends the same request through a fresh pipeline to the same two peers, so the outcome
// can differ only through services.sign_in. The SMTP peer runs for the whole test, and what it
// records adds up from case to case.
TEST(SignInPipelineTest, TheEntrysSmtpSignInReachesTheSmtpClient) {
  ScratchDirectory scratch;
  PeerProcess smtp, soap;
  std::string error;
  ASSERT_TRUE(smtp.Start("smtp_peer.py", scratch.path() + "/smtp",
                         {"--auth=gw@example.org:s3cret", "--token=tok-good"}, &error))
      << error;
  ASSERT_TRUE(soap.Start("soap_peer.py", scratch.path() + "/soap", {}, &error)) << error;
  ServiceMapEntry entry;
  entry.SoapServiceUrl = "http://127.0.0.1:" + std::to_string(soap.port()) + "/soap";
  entry.SmtpServerHost = "127.0.0.1";
  entry.SmtpServerPort = std::to_string(smtp.port());
  entry.SmtpClientHostName = "gateway.example";
  entry.SmtpClientAddress = "soap@gateway.example";
  const std::string request =
      "<?xml version=\"1.0\"?><soapenv:Envelope "
      "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:t=\"urn:envoy:test\">"
      "<soapenv:Body><t:Echo><t:text>x</t:text></t:Echo></soapenv:Body></soapenv:Envelope>";

  // The method is left at its default, which the first case expects to end in AUTH PLAIN.
  EntrySignIn password;
  password.smtp_user = "gw@example.org";
  password.smtp_password = "s3cret";
  // No password is set here: the token comes from services.tokens, which yields the same
  // "tok-good" that the SMTP peer was started with.
  EntrySignIn oauth;
  oauth.smtp_user = "gw@example.org";
  oauth.smtp = SignInMethod::kOAuth2;
  const struct {
    const char* why;
    const EntrySignIn* sign_in;
    bool delivered;
    // The whole content of the peer's .auth file: mechanism, blank, user, line feed. Not looked at
    // when nothing is delivered.
    std::string auth_file;
  } cases[] = {
      {"a password: PLAIN", &password, true, "PLAIN gw@example.org\n"},
      {"OAuth: OAUTHBEARER with the entry's token", &oauth, true, "OAUTHBEARER gw@example.org\n"},
      {"no sign-in: HELO, and the server refuses MAIL FROM", nullptr, false, ""},
  };
  // Lives outside the loop and moves on only for a delivered message, in step with the peer's own
  // numbering: the first case reads 0001.auth, the second 0002.auth.
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Set in every case, also without OAuth, so the mere presence of a token source must not
    // change the password case or sign in the last one.
    FixedTokenSource tokens({"tok-good"});
    FixedClock clock(1015218367, 0);
    PipelineServices services;
    services.clock = &clock;
    services.filter_store_path = scratch.path() + "/registry.db";
    services.sign_in = c.sign_in;
    services.tokens = &tokens;
    CapturingLogSink log;
    // The services hold plain pointers to the clock, the tokens and the sign-in, so these are
    // declared earlier and outlive the pipeline.
    RequestPipeline pipeline(entry, services);
    MessageLines lines = {"From: <alice@client.example>",
                          "To: <soap@gateway.example>",
                          "MIME-Version: 1.0",
                          "Content-Type: text/xml; charset=utf-8",
                          "Content-Transfer-Encoding: quoted-printable",
                          "",
                          request};
    std::string summary;  // of the record
    EXPECT_EQ(testing::AnswerRequest(&pipeline, &lines, &summary), c.delivered) << summary;
    if (c.delivered) {
      char name[32];
      snprintf(name, sizeof name, "%04d.auth", ++number);
      EXPECT_EQ(ReadWholeFile(scratch.path() + "/smtp/messages/" + name), c.auth_file);
    } else {
      EXPECT_TRUE(summary.ends_with(" ERROR: REPLY REFUSED BY SMTP SERVER"))
          << summary;
    }
    // Neither the password nor the token may show up in a log text, whether the server took the
    // message or refused it.
    for (const std::string& text : log.Texts()) {
      EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
      EXPECT_EQ(text.find("tok-good"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace envoy
