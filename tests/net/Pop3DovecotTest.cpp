// Pop3Client against a real Dovecot POP3 server in a scratch directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "net/Pop3Client.h"
#include "net/testing/CapturingLogSink.h"
#include "tests/peers/PeerProcess.h"

namespace envoy {
namespace {

using testing::AddMaildirMessage;
using testing::CapturingLogSink;
using testing::PeerProcess;
using testing::ScratchDirectory;

class Pop3DovecotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(dovecot_.Start("dovecot_peer.py", scratch_.path() + "/dovecot",
                               {"alice:alice-secret"}, &error))
        << error;
    maildir_ = scratch_.path() + "/dovecot/mail/alice";
  }

  size_t FilesWaiting() {
    size_t count = 0;
    for (const char* sub : {"/new", "/cur"}) {
      for (const auto& entry : std::filesystem::directory_iterator(maildir_ + sub)) {
        (void)entry;
        ++count;
      }
    }
    return count;
  }

  std::string Port() const { return std::to_string(dovecot_.port()); }

  ScratchDirectory scratch_;
  PeerProcess dovecot_;
  std::string maildir_;
};

// Splits CR LF text into the lines the client should deliver.
MessageLines Lines(const std::string& text) {
  MessageLines lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST_F(Pop3DovecotTest, RetrievesAndDeletesEveryWaitingMessage) {
  const std::vector<std::string> texts = {
      "Subject: first\r\n\r\nplain body\r\n",
      "Subject: dots\r\n\r\n.\r\n..\r\n.leading dot\r\n...three\r\n\r\nend\r\n",
      "Subject: third\r\nX-Empty:\r\n\r\n\r\n",
  };
  for (size_t count : {0u, 1u, 3u}) {
    SCOPED_TRACE(count);
    RetrievedMessages expected;
    for (size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(AddMaildirMessage(maildir_, texts[i]));
      expected.push_back(Lines(texts[i]));
    }
    CapturingLogSink log;
    Pop3Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", Port(), "alice", "alice-secret"));
    EXPECT_EQ(client.Messages(), expected);
    EXPECT_TRUE(log.Texts().empty());
    EXPECT_EQ(FilesWaiting(), 0u);
  }
}

TEST_F(Pop3DovecotTest, RetrievesATwentyMegabyteMessage) {
  std::string text = "Subject: big\r\n\r\n";
  std::string line(998, 'x');
  line[0] = '.';  // every line is dot-stuffed on the wire
  while (text.size() < (20u << 20)) text += line + "\r\n";
  ASSERT_TRUE(AddMaildirMessage(maildir_, text));
  Pop3Client client;
  ASSERT_TRUE(client.Connect("localhost", Port(), "alice", "alice-secret"));
  ASSERT_EQ(client.Messages().size(), 1u);
  EXPECT_TRUE(client.Messages()[0] == Lines(text));
  EXPECT_EQ(FilesWaiting(), 0u);
}

TEST_F(Pop3DovecotTest, WrongPasswordIsReportedWithoutThePassword) {
  ASSERT_TRUE(AddMaildirMessage(maildir_, "Subject: stays\r\n\r\nbody\r\n"));
  CapturingLogSink log;
  Pop3Client client;
  EXPECT_TRUE(client.Connect("127.0.0.1", Port(), "alice", "wrong-password-123"));
  EXPECT_TRUE(client.Messages().empty());
  EXPECT_EQ(log.Texts(),
            std::vector<std::string>{
                "Error: password rejected for mailbox <alice> at server <127.0.0.1>."});
  EXPECT_EQ(FilesWaiting(), 1u);
}

}  // namespace
}  // namespace envoy
