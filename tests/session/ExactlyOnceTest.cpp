// Each request answered once, each reply delivered: a mailbox session against scripted POP3
// servers with and without UIDL (a refused DELE, mail the server restores) and scripted SMTP
// servers that refuse for now, refuse for good, or close before their verdict. A clock of the
// test's own moves the retries along.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/testing/ScriptedServer.h"
#include "platform/testing/FaultyFileSystem.h"
#include "platform/testing/CapturingLogSink.h"
#include "platform/testing/ScratchDirectory.h"
#include "session/MailboxSession.h"
#include "tests/peers/PeerProcess.h"
#include "tests/session/SessionTesting.h"

namespace envoy {
namespace {

using testing::CapturingLogSink;
using testing::ReadWholeFile;
using testing::ScratchDirectory;
using testing::ScriptedConnection;
using testing::ScriptedServer;

std::string Request(const std::string& subject) {
  return testing::RequestMail(subject, subject);
}

using testing::SteppingClock;

// A POP3 mailbox of the test's own: what it holds, whether it offers UIDL, whether it refuses
// DELE. Deletions take effect at QUIT, as RFC 1939 says.
struct Mailbox {
  struct Mail {
    std::string uid;
    std::string text;
    bool deleted = false;
  };
  std::mutex mutex;
  std::vector<Mail> mails;
  bool uidl = true;
  // How the UIDL listing names the mails: by their own uid, by message number, all by one id,
  // or by a digest of the text (which identical requests share).
  enum class Ids { kOwn, kNumbers, kOneForAll, kDigest } ids = Ids::kOwn;
  bool refuse_dele = false;
  int polls = 0;
  std::vector<std::string> commands;  // of every conversation, in order

  void Serve(ScriptedConnection& c) {
    c.Send("+OK ready\r\n");
    std::vector<size_t> marked;
    std::vector<size_t> live;  // message number - 1 -> index in mails
    {
      std::lock_guard<std::mutex> guard(mutex);
      ++polls;
      for (size_t i = 0; i < mails.size(); ++i) {
        if (!mails[i].deleted) live.push_back(i);
      }
    }
    for (;;) {
      std::string line = c.ReadUntil("\r\n");
      if (line.size() < 2) return;
      line.resize(line.size() - 2);
      std::lock_guard<std::mutex> guard(mutex);
      commands.push_back(line);
      const std::string verb = line.substr(0, 4);
      const bool numbered = (verb == "RETR" || verb == "DELE") && line.size() > 5;
      const size_t number = numbered ? std::stoul(line.substr(5)) : 0;
      if (verb == "USER" || verb == "PASS") {
        c.Send("+OK\r\n");
      } else if (verb == "STAT") {
        c.Send("+OK " + std::to_string(live.size()) + " 100\r\n");
      } else if (verb == "UIDL") {
        if (!uidl) {
          c.Send("-ERR no UIDL\r\n");
          continue;
        }
        std::string answer = "+OK\r\n";
        for (size_t n = 0; n < live.size(); ++n) {
          std::string uid = mails[live[n]].uid;
          if (ids == Ids::kNumbers) uid = std::to_string(n + 1);
          if (ids == Ids::kOneForAll) uid = "same";
          if (ids == Ids::kDigest) uid = std::to_string(std::hash<std::string>{}(mails[live[n]].text));
          answer += std::to_string(n + 1) + " " + uid + "\r\n";
        }
        c.Send(answer + ".\r\n");
      } else if (verb == "RETR" && number >= 1 && number <= live.size()) {
        c.Send("+OK\r\n" + mails[live[number - 1]].text + ".\r\n");
      } else if (verb == "DELE" && number >= 1 && number <= live.size()) {
        if (refuse_dele) {
          c.Send("-ERR cannot delete\r\n");
        } else {
          marked.push_back(live[number - 1]);
          c.Send("+OK\r\n");
        }
      } else if (verb == "QUIT") {
        for (size_t index : marked) mails[index].deleted = true;
        c.Send("+OK bye\r\n");
        return;
      } else {
        c.Send("-ERR\r\n");
      }
    }
  }

  size_t Count(const std::string& command) {
    std::lock_guard<std::mutex> guard(mutex);
    size_t count = 0;
    for (const std::string& c : commands) count += c == command;
    return count;
  }
};

// An SMTP server whose verdict on each message is scripted: the reply to the end of the data
// ("250 ok", "451 later", "554 never"), or "" to close without one.
struct SmtpSink {
  std::mutex mutex;
  std::vector<std::string> verdicts;  // one per conversation; "250 ok" when they run out
  std::vector<std::string> messages;  // the data of every conversation, as received
  std::vector<std::string> accepted;
  std::atomic<bool> hold_quit{false};  // QUIT waits for release instead of its answer
  std::atomic<bool> quit_held{false};
  std::atomic<bool> release{false};

  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> guard(mutex);
    return messages;
  }
  std::vector<std::string> Accepted() {
    std::lock_guard<std::mutex> guard(mutex);
    return accepted;
  }

  void Serve(ScriptedConnection& c) {
    std::string verdict = "250 ok";
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (!verdicts.empty()) {
        verdict = verdicts.front();
        verdicts.erase(verdicts.begin());
      }
    }
    c.Send("220 sink\r\n");
    for (const char* reply : {"250 hello\r\n", "250 sender\r\n", "250 recipient\r\n"}) {
      c.ReadUntil("\r\n");
      c.Send(reply);
    }
    c.ReadUntil("\r\n");  // DATA
    c.Send("354 go on\r\n");
    std::string data = c.ReadUntil("\r\n.\r\n");
    {
      std::lock_guard<std::mutex> guard(mutex);
      messages.push_back(data);
      if (verdict[0] == '2') accepted.push_back(data);
    }
    if (verdict.empty()) {
      c.Close();
      return;
    }
    c.Send(verdict + "\r\n");
    c.ReadUntil("\r\n");  // QUIT
    if (hold_quit) {
      quit_held = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    c.Send("221 bye\r\n");
  }
};

class ExactlyOnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    entry_ = testing::LoopbackEntry(pop3_.port(), soap_.port(), smtp_.port(),
                                    scratch_.Path("entry.log"));
  }

  std::unique_ptr<MailboxSession> MakeSession(FileSystem* fs = nullptr) {
    SessionOptions options;
    options.file_system = fs;
    options.retry = ReplyRetry{60, 240, 3600};
    return std::make_unique<MailboxSession>(
        entry_, scratch_.Path("spool"),
        PipelineServices{nullptr, &clock_, scratch_.Path("registry.db")}, options);
  }

  void PollOnce(MailboxSession* session) { ASSERT_TRUE(testing::RunPoll(session)); }

  // The records of the transaction log: their summary lines.
  std::vector<std::string> Summaries() { return testing::RecordSummaries(entry_.LogFilePath); }

  size_t DeleReports() {
    size_t count = 0;
    for (const std::string& text : log_sink_.Texts()) {
      count += text.starts_with("Error: DELE command for msg 1 failed for mailbox <soap>");
    }
    return count;
  }

  size_t Files(const std::string& suffix) {
    size_t count = 0;
    for (const auto& file : std::filesystem::directory_iterator(scratch_.Path("spool"))) {
      count += file.path().extension() == suffix;
    }
    return count;
  }

  CapturingLogSink log_sink_;
  ScratchDirectory scratch_;
  SteppingClock clock_;
  Mailbox mailbox_;
  SmtpSink sink_;
  std::atomic<int> soap_calls_{0};
  ScriptedServer pop3_{[this](ScriptedConnection& c) { mailbox_.Serve(c); }, 100000};
  ScriptedServer smtp_{[this](ScriptedConnection& c) { sink_.Serve(c); }, 100000};
  ScriptedServer soap_{
      [this](ScriptedConnection& c) {
        const std::string head = c.ReadUntil("\r\n\r\n");
        const size_t at = head.find("Content-Length: ");
        if (at != std::string::npos) c.ReadExactly(std::stoul(head.substr(at + 16)));
        ++soap_calls_;
        c.Send("HTTP/1.0 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n<ok/>");
      },
      100000};
  ServiceMapEntry entry_;
};

// A server that refuses DELE keeps the request. With UIDL the session knows it at the next
// polls and only deletes it again; without UIDL it is answered at every poll (at least once).
TEST_F(ExactlyOnceTest, ARefusedDeleIsAnsweredOnceWhereTheServerOffersUidl) {
  for (bool uidl : {true, false}) {
    SCOPED_TRACE(uidl ? "UIDL" : "no UIDL");
    std::filesystem::remove_all(scratch_.Path("spool"));
    std::filesystem::remove(entry_.LogFilePath);
    {
      std::lock_guard<std::mutex> guard(mailbox_.mutex);
      mailbox_.mails = {{"uid-a", Request("a")}};
      mailbox_.uidl = uidl;
      mailbox_.refuse_dele = true;
      mailbox_.commands.clear();
    }
    soap_calls_ = 0;
    const size_t reports_before = DeleReports();
    auto session = MakeSession();
    for (int poll = 0; poll < 3; ++poll) PollOnce(session.get());
    // Reported once for the message, not at every poll.
    EXPECT_EQ(DeleReports() - reports_before, 1u);
    EXPECT_EQ(mailbox_.Count("RETR 1"), uidl ? 1u : 3u);
    EXPECT_EQ(mailbox_.Count("DELE 1"), 3u);
    EXPECT_EQ(soap_calls_.load(), uidl ? 1 : 3);
    EXPECT_EQ(Summaries().size(), uidl ? 1u : 3u);
  }
}

// The answered mark goes in when the server has taken the reply, not when its QUIT is
// answered: a crash while QUIT waits does not send the reply again.
TEST_F(ExactlyOnceTest, TheAnsweredMarkDoesNotWaitForQuit) {
  {
    std::lock_guard<std::mutex> guard(mailbox_.mutex);
    mailbox_.mails = {{"uid-a", Request("a")}};
  }
  sink_.hold_quit = true;
  auto session = MakeSession();
  std::thread poll([&] { EXPECT_TRUE(testing::RunPoll(session.get())); });
  struct Release {  // the poll ends before the test does, whatever it finds
    SmtpSink* sink;
    std::thread* poll;
    ~Release() {
      sink->release = true;
      if (poll->joinable()) poll->join();
    }
  } release{&sink_, &poll};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!sink_.quit_held && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(sink_.quit_held);
  std::string journal;
  for (const auto& file : std::filesystem::directory_iterator(scratch_.Path("spool"))) {
    if (file.path().extension() == ".poll") journal += ReadWholeFile(file.path().string());
  }
  EXPECT_NE(journal.find("envoy-mail 2 a "), std::string::npos) << journal.substr(0, 80);
  sink_.release = true;
  poll.join();
  EXPECT_EQ(Summaries().size(), 1u);
}

// Servers whose ids name no one message for good: ids reused once a mail is deleted (message
// numbers, one id for all, a digest that identical requests share), with mail arriving between
// polls and a restart between two of them. Every request is answered exactly once: an id leaves
// the ledger once its deletion is committed, and an id that the listing gives two messages is
// not used at all. A mail whose DELE was refused keeps its id: offered again, it is deleted
// without another answer, and that is reported each time.
TEST_F(ExactlyOnceTest, IdsAServerReusesNeverHideNewMail) {
  using Ids = Mailbox::Ids;
  const struct {
    const char* why;
    Ids ids;
  } cases[] = {
      {.why = "message numbers as ids", .ids = Ids::kNumbers},
      {.why = "one id for every message", .ids = Ids::kOneForAll},
      {.why = "a digest that identical requests share", .ids = Ids::kDigest},
      {.why = "ids of the server's own", .ids = Ids::kOwn},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ++run;
    std::filesystem::remove_all(scratch_.Path("spool"));
    const size_t answered_before = sink_.Accepted().size();
    {
      std::lock_guard<std::mutex> guard(mailbox_.mutex);
      mailbox_.ids = c.ids;
      mailbox_.mails.clear();
    }
    auto arrive = [&](std::vector<std::string> subjects) {
      std::lock_guard<std::mutex> guard(mailbox_.mutex);
      for (const std::string& subject : subjects) {
        const std::string uid = "u" + std::to_string(run) + "-" + std::to_string(mailbox_.mails.size());
        mailbox_.mails.push_back({uid, Request(subject)});
      }
    };
    const std::string tag = "r" + std::to_string(run);
    auto session = MakeSession();
    arrive({tag + "a"});
    PollOnce(session.get());
    arrive({tag + "b"});
    PollOnce(session.get());
    arrive({tag + "twin", tag + "twin", tag + "c"});  // two identical requests
    PollOnce(session.get());
    session = MakeSession();  // a restart between two polls
    arrive({tag + "d"});
    PollOnce(session.get());
    arrive({tag + "e", tag + "f"});
    PollOnce(session.get());
    const std::vector<std::string> accepted = sink_.Accepted();
    ASSERT_EQ(accepted.size() - answered_before, 8u);
    for (const char* subject : {"a", "b", "twin", "c", "d", "e", "f"}) {
      size_t count = 0;
      for (size_t i = answered_before; i < accepted.size(); ++i) {
        count += accepted[i].find("<" + tag + subject + "@client.example>") != std::string::npos;
      }
      EXPECT_EQ(count, std::string(subject) == "twin" ? 2u : 1u) << subject;
    }
    std::lock_guard<std::mutex> guard(mailbox_.mutex);
    for (const auto& mail : mailbox_.mails) EXPECT_TRUE(mail.deleted);
  }
  size_t notes = 0;
  for (const std::string& text : log_sink_.Texts()) {
    notes += text.find("have unique ids that other messages share") != std::string::npos;
  }
  EXPECT_GE(notes, 2u) << "the listings that gave one id to several messages are reported";

  // A refused DELE: the id stays, and the mail offered again is deleted unanswered, reported.
  std::filesystem::remove_all(scratch_.Path("spool"));
  const size_t answered_before = sink_.Accepted().size();
  {
    std::lock_guard<std::mutex> guard(mailbox_.mutex);
    mailbox_.ids = Ids::kOwn;
    mailbox_.mails = {{"kept", Request("kept")}};
    mailbox_.refuse_dele = true;
  }
  auto session = MakeSession();
  PollOnce(session.get());
  {
    std::lock_guard<std::mutex> guard(mailbox_.mutex);
    mailbox_.refuse_dele = false;
  }
  session = MakeSession();
  PollOnce(session.get());
  EXPECT_EQ(sink_.Accepted().size() - answered_before, 1u);
  EXPECT_TRUE(mailbox_.mails[0].deleted);
  const std::vector<std::string> texts = log_sink_.Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "Message <kept> of mailbox <soap> was answered before, and the server "
                      "offers it again (its deletion was refused or never committed); it is "
                      "deleted without another answer."),
            texts.end());
  EXPECT_EQ(ReadWholeFile(scratch_.Path("spool/ledger")),
            "envoy-ledger 2 " + std::string(19, '0') + "1\n")
      << "settled, and the id gone with its mail";
}

// A ledger damaged between two runs keeps the ids that read back, is reported, and is written
// anew: the mail whose DELE was refused is still not answered a second time.
TEST_F(ExactlyOnceTest, ADamagedLedgerIsRepairedAndStillGuardsItsIds) {
  {
    std::lock_guard<std::mutex> guard(mailbox_.mutex);
    mailbox_.mails = {{"kept", Request("kept")}};
    mailbox_.refuse_dele = true;
  }
  auto session = MakeSession();
  PollOnce(session.get());
  session.reset();
  const std::string ledger = scratch_.Path("spool/ledger");
  ASSERT_NE(ReadWholeFile(ledger).find("\nkept\n"), std::string::npos);
  std::ofstream(ledger, std::ios::app) << "bad%Z\ncut-short";
  {
    std::lock_guard<std::mutex> guard(mailbox_.mutex);
    mailbox_.refuse_dele = false;
  }
  session = MakeSession();
  PollOnce(session.get());
  PollOnce(session.get());
  EXPECT_EQ(sink_.Accepted().size(), 1u);
  EXPECT_EQ(mailbox_.Count("RETR 1"), 1u);
  const std::vector<std::string> texts = log_sink_.Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "Error: the message ledger of mailbox <soap> is damaged (2 lines of " +
                          ledger +
                          " cannot be read); the ids that read back are kept, and it is written "
                          "anew."),
            texts.end());
  EXPECT_EQ(ReadWholeFile(ledger).find("cut-short"), std::string::npos) << "written anew";
}

// Something other than a file in the ledger's place (here a directory, made before the start or
// while the session runs) is moved aside under a name that is reported, and a new ledger is
// written: the mail whose DELE the server refuses is answered once, across polls and a restart.
TEST_F(ExactlyOnceTest, ALedgerThatIsNotAFileIsMovedAsideAndStillGuardsItsIds) {
  const std::string ledger = scratch_.Path("spool/ledger");
  for (bool before_start : {true, false}) {
    SCOPED_TRACE(before_start ? "made before the start" : "made while running");
    std::filesystem::remove_all(scratch_.Path("spool"));
    {
      std::lock_guard<std::mutex> guard(mailbox_.mutex);
      mailbox_.mails = {{"uid-a", Request("a")}};
      mailbox_.refuse_dele = true;
      mailbox_.commands.clear();
    }
    soap_calls_ = 0;
    const size_t texts_before = log_sink_.Texts().size();
    const auto put_directory = [&] {
      std::filesystem::remove(ledger);
      std::filesystem::create_directories(ledger + "/inside");
    };
    if (before_start) {
      std::filesystem::create_directories(scratch_.Path("spool"));
      put_directory();
    }
    auto session = MakeSession();
    PollOnce(session.get());
    if (!before_start) put_directory();
    PollOnce(session.get());
    PollOnce(session.get());
    session = MakeSession();
    PollOnce(session.get());
    EXPECT_EQ(soap_calls_.load(), 1);
    EXPECT_EQ(mailbox_.Count("RETR 1"), 1u);
    EXPECT_EQ(mailbox_.Count("DELE 1"), 4u);

    ASSERT_TRUE(std::filesystem::is_regular_file(ledger));
    EXPECT_NE(ReadWholeFile(ledger).find("\nuid-a\n"), std::string::npos);
    std::vector<std::string> aside;
    for (const auto& file : std::filesystem::directory_iterator(scratch_.Path("spool"))) {
      if (file.path().filename().string().starts_with("ledger.broken-")) {
        aside.push_back(file.path().string());
      }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(aside[0] + "/inside")) << "moved whole";
    const std::vector<std::string> texts = log_sink_.Texts();
    EXPECT_EQ(std::count(texts.begin() + static_cast<std::ptrdiff_t>(texts_before), texts.end(),
                         "Error: the message ledger of mailbox <soap> is not a file (" + ledger +
                             "); it is moved aside as <" + aside[0] +
                             ">, and a new ledger is written."),
              1);
  }
}

// Long unique ids (a POP3 line may hold 64 KiB) survive a restart: the journal that the last run
// committed before QUIT is read back with its ids, each request is answered once, and the server
// offering the same mails again (its deletions were never committed) answers none twice.
TEST_F(ExactlyOnceTest, LongIdsAreReadBackAfterARestart) {
  const std::vector<std::string> ids = {std::string(3001, 'i'), std::string(20000, 'j'),
                                        std::string(60000, 'k')};
  {
    MailSpool earlier(scratch_.Path("spool"));
    std::vector<SpooledMail> pending;
    std::vector<std::string> keys, discarded;
    std::vector<SpoolDamage> damage;
    std::string error;
    ASSERT_TRUE(earlier.Recover(&pending, &keys, &discarded, &damage, &error)) << error;
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_TRUE(earlier.BeginMail(ids[i], &error)) << error;
      for (const std::string& line : {"From: <long" + std::to_string(i) + "@client.example>",
                                      std::string("Subject: long"), std::string(""),
                                      std::string("<q/>")}) {
        ASSERT_TRUE(earlier.AppendLine(line, &error)) << error;
      }
      SpooledMail mail;
      ASSERT_TRUE(earlier.EndMail(&mail, &error)) << error;
    }
    ASSERT_TRUE(earlier.Commit(&error)) << error;
  }
  {
    std::lock_guard<std::mutex> guard(mailbox_.mutex);
    for (size_t i = 0; i < ids.size(); ++i) {
      mailbox_.mails.push_back({ids[i], Request("long" + std::to_string(i))});
    }
  }
  auto session = MakeSession();
  PollOnce(session.get());
  PollOnce(session.get());
  EXPECT_EQ(sink_.Accepted().size(), ids.size());
  EXPECT_EQ(mailbox_.Count("RETR 1"), 0u) << "known by their ids";
  for (const auto& mail : mailbox_.mails) EXPECT_TRUE(mail.deleted);
  for (const std::string& text : log_sink_.Texts()) {
    EXPECT_EQ(text.find("cannot be read"), std::string::npos) << text;
  }
}

// A disk that refuses one operation of a poll (no space, an I/O error), whichever it is: the
// spool's writes, its commit, the ledger, the marks, the transaction log. Each mail is answered
// exactly once in the end, none is deleted unanswered, and the session never aborts. The steps
// are those of a clean poll of three requests, failed one at a time.
TEST_F(ExactlyOnceTest, AFailingDiskAtAnyStepOfAPollLosesNothing) {
  using Op = testing::FaultyFileSystem::Op;
  const std::vector<std::pair<std::string, Op>> kinds = {
      {"Open ", Op::kOpen},       {"Append ", Op::kAppend},   {"WriteAt ", Op::kWriteAt},
      {"Read ", Op::kRead},       {"Sync ", Op::kSync},       {"Writeback ", Op::kWriteback},
      {"Close ", Op::kClose},     {"Rename ", Op::kRename},   {"Remove ", Op::kRemove},
      {"List ", Op::kList},       {"MakeDirectories ", Op::kMakeDirectories},
      {"SyncDirectory ", Op::kSyncDirectory}, {"Truncate ", Op::kTruncate}};
  int run = 0;
  auto fill = [&] {
    std::lock_guard<std::mutex> guard(mailbox_.mutex);
    mailbox_.mails.clear();
    for (const char* subject : {"x", "y", "z"}) {
      const std::string name = "f" + std::to_string(run) + subject;
      mailbox_.mails.push_back({name, Request(name)});
    }
  };
  std::vector<std::string> steps;
  {
    testing::FaultyFileSystem counting;
    fill();
    auto session = MakeSession(&counting);
    PollOnce(session.get());
    steps = counting.Trace();
  }
  ASSERT_GT(steps.size(), 20u);
  for (int error : {ENOSPC, EIO}) {
    for (size_t step = 0; step < steps.size(); ++step) {
      SCOPED_TRACE(steps[step] + " failing with " + std::strerror(error));
      ++run;
      std::filesystem::remove_all(scratch_.Path("spool"));
      fill();
      const size_t answered_before = sink_.Accepted().size();
      testing::FaultyFileSystem fs;
      for (const auto& [name, op] : kinds) {
        if (!steps[step].starts_with(name)) continue;
        int nth = 0;
        for (size_t i = 0; i <= step; ++i) nth += steps[i].starts_with(name);
        fs.FailAt(op, nth, error);
      }
      auto session = MakeSession(&fs);
      PollOnce(session.get());
      PollOnce(session.get());
      PollOnce(session.get());
      const std::vector<std::string> accepted = sink_.Accepted();
      for (const char* subject : {"x", "y", "z"}) {
        const std::string name = "f" + std::to_string(run) + subject;
        size_t count = 0;
        for (size_t i = answered_before; i < accepted.size(); ++i) {
          count += accepted[i].find("<" + name + "@client.example>") != std::string::npos;
        }
        EXPECT_EQ(count, 1u) << name;
      }
      std::lock_guard<std::mutex> guard(mailbox_.mutex);
      for (const auto& mail : mailbox_.mails) EXPECT_TRUE(mail.deleted) << mail.uid;
    }
  }
}

// What an SMTP server does with a reply, attempt by attempt, and what the session makes of it.
TEST_F(ExactlyOnceTest, RepliesTheServerDidNotTakeAreSentAgainAsComposed) {
  const struct {
    const char* name;
    std::vector<std::string> verdicts;
    size_t attempts;          // until the outcome is final
    const char* summary_end;  // of the one transaction record
  } cases[] = {
      {"451 twice, then accepted", {"451 later", "451 later"}, 3, "/soap>"},
      {"554 after the end of the data",
       {"554 never"},
       1,
       "/soap> ERROR: REPLY REFUSED BY SMTP SERVER"},
      {"closed after the data, accepted next time", {""}, 2, "/soap>"},
  };
  int request = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(entry_.LogFilePath);
    const std::string subject = "r" + std::to_string(++request);
    {
      std::lock_guard<std::mutex> guard(mailbox_.mutex);
      mailbox_.mails = {{subject, Request(subject)}};
      std::lock_guard<std::mutex> sink_guard(sink_.mutex);
      sink_.verdicts = c.verdicts;
      sink_.messages.clear();
    }
    auto session = MakeSession();
    PollOnce(session.get());
    // Polls before the backoff has passed try nothing; each wait doubles: 60 s, then 120 s.
    for (int64_t wait = 60; sink_.Messages().size() < c.attempts; wait *= 2) {
      const size_t before = sink_.Messages().size();
      EXPECT_TRUE(Summaries().empty()) << "no record before the outcome is final";
      clock_.Advance(wait - 2);  // a poll may come a second early and still count
      PollOnce(session.get());
      EXPECT_EQ(sink_.Messages().size(), before) << "not due yet";
      clock_.Advance(2);
      PollOnce(session.get());
      ASSERT_EQ(sink_.Messages().size(), before + 1) << "due after " << wait << " s";
    }
    clock_.Advance(3600);
    PollOnce(session.get());
    EXPECT_EQ(sink_.Messages().size(), c.attempts) << "nothing after the final outcome";
    const std::vector<std::string> messages = sink_.Messages();
    for (const std::string& message : messages) {
      EXPECT_EQ(message, messages[0]) << "byte for byte: the same Date and Message-Id";
    }
    const std::vector<std::string> summaries = Summaries();
    ASSERT_EQ(summaries.size(), 1u) << "one record, once the outcome is final";
    EXPECT_TRUE(summaries[0].ends_with(c.summary_end)) << summaries[0];
    EXPECT_EQ(Files(".reply"), 0u);
  }
}

// While a reply waits, the next request is processed (its SOAP call made) and its reply waits
// behind it, so the replies go out in retrieval order. After ReplyGiveUpSeconds a reply is given
// up, with a report naming the mailbox and the recipient.
TEST_F(ExactlyOnceTest, QueuedRepliesGoOutInOrderAndAreGivenUpInTheEnd) {
  entry_.SmtpServerPort = std::to_string(testing::UnusedPort());
  {
    std::lock_guard<std::mutex> guard(mailbox_.mutex);
    mailbox_.mails = {{"first", Request("first")}};
  }
  auto session = MakeSession();
  PollOnce(session.get());
  {
    std::lock_guard<std::mutex> guard(mailbox_.mutex);
    mailbox_.mails.push_back({"second", Request("second")});
  }
  PollOnce(session.get());
  EXPECT_EQ(soap_calls_.load(), 2) << "a queued reply holds up no request";
  EXPECT_EQ(Files(".reply"), 2u);

  // The server is back: both go out, the older first.
  entry_.SmtpServerPort = std::to_string(smtp_.port());
  session = MakeSession();
  clock_.Advance(60);
  PollOnce(session.get());
  ASSERT_EQ(sink_.Accepted().size(), 2u);
  EXPECT_NE(sink_.Accepted()[0].find("Subject: first"), std::string::npos);
  EXPECT_NE(sink_.Accepted()[1].find("Subject: second"), std::string::npos);
  EXPECT_EQ(Summaries().size(), 2u);

  // One that never gets through is given up after the hour this test allows.
  std::filesystem::remove(entry_.LogFilePath);
  entry_.SmtpServerPort = std::to_string(testing::UnusedPort());
  session = MakeSession();
  {
    std::lock_guard<std::mutex> guard(mailbox_.mutex);
    mailbox_.mails.push_back({"third", Request("third")});
  }
  PollOnce(session.get());
  for (int i = 0; i < 30 && Files(".reply") > 0; ++i) {
    clock_.Advance(240);
    PollOnce(session.get());
  }
  EXPECT_EQ(Files(".reply"), 0u);
  const std::vector<std::string> summaries = Summaries();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_TRUE(summaries[0].ends_with("/soap> ERROR: FAILED TO CONNECT TO SMTP SERVER"))
      << summaries[0];
  const std::vector<std::string> texts = log_sink_.Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "Error: the reply of mailbox <soap> to <third@client.example> was not "
                      "delivered within 3600 seconds of its first attempt; it is given up."),
            texts.end());
}

MessageLines LinesOf(const std::string& text) {
  MessageLines lines;
  for (size_t pos = 0, end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    lines.push_back(text.substr(pos, end - pos));
  }
  return lines;
}

// A request found in hand at a start was being processed when envoyd died: it is processed
// again. Found in hand a second time, it is set aside unprocessed, reported with its file, and
// its sender gets the error reply.
TEST_F(ExactlyOnceTest, ARequestInHandAtTwoCrashesIsSetAside) {
  uint64_t second_at = 0;
  {
    MailSpool earlier(scratch_.Path("spool"));
    std::vector<SpooledMail> pending;
    std::vector<std::string> keys, discarded;
    std::vector<SpoolDamage> unreadable;
    std::string error;
    ASSERT_TRUE(earlier.Recover(&pending, &keys, &discarded, &unreadable, &error)) << error;
    std::vector<SpooledMail> spooled(2);
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(earlier.BeginMail("", &error)) << error;
      for (const std::string& line : LinesOf(Request(i == 0 ? "once" : "twice"))) {
        ASSERT_TRUE(earlier.AppendLine(line, &error)) << error;
      }
      ASSERT_TRUE(earlier.EndMail(&spooled[i], &error)) << error;
    }
    ASSERT_TRUE(earlier.Commit(&error)) << error;
    ASSERT_TRUE(earlier.Mark(&spooled[0], MailSpool::kInHand, &error));       // one crash
    ASSERT_TRUE(earlier.Mark(&spooled[1], MailSpool::kInHandAgain, &error));  // two crashes
    second_at = spooled[1].offset;
  }
  auto session = MakeSession();
  PollOnce(session.get());
  EXPECT_EQ(soap_calls_.load(), 1) << "the one in hand once is processed again";
  ASSERT_EQ(sink_.Accepted().size(), 2u);
  EXPECT_NE(sink_.Accepted()[0].find("To: <once@client.example>"), std::string::npos);
  EXPECT_NE(sink_.Accepted()[1].find("To: <twice@client.example>"), std::string::npos);
  EXPECT_NE(sink_.Accepted()[1].find("ERROR: REQUEST COULD NOT BE PROCESSED AND WAS SET ASIDE"),
            std::string::npos)
      << sink_.Accepted()[1];
  char name[64];
  std::snprintf(name, sizeof name, "spool/00000000000000000001-%020llu.failed",
                static_cast<unsigned long long>(second_at));
  const std::string aside = scratch_.Path(name);
  EXPECT_EQ(ReadWholeFile(aside), Request("twice"));
  EXPECT_EQ(log_sink_.Texts(),
            std::vector<std::string>{"Error: a request of mailbox <soap> was being processed at "
                                     "two crashes of envoyd; it is set aside as <" +
                                     aside + ">."});
  const std::vector<std::string> summaries = Summaries();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_TRUE(
      summaries[1].ends_with("/soap> ERROR: REQUEST SET ASIDE AFTER IT STOPPED THE GATEWAY"))
      << summaries[1];
  EXPECT_EQ(Files(".poll"), 0u);
}

}  // namespace
}  // namespace envoy
