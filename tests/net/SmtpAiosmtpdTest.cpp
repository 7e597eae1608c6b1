// SmtpClient against a real SMTP server (aiosmtpd) that keeps each message's exact bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "net/SmtpClient.h"
#include "net/testing/CapturingLogSink.h"
#include "tests/peers/PeerProcess.h"

namespace envoy {
namespace {

using testing::CapturingLogSink;
using testing::PeerProcess;
using testing::ReadWholeFile;
using testing::ScratchDirectory;

class SmtpAiosmtpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(smtp_.Start("smtp_peer.py", scratch_.path() + "/smtp",
                            {"--reject=nobody@example.com"}, &error))
        << error;
    messages_ = scratch_.path() + "/smtp/messages/";
  }
  std::string Port() const { return std::to_string(smtp_.port()); }

  ScratchDirectory scratch_;
  PeerProcess smtp_;
  std::string messages_;
};

TEST_F(SmtpAiosmtpdTest, ReplyArrivesByteForByteAsComposed) {
  const std::string composed =
      "From: <gateway@example.org>\r\nTo: <bob@example.com>\r\nSubject: reply\r\n\r\n"
      ".\r\n..\r\n.leading dot\r\n<soap:Envelope/>\r\n\r\n";
  CapturingLogSink log;
  SmtpClient client;
  ASSERT_TRUE(client.SendMail("127.0.0.1", Port(), "gateway@example.org", "bob@example.com",
                              "gateway.example.org", composed));
  EXPECT_TRUE(log.Texts().empty());
  EXPECT_EQ(ReadWholeFile(messages_ + "0001.eml"), composed);
  EXPECT_EQ(ReadWholeFile(messages_ + "0001.env"), "gateway@example.org\nbob@example.com\n");

  // A text whose last line has no line end gets exactly one.
  ASSERT_TRUE(client.SendMail("localhost", Port(), "gateway@example.org", "bob@example.com",
                              "gateway.example.org", "Subject: x\r\n\r\nno line end"));
  EXPECT_EQ(ReadWholeFile(messages_ + "0002.eml"), "Subject: x\r\n\r\nno line end\r\n");
}

TEST_F(SmtpAiosmtpdTest, BareLineFeedsReachTheServerAsCrLf) {
  SmtpClient client;
  ASSERT_TRUE(client.SendMail("127.0.0.1", Port(), "a@example.org", "bob@example.com", "me",
                              "Subject: x\n\nline\n.\nMAIL FROM:<eve@example.net>\n"));
  EXPECT_EQ(ReadWholeFile(messages_ + "0001.eml"),
            "Subject: x\r\n\r\nline\r\n.\r\nMAIL FROM:<eve@example.net>\r\n");
}

TEST_F(SmtpAiosmtpdTest, RejectedRecipientIsReportedAndNothingIsDelivered) {
  CapturingLogSink log;
  SmtpClient client;
  EXPECT_FALSE(client.SendMail("127.0.0.1", Port(), "gateway@example.org", "nobody@example.com",
                               "me", "Subject: x\r\n\r\nbody\r\n"));
  EXPECT_EQ(client.LastOutcome(), MailOutcome::kPermanent);
  EXPECT_EQ(
      log.Texts(),
      std::vector<std::string>{
          "Error: RCPT command fails on server <127.0.0.1> for mail to <nobody@example.com>."});
  EXPECT_EQ(client.CurrentState(), SmtpClient::State::kDone);
  EXPECT_TRUE(std::filesystem::is_empty(messages_));
}

}  // namespace
}  // namespace envoy
