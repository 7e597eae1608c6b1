// Pop3Client against a real Dovecot POP3 server in a scratch directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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

// Puts messages straight into a Maildir, lets Pop3Client fetch them from a Dovecot peer serving
// that directory, and checks both what the client delivered and which files are left. The
// left-over files show whether deletions took effect on the server. Two tests read the fetched
// mails from Messages, one steers each message through hooks, and the last covers a refused
// password. Each test has its own server and mailbox, because the fixture's members are not
// static.
class Pop3DovecotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(dovecot_.Start("dovecot_peer.py", scratch_.path() + "/dovecot",
                               {"alice:alice-secret"}, &error))
        << error;
    maildir_ = scratch_.path() + "/dovecot/mail/alice";
  }

  // Counts both Maildir directories, because a server may move a message from new to cur once it
  // has seen it; looking only in new could take such a message for deleted.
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
  // Text after the last CR LF would be dropped, so the test messages end with one. Two line ends
  // in a row give an empty line: "a\r\n\r\n" becomes "a" and "".
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST_F(Pop3DovecotTest, RetrievesAndDeletesEveryWaitingMessage) {
  // The second text has lines that begin with a dot, among them a lone one, which POP3 would read
  // as the end of the message unless it is stuffed. The third ends in empty lines, which must not
  // be trimmed.
  const std::vector<std::string> texts = {
      "Subject: first\r\n\r\nplain body\r\n",
      "Subject: dots\r\n\r\n.\r\n..\r\n.leading dot\r\n...three\r\n\r\nend\r\n",
      "Subject: third\r\nX-Empty:\r\n\r\n\r\n",
  };
  // Each round relies on the one before having emptied the mailbox, which its last check confirms;
  // otherwise old messages would show up among the expected ones.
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
  // With CR LF each line takes 1000 octets. The loop starts from a 16-octet header and passes
  // 20,971,520 after 20,972 lines, at 20,972,016 octets.
  std::string line(998, 'x');
  line[0] = '.';  // every line is dot-stuffed on the wire
  while (text.size() < (20u << 20)) text += line + "\r\n";
  ASSERT_TRUE(AddMaildirMessage(maildir_, text));
  Pop3Client client;
  ASSERT_TRUE(client.Connect("localhost", Port(), "alice", "alice-secret"));
  ASSERT_EQ(client.Messages().size(), 1u);
  // A plain comparison inside EXPECT_TRUE, since a failing EXPECT_EQ would try to print the values
  // themselves.
  EXPECT_TRUE(client.Messages()[0] == Lines(text));
  EXPECT_EQ(FilesWaiting(), 0u);
}

// The rows a session with a UIDL ledger uses, against Dovecot's own UIDL, LIST and TOP: ids that
// stay the same from one conversation to the next, a large message fetched by its head only.
TEST_F(Pop3DovecotTest, UidlListTopAndDeleteOnlyAcrossTwoConversations) {
  const std::string big = "Subject: big\r\nFrom: <a@example.org>\r\n\r\n" + std::string(5000, 'b') +
                          "\r\n";
  ASSERT_TRUE(AddMaildirMessage(maildir_, "Subject: kept\r\n\r\nlater\r\n"));
  ASSERT_TRUE(AddMaildirMessage(maildir_, big));
  ASSERT_TRUE(AddMaildirMessage(maildir_, "Subject: small\r\n\r\nnow\r\n"));

  std::vector<std::pair<int32_t, std::string>> ids;
  std::vector<uint64_t> sizes;
  MessageLines lines;
  std::vector<int32_t> deleted;
  // Builds hooks that record into the variables above, which therefore must outlive the client's
  // use of them. The parameter decide is captured by copy, because it is gone when this lambda
  // returns and the hook runs later.
  auto hooks = [&](std::function<Pop3Disposition(int32_t, uint64_t)> decide) {
    Pop3Hooks h;
    h.listing = [&](const std::vector<std::pair<int32_t, std::string>>& listed) { ids = listed; };
    h.message_announced = [&, decide](int32_t number, const std::string&, uint64_t size) {
      sizes.push_back(size);
      return decide(number, size);
    };
    h.message_line = [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    };
    h.message_deleted = [&](int32_t number, bool ok) {
      if (ok) deleted.push_back(number);
    };
    return h;
  };

  CapturingLogSink log;
  Pop3Client client;
  client.SetSizeLimit(1000);
  // Gives each message its own treatment: number 1 is kept, number 2 is over 5000 octets and so
  // too large, number 3 is small and retrieved.
  client.SetHooks(hooks([](int32_t number, uint64_t size) {
    if (number == 1) return Pop3Disposition::kKeep;
    return size > 1000 ? Pop3Disposition::kTooLarge : Pop3Disposition::kRetrieve;
  }));
  ASSERT_TRUE(client.Connect("127.0.0.1", Port(), "alice", "alice-secret"));
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_GT(sizes[1], 5000u);
  EXPECT_LT(sizes[2], 1000u);
  // Message 1 adds no lines, message 2 only its header and the empty line after it, and message 3
  // arrives whole.
  EXPECT_EQ(lines, (MessageLines{"Subject: big", "From: <a@example.org>", "",  // TOP 2 0
                                 "Subject: small", "", "now"}));
  // The message that was too large is deleted like the retrieved one, once its head has been read.
  EXPECT_EQ(deleted, (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(FilesWaiting(), 1u);
  // Copied before ids is cleared, for comparison with the second conversation.
  const std::string kept_id = ids[0].second;

  // The next conversation sees the kept message under the same id, and deletes it unread.
  ids.clear();
  lines.clear();
  deleted.clear();
  client.SetHooks(hooks([](int32_t, uint64_t) { return Pop3Disposition::kDeleteOnly; }));
  ASSERT_TRUE(client.Connect("127.0.0.1", Port(), "alice", "alice-secret"));
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].second, kept_id);
  EXPECT_TRUE(lines.empty());
  // The number is counted afresh in each conversation, so it is the id, not this 1, that
  // identifies the message.
  EXPECT_EQ(deleted, std::vector<int32_t>{1});
  EXPECT_EQ(FilesWaiting(), 0u);
  EXPECT_TRUE(log.Texts().empty());
}

TEST_F(Pop3DovecotTest, WrongPasswordIsReportedWithoutThePassword) {
  ASSERT_TRUE(AddMaildirMessage(maildir_, "Subject: stays\r\n\r\nbody\r\n"));
  CapturingLogSink log;
  Pop3Client client;
  // Connect returns true although the password is refused. The refusal has to be read from the log
  // and from the empty list of messages.
  EXPECT_TRUE(client.Connect("127.0.0.1", Port(), "alice", "wrong-password-123"));
  EXPECT_TRUE(client.Messages().empty());
  EXPECT_EQ(log.Texts(),
            std::vector<std::string>{
                "Error: password rejected for mailbox <alice> at server <127.0.0.1>."});
  EXPECT_EQ(FilesWaiting(), 1u);
}

}  // namespace
}  // namespace envoy
