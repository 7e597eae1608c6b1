// MailboxSession against a real Dovecot mailbox, with a scripted SOAP service and a recording
// mail sender: the two halves of a poll, the busy flag, and the failures the poll reports.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/testing/CapturingLogSink.h"
#include "net/testing/ScriptedServer.h"
#include "session/MailboxSession.h"
#include "tests/peers/PeerProcess.h"

namespace envoy {
namespace {

using testing::AddMaildirMessage;
using testing::CapturingLogSink;
using testing::PeerProcess;
using testing::ReadWholeFile;
using testing::ScratchDirectory;
using testing::ScriptedConnection;
using testing::ScriptedServer;

class RecordingSender : public MailSender {
 public:
  bool SendMail(const std::string&, const std::string&, const std::string&,
                const std::string& recipient, const std::string&,
                const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(recipient + "\n" + message);
    return true;
  }
  MailOutcome LastOutcome() const override { return MailOutcome::kDelivered; }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

std::string Request(const std::string& subject) {
  return "From: <alice@client.example>\r\nTo: <soap@gateway.example>\r\nSubject: " + subject +
         "\r\nMessage-Id: <" + subject +
         "@client.example>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/xml; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n"
         "\r\n<q>" +
         subject + "</q>\r\n";
}

// Answers each request after `delay_ms`.
ScriptedServer::Script SoapAnswer(int delay_ms = 0) {
  return [=](ScriptedConnection& c) {
    const std::string head = c.ReadUntil("\r\n\r\n");
    const size_t at = head.find("Content-Length: ");
    if (at != std::string::npos) c.ReadExactly(std::stoul(head.substr(at + 16)));
    if (delay_ms) ScriptedConnection::Pause(delay_ms);
    c.Send("HTTP/1.0 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n<ok/>");
  };
}

class MailboxSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(dovecot_.Start("dovecot_peer.py", scratch_.path() + "/dovecot",
                               {"soap:soap-secret"}, &error))
        << error;
    maildir_ = scratch_.path() + "/dovecot/mail/soap";
    entry_.PopServerHost = "127.0.0.1";
    entry_.PopServerPort = std::to_string(dovecot_.port());
    entry_.MailboxName = "soap";
    entry_.ClearPassword = "soap-secret";
    entry_.SmtpClientHostName = "gateway.example";
    entry_.SmtpClientAddress = "soap@gateway.example";
    entry_.LogFilePath = scratch_.path() + "/entry.log";
    entry_.LoggingEnabled = true;
    entry_.VerboseMode = false;
  }

  std::unique_ptr<MailboxSession> MakeSession() {
    return std::make_unique<MailboxSession>(
        entry_, spool_, PipelineServices{&sender_, nullptr, scratch_.path() + "/registry.db"});
  }

  size_t Waiting() {
    size_t count = 0;
    for (const char* sub : {"/new", "/cur"}) {
      for (const auto& file : std::filesystem::directory_iterator(maildir_ + sub)) {
        (void)file;
        ++count;
      }
    }
    return count;
  }

  static bool WaitIdle(MailboxSession* session, int seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (session->IsBusy()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  CapturingLogSink log_sink_;
  ScratchDirectory scratch_;
  PeerProcess dovecot_;
  std::string maildir_;
  std::string spool_ = scratch_.path() + "/spool";
  ServiceMapEntry entry_;
  RecordingSender sender_;
};

TEST_F(MailboxSessionTest, EmptyMailboxRunsAThreadThatLogsNothing) {
  entry_.SoapServiceUrl = "http://127.0.0.1:1/soap";
  auto session = MakeSession();
  EXPECT_FALSE(session->IsBusy());
  EXPECT_TRUE(session->Poll());
  ASSERT_TRUE(WaitIdle(session.get()));
  EXPECT_TRUE(std::filesystem::exists(entry_.LogFilePath)) << "opened and closed";
  EXPECT_EQ(ReadWholeFile(entry_.LogFilePath), "");
  EXPECT_TRUE(sender_.Sent().empty());
  EXPECT_TRUE(log_sink_.Texts().empty());
}

TEST_F(MailboxSessionTest, DeletesDuringPollThenProcessesInRetrievalOrder) {
  ScriptedServer soap(SoapAnswer(300), 2);
  entry_.SoapServiceUrl = "http://127.0.0.1:" + std::to_string(soap.port()) + "/soap";
  ASSERT_TRUE(AddMaildirMessage(maildir_, Request("first")));
  ASSERT_TRUE(AddMaildirMessage(maildir_, Request("second")));
  auto session = MakeSession();
  ASSERT_TRUE(session->Poll());
  EXPECT_EQ(Waiting(), 0u) << "both deleted on the server before processing";
  EXPECT_TRUE(session->IsBusy());

  // A tick while the thread works: the busy text, nothing fetched.
  ASSERT_TRUE(AddMaildirMessage(maildir_, Request("third")));
  EXPECT_TRUE(session->Poll());
  EXPECT_EQ(Waiting(), 1u);
  ASSERT_EQ(log_sink_.Texts(),
            std::vector<std::string>{"Busy; no connection attempted for mailbox <soap> on POP "
                                     "server <127.0.0.1>."});

  ASSERT_TRUE(WaitIdle(session.get()));
  const std::vector<std::string> sent = sender_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("Subject: first\r\n"), std::string::npos);
  EXPECT_NE(sent[1].find("Subject: second\r\n"), std::string::npos);
  const std::string log = ReadWholeFile(entry_.LogFilePath);
  EXPECT_EQ(log.find("*\r\n\r\n", log.find("*\r\n\r\n", log.find("*\r\n\r\n") + 1) + 1),
            std::string::npos)
      << "two records: " << log;
  EXPECT_NE(log.find("*\r\n\r\n", 1), std::string::npos);
  EXPECT_EQ(log.find("soap-secret"), std::string::npos);
}

TEST_F(MailboxSessionTest, ANextPollAfterTheThreadEndedFetchesAgain) {
  ScriptedServer soap(SoapAnswer(), 2);
  entry_.SoapServiceUrl = "http://127.0.0.1:" + std::to_string(soap.port()) + "/soap";
  entry_.LoggingEnabled = false;
  auto session = MakeSession();
  for (const char* subject : {"one", "two"}) {
    ASSERT_TRUE(AddMaildirMessage(maildir_, Request(subject)));
    ASSERT_TRUE(session->Poll());
    ASSERT_TRUE(WaitIdle(session.get()));
  }
  EXPECT_EQ(sender_.Sent().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(entry_.LogFilePath)) << "logging off: no file";
}

TEST_F(MailboxSessionTest, WrongPasswordIsReportedAndTheThreadFindsNothing) {
  entry_.SoapServiceUrl = "http://127.0.0.1:1/soap";
  entry_.ClearPassword = "wrong-secret";
  ASSERT_TRUE(AddMaildirMessage(maildir_, Request("kept")));
  auto session = MakeSession();
  EXPECT_TRUE(session->Poll());
  ASSERT_TRUE(WaitIdle(session.get()));
  EXPECT_EQ(Waiting(), 1u);
  EXPECT_TRUE(sender_.Sent().empty());
  const std::vector<std::string> texts = log_sink_.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "Error: password rejected for mailbox <soap> at server <127.0.0.1>.");
}

TEST_F(MailboxSessionTest, UnresolvableHostStartsNoThread) {
  entry_.PopServerHost = "no-such-host.invalid";
  auto session = MakeSession();
  EXPECT_FALSE(session->Poll());
  EXPECT_FALSE(session->IsBusy());
  EXPECT_EQ(log_sink_.Texts(),
            std::vector<std::string>{"Failed to make POP connection for mailbox <soap> on server "
                                     "<no-such-host.invalid>."});
  EXPECT_FALSE(std::filesystem::exists(entry_.LogFilePath));
}

TEST_F(MailboxSessionTest, DestroyingABusySessionWaitsForItsMails) {
  ScriptedServer soap(SoapAnswer(300), 3);
  entry_.SoapServiceUrl = "http://127.0.0.1:" + std::to_string(soap.port()) + "/soap";
  for (const char* subject : {"a", "b", "c"}) {
    ASSERT_TRUE(AddMaildirMessage(maildir_, Request(subject)));
  }
  auto session = MakeSession();
  ASSERT_TRUE(session->Poll());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  session.reset();
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(sender_.Sent().size(), 3u) << "deleted on the server, so every one is answered";
  EXPECT_EQ(Waiting(), 0u);
}

size_t SpoolFiles(const std::string& directory, const std::string& suffix = ".mail") {
  size_t count = 0;
  if (!std::filesystem::exists(directory)) return 0;
  for (const auto& file : std::filesystem::directory_iterator(directory)) {
    count += file.path().extension() == suffix;
  }
  return count;
}

// What an earlier run left: committed mails are answered first, in their order, then the new
// ones; an unfinished temporary file is discarded, an unreadable file moved aside, both reported.
TEST_F(MailboxSessionTest, TakesUpWhatTheSpoolHoldsFirst) {
  ScriptedServer soap(SoapAnswer(), 3);
  entry_.SoapServiceUrl = "http://127.0.0.1:" + std::to_string(soap.port()) + "/soap";
  {
    MailSpool earlier(spool_);
    std::vector<uint64_t> ids;
    std::vector<std::string> discarded;
    std::string error;
    ASSERT_TRUE(earlier.Recover(&ids, &discarded, &error)) << error;
    uint64_t id = 0;
    for (const char* subject : {"spooled-1", "spooled-2"}) {
      MessageLines lines;
      std::string text = Request(subject);
      for (size_t pos = 0, end; (end = text.find("\r\n", pos)) != std::string::npos;
           pos = end + 2) {
        lines.push_back(text.substr(pos, end - pos));
      }
      ASSERT_TRUE(earlier.Write(lines, &id, &error)) << error;
    }
    ASSERT_TRUE(earlier.Commit(&error)) << error;
    std::ofstream(spool_ + "/00000000000000000002.mail", std::ios::app) << "junk";
    ASSERT_TRUE(earlier.Write({"Subject: unfinished"}, &id, &error)) << error;
  }
  ASSERT_TRUE(AddMaildirMessage(maildir_, Request("new")));
  auto session = MakeSession();
  ASSERT_TRUE(session->Poll());
  ASSERT_TRUE(WaitIdle(session.get()));
  const std::vector<std::string> sent = sender_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("Subject: spooled-1\r\n"), std::string::npos);
  EXPECT_NE(sent[1].find("Subject: new\r\n"), std::string::npos);
  EXPECT_EQ(log_sink_.Texts(),
            (std::vector<std::string>{
                "Discarded the unfinished spool file <" + spool_ +
                    "/00000000000000000003.tmp> of mailbox <soap>; its message is still on the "
                    "server.",
                "Error: a spool file of mailbox <soap> cannot be read (not a spool file as "
                "written: " +
                    spool_ + "/00000000000000000002.mail); moved aside to <" + spool_ +
                    "/00000000000000000002.unreadable>."}));
  EXPECT_EQ(SpoolFiles(spool_), 0u) << "answered, so removed";
  EXPECT_EQ(SpoolFiles(spool_, ".unreadable"), 1u);
  EXPECT_EQ(Waiting(), 0u);
}

// A spool that cannot be written: the server deletes nothing and nothing is answered; once it
// can be written, the next poll answers the mails.
TEST_F(MailboxSessionTest, WithoutAWritableSpoolNothingIsDeleted) {
  ScriptedServer soap(SoapAnswer(), 2);
  entry_.SoapServiceUrl = "http://127.0.0.1:" + std::to_string(soap.port()) + "/soap";
  std::ofstream(spool_) << "a file where the spool should be";
  ASSERT_TRUE(AddMaildirMessage(maildir_, Request("one")));
  ASSERT_TRUE(AddMaildirMessage(maildir_, Request("two")));
  auto session = MakeSession();
  ASSERT_TRUE(session->Poll());
  ASSERT_TRUE(WaitIdle(session.get()));
  EXPECT_EQ(Waiting(), 2u);
  EXPECT_TRUE(sender_.Sent().empty());
  const std::vector<std::string> texts = log_sink_.Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Error: the spool of mailbox <soap> cannot be used (not a directory: " +
                          spool_ + "); messages stay on the server.");
  EXPECT_EQ(texts[1],
            "Error: 2 of 2 retrieved messages of mailbox <soap> could not be spooled (not set "
            "up); they stay on the server.");

  std::filesystem::remove(spool_);
  ASSERT_TRUE(session->Poll());
  ASSERT_TRUE(WaitIdle(session.get()));
  EXPECT_EQ(sender_.Sent().size(), 2u);
  EXPECT_EQ(Waiting(), 0u);
}

// Stopped after the mail in hand: the rest stays spooled and a new session answers it.
TEST_F(MailboxSessionTest, AStoppedSessionLeavesTheRestSpooled) {
  ScriptedServer soap(SoapAnswer(300), 4);
  entry_.SoapServiceUrl = "http://127.0.0.1:" + std::to_string(soap.port()) + "/soap";
  for (const char* subject : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(AddMaildirMessage(maildir_, Request(subject)));
  }
  auto session = MakeSession();
  ASSERT_TRUE(session->Poll());
  EXPECT_EQ(Waiting(), 0u);
  EXPECT_EQ(SpoolFiles(spool_), 4u) << "committed before QUIT";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  session->RequestStop();
  ASSERT_TRUE(WaitIdle(session.get()));
  session.reset();
  ASSERT_EQ(sender_.Sent().size(), 1u);
  EXPECT_EQ(SpoolFiles(spool_), 3u);

  session = MakeSession();
  ASSERT_TRUE(session->Poll());
  ASSERT_TRUE(WaitIdle(session.get()));
  const std::vector<std::string> sent = sender_.Sent();
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(sent[i].find(std::string("Subject: ") + "abcd"[i] + "\r\n"), std::string::npos);
  }
  EXPECT_EQ(SpoolFiles(spool_), 0u);
}

// The commit before QUIT fails (here: a spool file vanished under the session): no QUIT, so the
// server deletes nothing, and nothing of the poll is processed.
TEST_F(MailboxSessionTest, AFailedSpoolCommitWithholdsQuit) {
  const std::string mail = Request("kept");
  ScriptedServer pop3([&](ScriptedConnection& c) {
    c.Send("+OK ready\r\n");
    for (const char* reply : {"+OK\r\n", "+OK\r\n", "+OK 1 100\r\n"}) {
      c.ReadUntil("\r\n");
      c.Send(reply);
    }
    c.ReadUntil("\r\n");  // RETR 1
    c.Send("+OK\r\n" + mail + ".\r\n");
    c.ReadUntil("\r\n");  // DELE 1, sent after the spool write
    for (const auto& file : std::filesystem::directory_iterator(spool_)) {
      std::filesystem::remove(file.path());
    }
    c.Send("+OK\r\n");
    c.ReadToClose();
  });
  entry_.PopServerPort = std::to_string(pop3.port());
  entry_.SoapServiceUrl = "http://127.0.0.1:1/soap";
  auto session = MakeSession();
  EXPECT_FALSE(session->Poll());
  pop3.Join();
  EXPECT_FALSE(session->IsBusy());
  const std::string transcript = pop3.Transcript();
  EXPECT_TRUE(transcript.ends_with("RETR 1\r\nDELE 1\r\n")) << transcript;
  EXPECT_EQ(log_sink_.Texts(),
            std::vector<std::string>{
                "Error: the spool of mailbox <soap> could not be synced (cannot open " + spool_ +
                "/00000000000000000001.tmp: No such file or directory); no QUIT was sent, every "
                "message stays on the server."});
  EXPECT_TRUE(sender_.Sent().empty());
  EXPECT_EQ(SpoolFiles(spool_) + SpoolFiles(spool_, ".tmp"), 0u);
}

}  // namespace
}  // namespace envoy
