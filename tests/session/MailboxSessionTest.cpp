// MailboxSession against a real Dovecot mailbox, with a scripted SOAP service and a recording
// mail sender: a poll run as envoyd runs it (a step on a test host, or on the worker pool), the
// busy flag, the failures the poll reports, and stops that never wait on a peer (scripted POP3
// and SOAP peers that stall).
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/testing/CapturingLogSink.h"
#include "net/testing/FixedTokenSource.h"
#include "net/testing/ScriptedServer.h"
#include "platform/testing/FaultyFileSystem.h"
#include "service/WorkerPool.h"
#include "session/MailboxSession.h"
#include "tests/peers/PeerProcess.h"
#include "tests/session/TaskHost.h"

namespace envoy {
namespace {

using testing::AddMaildirMessage;
using testing::CapturingLogSink;
using testing::PeerProcess;
using testing::ReadWholeFile;
using testing::ScratchDirectory;
using testing::ScriptedConnection;
using testing::ScriptedServer;
using testing::TaskHost;

// Records what was handed over; the outcomes of the next attempts can be scripted (the rest
// are delivered). Only delivered messages count as sent.
class RecordingSender : public MailSender {
 public:
  // Called on the session's thread while the test body reads the lists, hence the lock. An entry
  // is the recipient, a newline, then the whole message, so a test can look for a header such as
  // "Subject: first\r\n" with a plain find. Entries keep the order of the calls, which is what the
  // order checks rest on.
  bool SendMail(const std::string&, const std::string&, const std::string&,
                const std::string& recipient, const std::string&,
                const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    attempts_.push_back(recipient + "\n" + message);
    last_ = MailOutcome::kDelivered;
    if (!script_.empty()) {
      last_ = script_.front();
      script_.erase(script_.begin());
    }
    if (last_ == MailOutcome::kDelivered) sent_.push_back(recipient + "\n" + message);
    return last_ == MailOutcome::kDelivered;
  }
  MailOutcome LastOutcome() const override { return last_; }
  // Returns a copy made under the lock, so the caller can walk it while the session's thread goes
  // on adding.
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<std::string> Attempts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempts_;
  }
  void Script(std::vector<MailOutcome> outcomes) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(outcomes);
  }

 private:
  std::vector<MailOutcome> script_;
  std::vector<std::string> attempts_;
  MailOutcome last_ = MailOutcome::kConnectFailed;
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

// The subject appears in the Subject header, in the Message-Id and in the body, so requests with
// different subjects also differ in their ids. Every line ends in CRLF, the last one included;
// LinesOf and the scripted POP3 answers depend on that.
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
  // Captures the delay by value, because the script runs after SoapAnswer has returned.
  return [=](ScriptedConnection& c) {
    const std::string head = c.ReadUntil("\r\n\r\n");
    const size_t at = head.find("Content-Length: ");
    // Takes in the whole body before answering, so the client is not answered in the middle of its
    // sending. The 16 is the length of "Content-Length: "; stoul stops at the CR after the digits.
    if (at != std::string::npos) c.ReadExactly(std::stoul(head.substr(at + 16)));
    if (delay_ms) ScriptedConnection::Pause(delay_ms);
    // No Content-Length is sent, so the end of the connection marks the end of the body.
    c.Send("HTTP/1.0 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n<ok/>");
  };
}

class MailboxSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The user and password given here must match MailboxName and ClearPassword below. If the peer
    // does not start, the fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(dovecot_.Start("dovecot_peer.py", scratch_.path() + "/dovecot",
                               {"soap:soap-secret"}, &error))
        << error;
    maildir_ = scratch_.path() + "/dovecot/mail/soap";
    entry_.PopServerHost = "127.0.0.1";
    // The port is known only once the peer has started, so this has to follow Start.
    entry_.PopServerPort = std::to_string(dovecot_.port());
    entry_.MailboxName = "soap";
    entry_.ClearPassword = "soap-secret";
    entry_.SmtpClientHostName = "gateway.example";
    entry_.SmtpClientAddress = "soap@gateway.example";
    entry_.LogFilePath = scratch_.path() + "/entry.log";
    entry_.LoggingEnabled = true;
    entry_.VerboseMode = false;
  }

  // Sessions made in the same test share the spool directory, the registry path and the sender. A
  // second session therefore finds what the first left behind, and Sent() runs on across both. The
  // session is given the address of sender_, so it must end before the fixture does; the local
  // unique_ptr in each test sees to that.
  std::unique_ptr<MailboxSession> MakeSession(FileSystem* fs = nullptr) {
    SessionOptions options;
    options.file_system = fs;
    return std::make_unique<MailboxSession>(
        entry_, spool_, PipelineServices{&sender_, nullptr, scratch_.path() + "/registry.db"},
        options);
  }

  // Counts the mails still on the server by looking into the maildir directly. Both subdirectories
  // count, since a mail moves from new to cur once the server has seen it, without being deleted.
  size_t Waiting() {
    size_t count = 0;
    // The order matters: a mail moved from new to cur between the two scans is counted twice at
    // worst. Scanning cur first could miss it in both places and make a waiting mail look deleted.
    for (const char* sub : {"/new", "/cur"}) {
      for (const auto& file : std::filesystem::directory_iterator(maildir_ + sub)) {
        (void)file;
        ++count;
      }
    }
    return count;
  }

  template <typename Predicate>
  static bool WaitFor(Predicate done, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // One poll as envoyd runs it: a step on the caller's thread. true: it asked for nothing more.
  static bool RunPoll(MailboxSession* session) {
    TaskHost host;
    return host.Run(session).kind == SessionWait::Kind::kNothing;
  }

  CapturingLogSink log_sink_;
  // Declared before dovecot_ and spool_: spool_ builds its path from it when the fixture is
  // constructed, and the peer is destroyed before the directory it works in.
  ScratchDirectory scratch_;
  PeerProcess dovecot_;
  std::string maildir_;
  std::string spool_ = scratch_.path() + "/spool";
  ServiceMapEntry entry_;
  RecordingSender sender_;
};

TEST_F(MailboxSessionTest, EmptyMailboxRunsAPollThatLogsNothing) {
  entry_.SoapServiceUrl = "http://127.0.0.1:1/soap";
  auto session = MakeSession();
  EXPECT_FALSE(session->IsBusy());
  ASSERT_TRUE(RunPoll(session.get()));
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
  testing::CountedSession counted(session.get());
  bool started = false;
  std::string err;
  WorkerPool::Options options;
  options.workers = 1;
  WorkerPool pool(std::move(options), &started, &err);
  ASSERT_TRUE(started) << err;
  pool.Add(&counted, "soap", "127.0.0.1");
  pool.Tick();
  EXPECT_TRUE(sender_.Sent().empty()) << "a tick only queues the poll for a worker";
  ASSERT_TRUE(WaitFor([&] { return Waiting() == 0; })) << "both deleted on the server";
  EXPECT_TRUE(session->IsBusy()) << "...before they are processed";

  // A tick while the poll works: the busy text, nothing fetched.
  ASSERT_TRUE(AddMaildirMessage(maildir_, Request("third")));
  pool.Tick();
  EXPECT_EQ(Waiting(), 1u);
  ASSERT_EQ(log_sink_.Texts(),
            std::vector<std::string>{"Busy; no connection attempted for mailbox <soap> on POP "
                                     "server <127.0.0.1>."});

  ASSERT_TRUE(counted.WaitForSteps(1));
  // The worker still asks the session how its step ended after the step returns: the session
  // must outlive that, as envoyd's scheduler waits for its running sessions before it deletes
  // them (the pool leaves a worker in a task to it).
  ASSERT_TRUE(WaitFor([&] { return pool.counts().working == 0; }));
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

TEST_F(MailboxSessionTest, ANextPollAfterTheLastEndedFetchesAgain) {
  ScriptedServer soap(SoapAnswer(), 2);
  entry_.SoapServiceUrl = "http://127.0.0.1:" + std::to_string(soap.port()) + "/soap";
  entry_.LoggingEnabled = false;
  auto session = MakeSession();
  for (const char* subject : {"one", "two"}) {
    ASSERT_TRUE(AddMaildirMessage(maildir_, Request(subject)));
    ASSERT_TRUE(RunPoll(session.get()));
  }
  EXPECT_EQ(sender_.Sent().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(entry_.LogFilePath)) << "logging off: no file";
}

TEST_F(MailboxSessionTest, WrongPasswordIsReportedAndThePollFindsNothing) {
  entry_.SoapServiceUrl = "http://127.0.0.1:1/soap";
  entry_.ClearPassword = "wrong-secret";
  ASSERT_TRUE(AddMaildirMessage(maildir_, Request("kept")));
  auto session = MakeSession();
  ASSERT_TRUE(RunPoll(session.get()));
  EXPECT_EQ(Waiting(), 1u);
  EXPECT_TRUE(sender_.Sent().empty());
  const std::vector<std::string> texts = log_sink_.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "Error: password rejected for mailbox <soap> at server <127.0.0.1>.");
}

TEST_F(MailboxSessionTest, UnresolvableHostIsReportedAndNothingIsProcessed) {
  entry_.PopServerHost = "no-such-host.invalid";
  auto session = MakeSession();
  ASSERT_TRUE(RunPoll(session.get()));
  EXPECT_EQ(log_sink_.Texts(),
            (std::vector<std::string>{"Failed to make POP connection for mailbox <soap> on server "
                                      "<no-such-host.invalid>.",
                                      "The POP connection of mailbox <soap> to server "
                                      "<no-such-host.invalid> failed: name lookup failed."}));
  EXPECT_FALSE(std::filesystem::exists(entry_.LogFilePath));
}

// The suffix includes the dot, as extension() returns it. Committed journals end in .poll,
// unfinished ones in .tmp and damaged records that were moved aside in .unreadable. A directory
// that does not exist counts as empty, so this can be called before the spool has been made.
size_t SpoolFiles(const std::string& directory, const std::string& suffix = ".poll") {
  size_t count = 0;
  if (!std::filesystem::exists(directory)) return 0;
  for (const auto& file : std::filesystem::directory_iterator(directory)) {
    count += file.path().extension() == suffix;
  }
  return count;
}

// The requests the spool holds for processing (read while no session runs).
size_t PendingRequests(const std::string& directory) {
  // Opens the directory with a spool of its own, so callers destroy their session first. The check
  // on Recover is an EXPECT because a fatal ASSERT cannot be used in a function that returns a
  // value.
  MailSpool spool(directory);
  std::vector<SpooledMail> pending;
  std::vector<std::string> keys, discarded;
  std::vector<SpoolDamage> unreadable;
  std::string error;
  EXPECT_TRUE(spool.Recover(&pending, &keys, &discarded, &unreadable, &error)) << error;
  return pending.size();
}

// Splits at CRLF and drops the line ends: "a\r\n\r\nb\r\n" gives "a", "" and "b". The empty string
// in between is the blank line that ends the headers. Text after the last CRLF would be lost.
MessageLines LinesOf(const std::string& text) {
  MessageLines lines;
  for (size_t pos = 0, end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    lines.push_back(text.substr(pos, end - pos));
  }
  return lines;
}

// What an earlier run left: committed mails are answered first, in their order, then the new
// ones; an unfinished journal is discarded, a damaged record moved aside, both reported.
TEST_F(MailboxSessionTest, TakesUpWhatTheSpoolHoldsFirst) {
  ScriptedServer soap(SoapAnswer(), 3);
  entry_.SoapServiceUrl = "http://127.0.0.1:" + std::to_string(soap.port()) + "/soap";
  uint64_t second = 0;  // where the second record starts
  {
    MailSpool earlier(spool_);
    std::vector<SpooledMail> pending;
    std::vector<std::string> keys, discarded;
    std::vector<SpoolDamage> damage;
    std::string error;
    ASSERT_TRUE(earlier.Recover(&pending, &keys, &discarded, &damage, &error)) << error;
    for (const char* subject : {"spooled-1", "spooled-2"}) {
      ASSERT_TRUE(earlier.BeginMail("", &error)) << error;
      for (const std::string& line : LinesOf(Request(subject))) {
        ASSERT_TRUE(earlier.AppendLine(line, &error)) << error;
      }
      SpooledMail mail;
      ASSERT_TRUE(earlier.EndMail(&mail, &error)) << error;
      second = mail.offset;
    }
    ASSERT_TRUE(earlier.Commit(&error)) << error;
    ASSERT_TRUE(earlier.BeginMail("", &error)) << error;  // a poll that never reached QUIT
    ASSERT_TRUE(earlier.AppendLine("Subject: unfinished", &error)) << error;
  }
  const std::string journal = spool_ + "/00000000000000000001.poll";
  std::filesystem::resize_file(journal, std::filesystem::file_size(journal) - 5);
  ASSERT_TRUE(AddMaildirMessage(maildir_, Request("new")));
  auto session = MakeSession();
  ASSERT_TRUE(RunPoll(session.get()));
  const std::vector<std::string> sent = sender_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("Subject: spooled-1\r\n"), std::string::npos);
  EXPECT_NE(sent[1].find("Subject: new\r\n"), std::string::npos);
  EXPECT_EQ(log_sink_.Texts(),
            (std::vector<std::string>{
                "Discarded the unfinished spool file <" + spool_ +
                    "/00000000000000000002.tmp> of mailbox <soap>; its message is still on the "
                    "server.",
                "Error: a spool file of mailbox <soap> cannot be read (a record cut short or "
                "damaged at offset " +
                    std::to_string(second) + " of 00000000000000000001.poll); moved aside to <" +
                    spool_ +
                    "/00000000000000000001-" + std::string(20 - std::to_string(second).size(), '0') +
                    std::to_string(second) + ".unreadable>."}));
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
  ASSERT_TRUE(RunPoll(session.get()));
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
  ASSERT_TRUE(RunPoll(session.get()));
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
  TaskHost host;
  host.Start(session.get());
  ASSERT_TRUE(WaitFor([&] { return Waiting() == 0 && SpoolFiles(spool_) == 1; }))
      << "committed before QUIT, one journal for the poll";
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the first one is in hand
  session->RequestStop();
  ASSERT_TRUE(host.WaitForSteps(1));
  session.reset();
  ASSERT_EQ(sender_.Sent().size(), 1u);
  EXPECT_EQ(PendingRequests(spool_), 3u);

  session = MakeSession();
  ASSERT_TRUE(RunPoll(session.get()));
  const std::vector<std::string> sent = sender_.Sent();
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(sent[i].find(std::string("Subject: ") + "abcd"[i] + "\r\n"), std::string::npos);
  }
  EXPECT_EQ(SpoolFiles(spool_), 0u);
}

// The commit before QUIT fails (here: the disk refuses the sync): no QUIT, so the server
// deletes nothing, and nothing of the poll is processed.
TEST_F(MailboxSessionTest, AFailedSpoolCommitWithholdsQuit) {
  const std::string mail = Request("kept");
  ScriptedServer pop3([&](ScriptedConnection& c) {
    c.Send("+OK ready\r\n");
    // USER, PASS, STAT, UIDL (refused: no ids), LIST (the session has a size limit)
    for (const char* reply : {"+OK\r\n", "+OK\r\n", "+OK 1 100\r\n", "-ERR no UIDL here\r\n",
                              "+OK\r\n1 100\r\n.\r\n"}) {
      c.ReadUntil("\r\n");
      c.Send(reply);
    }
    c.ReadUntil("\r\n");  // RETR 1
    c.Send("+OK\r\n" + mail + ".\r\n");
    c.ReadUntil("\r\n");  // DELE 1, sent after the spool write
    c.Send("+OK\r\n");
    c.ReadToClose();
  });
  entry_.PopServerPort = std::to_string(pop3.port());
  entry_.SoapServiceUrl = "http://127.0.0.1:1/soap";
  testing::FaultyFileSystem fs;
  fs.FailAt(testing::FaultyFileSystem::Op::kSync, 1, EIO, ".tmp");
  auto session = MakeSession(&fs);
  TaskHost host;
  host.Start(session.get());
  pop3.Join();
  ASSERT_TRUE(host.WaitForSteps(1));
  const std::string transcript = pop3.Transcript();
  EXPECT_TRUE(transcript.ends_with("RETR 1\r\nDELE 1\r\n")) << transcript;
  EXPECT_EQ(log_sink_.Texts(),
            std::vector<std::string>{
                "Error: the spool of mailbox <soap> could not be synced (cannot Sync " + spool_ +
                "/00000000000000000001.tmp: Input/output error); no QUIT was sent, every "
                "message stays on the server."});
  EXPECT_TRUE(sender_.Sent().empty());
  EXPECT_EQ(SpoolFiles(spool_) + SpoolFiles(spool_, ".tmp"), 0u);
}

// Whether the client has closed its side (or reset) by now.
bool ClientGone(const ScriptedConnection& c) {
  // Asks only about the peer's close, so bytes the client has sent and nobody has read do not
  // count as gone. A reset is reported without being asked for, and the zero timeout makes this a
  // look without waiting.
  pollfd descriptor{c.fd(), POLLRDHUP, 0};
  return poll(&descriptor, 1, 0) == 1;
}

// A stop in the middle of a POP3 conversation, whatever the server is doing, abandons it at
// once: no DELE for the mail in hand, no QUIT, so the server keeps every mail; the unfinished
// spool file is dropped, and nothing is processed.
TEST_F(MailboxSessionTest, AStopAbandonsAPop3ConversationAtOnce) {
  struct Case {
    const char* name;
    // What the server does once RETR 2 has come, until the client goes.
    std::function<void(ScriptedConnection&)> after_retr;
  } cases[] = {
      {"stalls in the middle of the answer",
       [](ScriptedConnection& c) {
         c.Send("+OK\r\nSubject: slow\r\n");
         while (!ClientGone(c)) ScriptedConnection::Pause(5);
       }},
      {"trickles an endless answer",
       [](ScriptedConnection& c) {
         c.Send("+OK\r\n");
         while (!ClientGone(c)) c.Trickle("X-Pad: x\r\n", 20);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> in_retr{false};
    const std::string mail = Request("first");
    ScriptedServer pop3([&](ScriptedConnection& conn) {
      conn.Send("+OK ready\r\n");
      for (const char* reply : {"+OK\r\n", "+OK\r\n", "+OK 2 200\r\n", "-ERR no UIDL here\r\n",
                                "+OK\r\n1 100\r\n2 100\r\n.\r\n"}) {
        conn.ReadUntil("\r\n");
        conn.Send(reply);
      }
      conn.ReadUntil("\r\n");  // RETR 1
      conn.Send("+OK\r\n" + mail + ".\r\n");
      conn.ReadUntil("\r\n");  // DELE 1
      conn.Send("+OK\r\n");
      conn.ReadUntil("\r\n");  // RETR 2
      in_retr = true;
      c.after_retr(conn);
    });
    entry_.PopServerPort = std::to_string(pop3.port());
    entry_.SoapServiceUrl = "http://127.0.0.1:1/soap";
    auto session = MakeSession();
    TaskHost host;
    host.Start(session.get());
    ASSERT_TRUE(WaitFor([&] { return in_retr.load(); }));
    ScriptedConnection::Pause(300);
    EXPECT_TRUE(session->IsBusy());
    // The server holds on until the client has gone: only the stop can end the conversation.
    session->RequestStop();
    ASSERT_TRUE(host.WaitForSteps(1));
    pop3.Join();
    EXPECT_TRUE(pop3.Transcript().ends_with("DELE 1\r\nRETR 2\r\n")) << pop3.Transcript();
    EXPECT_EQ(SpoolFiles(spool_) + SpoolFiles(spool_, ".tmp"), 0u);
    EXPECT_TRUE(sender_.Sent().empty());
    EXPECT_TRUE(log_sink_.Texts().empty()) << "a stop is no failure";
  }
}

// A stop while a request waits on a SOAP service that never answers: the request in hand is
// given its chance (RequestStop does not cut it short); Abandon ends it at once, without reply
// or record, and it stays spooled with the rest. The next session answers every one.
TEST_F(MailboxSessionTest, AnAbandonedRequestStaysSpooledAndIsAnsweredNextTime) {
  std::atomic<int> posted{0};
  ScriptedServer silent(
      [&](ScriptedConnection& c) {
        c.ReadUntil("\r\n\r\n");
        ++posted;
        while (!ClientGone(c)) ScriptedConnection::Pause(5);
      },
      1);
  entry_.SoapServiceUrl = "http://127.0.0.1:" + std::to_string(silent.port()) + "/soap";
  for (const char* subject : {"a", "b", "c"}) {
    ASSERT_TRUE(AddMaildirMessage(maildir_, Request(subject)));
  }
  auto session = MakeSession();
  TaskHost host;
  host.Start(session.get());
  ASSERT_TRUE(WaitFor([&] { return posted.load() == 1; }));
  session->RequestStop();
  ScriptedConnection::Pause(300);
  EXPECT_TRUE(session->IsBusy()) << "the request in hand is finished, if its peers answer";
  session->Abandon();
  ASSERT_TRUE(host.WaitForSteps(1));
  session.reset();
  silent.Join();
  EXPECT_TRUE(sender_.Sent().empty()) << "no error reply for an abandoned request";
  EXPECT_EQ(ReadWholeFile(entry_.LogFilePath), "") << "and no record";
  EXPECT_EQ(PendingRequests(spool_), 3u);
  EXPECT_EQ(Waiting(), 0u) << "QUIT went out before the stop";

  ScriptedServer soap(SoapAnswer(), 3);
  entry_.SoapServiceUrl = "http://127.0.0.1:" + std::to_string(soap.port()) + "/soap";
  session = MakeSession();
  ASSERT_TRUE(RunPoll(session.get()));
  const std::vector<std::string> sent = sender_.Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(sent[i].find(std::string("Subject: ") + "abc"[i] + "\r\n"), std::string::npos);
  }
  EXPECT_EQ(SpoolFiles(spool_), 0u);
  EXPECT_TRUE(log_sink_.Texts().empty());
}

// A spool directory removed while the session runs is made again at the next poll, with a
// report, and the mailbox is served as before.
TEST_F(MailboxSessionTest, AMissingSpoolDirectoryIsMadeAgainAtTheNextPoll) {
  ScriptedServer soap(SoapAnswer(), 2);
  entry_.SoapServiceUrl = "http://127.0.0.1:" + std::to_string(soap.port()) + "/soap";
  auto session = MakeSession();
  ASSERT_TRUE(AddMaildirMessage(maildir_, Request("one")));
  ASSERT_TRUE(RunPoll(session.get()));
  std::filesystem::remove_all(spool_);
  ASSERT_TRUE(AddMaildirMessage(maildir_, Request("two")));
  ASSERT_TRUE(RunPoll(session.get()));
  EXPECT_EQ(sender_.Sent().size(), 2u);
  EXPECT_EQ(Waiting(), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(spool_));
  EXPECT_EQ(std::filesystem::status(spool_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(log_sink_.Texts(),
            std::vector<std::string>{"The spool directory <" + spool_ +
                                     "> of mailbox <soap> had gone missing; it was made again."});
}

// A request above the size limit is never retrieved whole: its sender gets the too-large error
// reply from its header lines, it is deleted, and the record says why; the request beside it
// is answered as usual.
TEST_F(MailboxSessionTest, ARequestAboveTheSizeLimitIsRefusedFromItsHeader) {
  ScriptedServer soap(SoapAnswer(), 1);
  entry_.SoapServiceUrl = "http://127.0.0.1:" + std::to_string(soap.port()) + "/soap";
  std::string big = Request("big");
  big.insert(big.find("<q>"), std::string(100, 'x') + "\r\n");
  for (int i = 0; i < 50; ++i) big += std::string(100, 'y') + "\r\n";
  ASSERT_TRUE(AddMaildirMessage(maildir_, big));
  ASSERT_TRUE(AddMaildirMessage(maildir_, Request("small")));
  auto session = MakeSession();
  session->SetMaxRequestSize(2000);
  ASSERT_TRUE(RunPoll(session.get()));
  EXPECT_EQ(Waiting(), 0u) << "both deleted";
  const std::vector<std::string> sent = sender_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("Subject: big\r\n"), std::string::npos);
  EXPECT_NE(sent[0].find("ERROR: REQUEST MESSAGE TOO LARGE"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find("Subject: small\r\n"), std::string::npos);
  EXPECT_NE(sent[1].find("ok/>"), std::string::npos) << sent[1];
  const std::string log = ReadWholeFile(entry_.LogFilePath);
  EXPECT_NE(log.find("ERROR: REQUEST MESSAGE TOO LARGE ("), std::string::npos) << log;
  EXPECT_NE(log.find(" BYTES, LIMIT 2000)"), std::string::npos) << log;
  EXPECT_EQ(SpoolFiles(spool_), 0u);
  EXPECT_TRUE(log_sink_.Texts().empty());
}

// Run as a task (as the worker pool runs it), a failed connection is reported with its reason
// right after it, and the session tells whether the server refused for its own limits.
TEST_F(MailboxSessionTest, AFailedConnectionIsReportedWithItsReason) {
  const std::string failed =
      "Failed to make POP connection for mailbox <soap> on server <127.0.0.1>.";
  const std::string because = "The POP connection of mailbox <soap> to server <127.0.0.1> failed: ";
  // Answers the greeting with `greeting` (nothing: closes at once), then USER with +OK, PASS
  // with `pass`, and QUIT.
  auto server = [](std::string greeting, std::string pass) {
    return [=](ScriptedConnection& c) {
      if (greeting.empty()) {
        c.Close();
        return;
      }
      c.Send(greeting + "\r\n");
      for (;;) {
        const std::string line = c.ReadUntil("\r\n", 2000);
        if (line.empty()) return;
        if (line.starts_with("USER")) c.Send("+OK\r\n");
        if (line.starts_with("PASS")) c.Send(pass + "\r\n");
        if (line.starts_with("QUIT")) {
          c.Send("+OK bye\r\n");
          return;
        }
      }
    };
  };
  struct Case {
    const char* why;
    std::string greeting;
    std::string pass = "+OK";
    std::vector<std::string> reports;
    bool server_limit;
  };
  const std::vector<Case> cases = {
      {.why = "a -ERR greeting",
       .greeting = "-ERR not now",
       .reports = {"Error: bad connection greeting from server <127.0.0.1>.", failed,
                   because + "greeting rejected."},
       .server_limit = false},
      {.why = "a [SYS/TEMP] greeting",
       .greeting = "-ERR [SYS/TEMP] too many connections",
       .reports = {"Error: bad connection greeting from server <127.0.0.1>.", failed,
                   because + "server's limit."},
       .server_limit = true},
      {.why = "an [IN-USE] answer to PASS",
       .greeting = "+OK ready",
       .pass = "-ERR [IN-USE] the mailbox is locked",
       .reports = {"Error: password rejected for mailbox <soap> at server <127.0.0.1>.", failed,
                   because + "server's limit."},
       .server_limit = true},
      {.why = "a close at the greeting",
       .greeting = "",
       .reports = {failed, because + "connection reset."},
       .server_limit = true},
      {.why = "a plain refused password is no failed connection",
       .greeting = "+OK ready",
       .pass = "-ERR no",
       .reports = {"Error: password rejected for mailbox <soap> at server <127.0.0.1>."},
       .server_limit = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CapturingLogSink log;
    ScriptedServer pop3(server(c.greeting, c.pass), 1);
    entry_.PopServerPort = std::to_string(pop3.port());
    auto session = MakeSession();
    RunPoll(session.get());
    EXPECT_FALSE(session->IsBusy());
    EXPECT_EQ(log.Texts(), c.reports);
    EXPECT_EQ(session->LastFailureWasServerLimit(), c.server_limit);
  }
}

// A server that challenges the sign-in without end is cut off after the cancel: a failed
// connection, reported once with the client's reason, and a server the host holds back.
TEST_F(MailboxSessionTest, ASignInWithoutEndIsATemporaryFailureOfTheServer) {
  ScriptedServer pop3(
      testing::AnswerEveryLine("+OK ready\r\n", {"+OK\r\nSASL XOAUTH2\r\n.\r\n"}, "+ \r\n", 1000));
  entry_.PopServerPort = std::to_string(pop3.port());
  SessionOptions options;
  options.mailbox_sign_in = {
      std::make_shared<testing::FixedTokenSource>(std::vector<std::string>{"tok"}), ""};
  auto session = std::make_unique<MailboxSession>(
      entry_, spool_, PipelineServices{&sender_, nullptr, scratch_.path() + "/registry.db"},
      options);
  RunPoll(session.get());
  pop3.Join();
  EXPECT_EQ(log_sink_.Texts(),
            (std::vector<std::string>{
                "Error: server <127.0.0.1> challenged the sign-in of mailbox <soap> with XOAUTH2 "
                "again after the cancel; the conversation was ended.",
                "Failed to make POP connection for mailbox <soap> on server <127.0.0.1>."}));
  EXPECT_TRUE(session->LastFailureWasServerLimit());
  EXPECT_EQ(pop3.Transcript().find("QUIT"), std::string::npos);
}

// The same report for one mailbox is written once within a minute; what was held back is
// counted, and the count is written when the session ends.
TEST_F(MailboxSessionTest, RepeatedReportsAreWrittenOnceAMinuteWithACount) {
  entry_.PopServerPort = "1";  // refused
  auto session = MakeSession();
  for (int poll = 0; poll < 3; ++poll) RunPoll(session.get());
  EXPECT_FALSE(session->LastFailureWasServerLimit());
  const std::string failed = "Failed to make POP connection for mailbox <soap> on server <127.0.0.1>.";
  const std::string because =
      "The POP connection of mailbox <soap> to server <127.0.0.1> failed: connection refused.";
  EXPECT_EQ(log_sink_.Texts(), (std::vector<std::string>{failed, because}));
  session.reset();
  const std::vector<std::string> texts = log_sink_.Texts();
  ASSERT_EQ(texts.size(), 6u);
  for (size_t i : {2u, 4u}) {
    EXPECT_TRUE(texts[i] == failed || texts[i] == because) << texts[i];
    EXPECT_EQ(texts[i + 1], "The report before this one, for mailbox <soap>, came 2 more times "
                            "in the last 0 seconds.");
  }
}

// The clients' own reports go through the session's limiter as well: a wrong password, answered
// at every poll (here, each second for ten seconds), is written once, and again with the count
// of the others once its minute has passed.
TEST_F(MailboxSessionTest, AClientsRepeatedReportIsWrittenOnceAMinute) {
  entry_.SoapServiceUrl = "http://127.0.0.1:1/soap";
  entry_.ClearPassword = "wrong-secret";
  auto now = std::chrono::steady_clock::time_point{};
  SessionOptions options;
  options.report_clock = [&] { return now; };
  auto session = std::make_unique<MailboxSession>(
      entry_, spool_, PipelineServices{&sender_, nullptr, scratch_.path() + "/registry.db"},
      options);
  const std::string rejected = "Error: password rejected for mailbox <soap> at server <127.0.0.1>.";
  for (int poll = 0; poll < 10; ++poll) {
    RunPoll(session.get());
    now += std::chrono::seconds(1);
  }
  EXPECT_EQ(log_sink_.Texts(), std::vector<std::string>{rejected});
  now += std::chrono::seconds(50);  // a minute after the first
  RunPoll(session.get());
  EXPECT_EQ(log_sink_.Texts(),
            (std::vector<std::string>{rejected, rejected,
                                      "The report before this one, for mailbox <soap>, came 9 "
                                      "more times in the last 60 seconds."}));
}

// The same for the SMTP client of the session's pipeline: a server that offers no sign-in
// mechanism is reported at the first reply, and the 29 after it within the minute are counted.
TEST_F(MailboxSessionTest, TheSmtpClientsRepeatedReportIsWrittenOnceAMinute) {
  const int attempts = 30;
  ScriptedServer smtp(
      [](ScriptedConnection& c) {
        c.Send("220 hi\r\n");
        for (;;) {
          const std::string line = c.ReadUntil("\r\n");
          if (line.empty()) return;
          if (line.rfind("EHLO", 0) == 0) c.Send("250-peer.test\r\n250 8BITMIME\r\n");
          if (line.rfind("QUIT", 0) == 0) {
            c.Send("221 bye\r\n");
            return;
          }
        }
      },
      attempts + 1);
  entry_.SmtpServerHost = "127.0.0.1";
  entry_.SmtpServerPort = std::to_string(smtp.port());
  EntrySignIn sign_in;
  sign_in.smtp_user = "gw@example.org";
  sign_in.smtp_password = "smtp-secret";
  auto now = std::chrono::steady_clock::time_point{};
  SessionOptions options;
  options.report_clock = [&] { return now; };
  PipelineServices services;
  services.filter_store_path = scratch_.path() + "/registry.db";
  services.sign_in = &sign_in;
  SessionStages stages(entry_, spool_, services, options);
  ComposedReply reply;
  reply.has_reply = true;
  reply.recipient = "alice@client.example";
  reply.sender = "soap@gateway.example";
  reply.message = "Subject: reply\r\n\r\nbody\r\n";
  const std::string no_mechanism =
      "Error: SMTP server <127.0.0.1> offers no sign-in mechanism for <gw@example.org> (PLAIN or "
      "LOGIN is needed), for mailbox <soap>.";
  for (int attempt = 0; attempt < attempts; ++attempt) {
    EXPECT_EQ(stages.pipeline().Send(reply), MailOutcome::kTemporary);
    now += std::chrono::seconds(1);
  }
  EXPECT_EQ(log_sink_.Texts(), std::vector<std::string>{no_mechanism});
  now += std::chrono::seconds(30);
  EXPECT_EQ(stages.pipeline().Send(reply), MailOutcome::kTemporary);
  EXPECT_EQ(log_sink_.Texts(),
            (std::vector<std::string>{no_mechanism, no_mechanism,
                                      "The report before this one, for mailbox <soap>, came 29 "
                                      "more times in the last 60 seconds."}));
  for (const std::string& text : log_sink_.Texts()) {
    EXPECT_EQ(text.find("smtp-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace envoy
