// ImapMailboxSession against scripted IMAP servers, for what a real server will not do on
// demand: a drop in IDLE and refused reconnections, a server without IDLE or UIDPLUS, a spool
// that cannot commit. (Dovecot's IMAP is exercised end to end in tests/session.)
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/testing/CapturingLogSink.h"
#include "net/testing/ScriptedServer.h"
#include "platform/testing/FaultyFileSystem.h"
#include "platform/testing/ScratchDirectory.h"
#include "session/ImapMailboxSession.h"

namespace envoy {
namespace {

using testing::CapturingLogSink;
using testing::FaultyFileSystem;
using testing::ScratchDirectory;
using testing::ScriptedConnection;
using testing::ScriptedServer;
using Clock = std::chrono::steady_clock;

// Stands in for the SMTP side: it keeps just the recipients, so a test learns how many replies
// went out by polling Count. The mutex lets the test read that count while a session is sending.
class CountingSender : public MailSender {
 public:
  bool SendMail(const std::string&, const std::string&, const std::string&,
                const std::string& recipient, const std::string&, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(recipient);
    return true;
  }
  // With delivery as the constant outcome, no reply is queued for a retry, so one request adds
  // exactly one to Count.
  MailOutcome LastOutcome() const override { return MailOutcome::kDelivered; }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

// The number goes into both the sender and the Message-Id, so requests made with different numbers
// never look like copies of one message. The header lines end in CRLF and a blank line comes
// before the body, as a mail message needs.
std::string Request(int n) {
  return "From: <client" + std::to_string(n) +
         "@client.example>\r\nTo: <soap@gateway.example>\r\nSubject: r\r\nMessage-Id: <" +
         std::to_string(n) +
         "@client.example>\r\nMIME-Version: 1.0\r\nContent-Type: text/xml; charset=utf-8\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n<q/>\r\n";
}

// A folder the scripted server serves, shared by its connections.
struct Folder {
  // Guards the fields below, which the test and the server's script both use.
  std::mutex mutex;
  std::map<uint32_t, std::string> messages;
  // Goes up with each Add and is not lowered by an expunge, so a UID is never used twice: the
  // first message gets 1 and the second 2, even when 1 is already gone.
  uint32_t next_uid = 1;
  std::vector<Clock::time_point> accepted;
  void Add(int n) {
    std::lock_guard<std::mutex> lock(mutex);
    messages[next_uid++] = Request(n);
  }
};

// How one connection goes: `capabilities` after login; kDrop closes after the IDLE's go-ahead,
// kRefuse closes before the greeting, kStay idles until DONE or the client leaves.
enum class Plan { kStay, kDrop, kRefuse };

// Builds the script run for each connection. Connection i follows plans[i], and those past the end
// of the list follow kStay, so an empty list means that they all stay. The script answers just
// enough IMAP for the session's cycle of search, fetch, store and expunge, working on the shared
// folder.
ScriptedServer::Script ImapServer(Folder* folder, std::vector<Plan> plans,
                                  std::string capabilities) {
  // Held by pointer because the script captures by value: copies of it must still count
  // connections together.
  auto connection = std::make_shared<size_t>(0);
  return [=](ScriptedConnection& c) {
    Plan plan;
    {
      std::lock_guard<std::mutex> lock(folder->mutex);
      // Noted before the plan is looked at, so refused connections count as attempts in the timing
      // checks too.
      folder->accepted.push_back(Clock::now());
      plan = *connection < plans.size() ? plans[*connection] : Plan::kStay;
      ++*connection;
    }
    if (plan == Plan::kRefuse) {
      c.Close();
      return;
    }
    c.Send("* OK ready\r\n");
    std::vector<uint32_t> flagged;
    for (;;) {
      std::string line = c.ReadUntil("\r\n", 20000);
      // Ends the script when no full line came. The resize below also needs at least the two
      // characters of the CRLF.
      if (line.size() < 2) return;
      line.resize(line.size() - 2);
      const std::string tag = line.substr(0, line.find(' '));
      const std::string command = line.substr(tag.size() + 1);
      // Taken only after a command has been read, so the test can add messages while the script
      // waits for the client. It is held until the command is answered.
      std::lock_guard<std::mutex> lock(folder->mutex);
      if (command.starts_with("LOGIN")) {
        c.Send(tag + " OK [CAPABILITY " + capabilities + "] in\r\n");
      } else if (command.starts_with("SELECT")) {
        // The UIDVALIDITY is the same on every connection, so a UID means the same message after a
        // reconnection.
        c.Send("* OK [UIDVALIDITY 9] ok\r\n" + tag + " OK selected\r\n");
      } else if (command == "UID SEARCH ALL") {
        std::string found = "* SEARCH";
        // The map is ordered by UID, so messages 1 and 2 are listed as "* SEARCH 1 2"; an empty
        // folder gives "* SEARCH" alone.
        for (const auto& [uid, text] : folder->messages) found += " " + std::to_string(uid);
        c.Send(found + "\r\n" + tag + " OK\r\n");
      } else if (command.starts_with("UID FETCH") && command.ends_with("(RFC822.SIZE)")) {
        c.Send(tag + " OK\r\n");  // sizes unknown
      } else if (command.starts_with("UID FETCH")) {
        // "UID FETCH " is 10 characters long, so the number starts at index 10; stoul stops at the
        // first character that is not a digit.
        uint32_t uid = static_cast<uint32_t>(std::stoul(command.substr(10)));
        const std::string& text = folder->messages[uid];
        // The count in braces is the exact byte length of the text: the client takes that many
        // bytes as the message and expects the closing parenthesis right after.
        c.Send("* 1 FETCH (UID " + std::to_string(uid) + " BODY[] {" + std::to_string(text.size()) +
               "}\r\n" + text + ")\r\n" + tag + " OK\r\n");
      } else if (command.starts_with("UID STORE")) {
        // The UIDs named in the command are not read: whatever the folder holds now is flagged,
        // and a later expunge on this connection erases it.
        for (const auto& [uid, text] : folder->messages) flagged.push_back(uid);
        c.Send(tag + " OK\r\n");
      } else if (command.starts_with("UID EXPUNGE") || command == "EXPUNGE") {
        for (uint32_t uid : flagged) folder->messages.erase(uid);
        flagged.clear();
        c.Send(tag + " OK\r\n");
      } else if (command == "IDLE") {
        c.Send("+ idling\r\n");
        if (plan == Plan::kDrop) {
          c.Close();
          return;
        }
        // Released during the IDLE, or Add in the test would block until the client leaves. It is
        // locked again before the return below, because the guard unlocks it when its scope ends.
        folder->mutex.unlock();
        std::string done = c.ReadUntil("\r\n", 20000);
        folder->mutex.lock();
        if (done != "DONE\r\n") return;
        c.Send(tag + " OK idle done\r\n");
      } else if (command == "LOGOUT") {
        c.Send("* BYE\r\n" + tag + " OK\r\n");
        return;
      } else {
        c.Send(tag + " OK\r\n");
      }
    }
  };
}

class ImapMailboxSessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<ImapMailboxSession> MakeSession(int port, bool start_at_once,
                                                  FileSystem* fs = nullptr) {
    ServiceMapEntry entry;
    entry.PopServerHost = "imap://127.0.0.1";
    entry.PopServerPort = std::to_string(port);
    entry.MailboxName = "soap";
    entry.ClearPassword = "soap-secret";
    entry.SoapServiceUrl = "http://127.0.0.1:1/soap";  // refused: an error reply each
    entry.SmtpClientHostName = "gateway.example";
    entry.SmtpClientAddress = "soap@gateway.example";
    entry.LoggingEnabled = false;
    SessionOptions options;
    options.file_system = fs;
    // The session turns this into a 1000 ms limit, which caps the reconnect waits, the IDLE
    // renewal and the time a conversation must hold before the waits start over.
    options.retry.first_backoff = 1;  // PollingInterval 1 s: the longest wait between attempts
    ImapSessionOptions imap;
    imap.first_backoff_ms = 100;
    imap.start_at_once = start_at_once;
    return std::make_unique<ImapMailboxSession>(
        entry, scratch_.path() + "/spool",
        PipelineServices{&sender_, nullptr, scratch_.path() + "/registry.db"}, options, imap);
  }

  // Tries the condition every 2 ms and at least once, whatever the time-out. The condition runs
  // without a lock, so it must do its own locking.
  template <typename Predicate>
  static bool WaitFor(Predicate done, int ms = 10000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Counts whole texts that are equal, not parts of them, so the mailbox and server names must
  // match too.
  size_t Reports(const std::string& text) {
    size_t count = 0;
    for (const std::string& t : log_.Texts()) count += t == text;
    return count;
  }

  CapturingLogSink log_;
  ScratchDirectory scratch_;
  CountingSender sender_;
  Folder folder_;
};

TEST_F(ImapMailboxSessionTest, ADropInIdleIsReportedOnceAndRetriedWithGrowingWaits) {
  folder_.Add(1);
  // Request 1 is answered before the drop, since a cycle is processed before its IDLE begins. The
  // three refusals then make the waits grow until the fifth connection stays.
  ScriptedServer server(
      ImapServer(&folder_, {Plan::kDrop, Plan::kRefuse, Plan::kRefuse, Plan::kRefuse, Plan::kStay},
                 "IMAP4rev1 IDLE UIDPLUS"),
      5);
  auto session = MakeSession(server.port(), true);
  ASSERT_TRUE(WaitFor([&] { return sender_.Count() == 1; }));
  folder_.Add(2);  // arrives while the connection is down
  ASSERT_TRUE(WaitFor([&] { return sender_.Count() == 2; })) << "taken after the reconnection";
  EXPECT_TRUE(session->IsBusy());
  EXPECT_TRUE(session->Poll()) << "a tick while idling";

  std::vector<Clock::time_point> accepted;
  {
    std::lock_guard<std::mutex> lock(folder_.mutex);
    accepted = folder_.accepted;
  }
  // Stops the test here on any other count, because gaps[3] below needs five connections.
  ASSERT_EQ(accepted.size(), 5u);
  std::vector<double> gaps;
  for (size_t i = 1; i < accepted.size(); ++i) {
    gaps.push_back(
        std::chrono::duration<double, std::milli>(accepted[i] - accepted[i - 1]).count());
  }
  // 100 ms after the drop, then 200, 400, 800 (doubling; at most the 1 s PollingInterval).
  EXPECT_GE(gaps[0], 90);
  EXPECT_GE(gaps[1], 190);
  EXPECT_GE(gaps[2], 390);
  EXPECT_GE(gaps[3], 790);
  EXPECT_LT(gaps[3], 1500);
  EXPECT_EQ(Reports("The IMAP connection of mailbox <soap> to server <127.0.0.1> was lost; "
                    "reconnecting."),
            1u)
      << "once, not per attempt";
  // A refused connection completes no cycle and would choose this text, but the loss already
  // reported keeps it silent.
  EXPECT_EQ(Reports("Failed to make IMAP connection for mailbox <soap> on server <127.0.0.1>."),
            0u);
  EXPECT_FALSE([&] {
    for (const std::string& t : log_.Texts()) {
      if (t.starts_with("Busy;")) return true;
    }
    return false;
  }());

  // The stop ends the IDLE at once.
  const auto stop = Clock::now();
  session->RequestStop();
  ASSERT_TRUE(WaitFor([&] { return !session->IsBusy(); }, 2000));
  EXPECT_LT(Clock::now() - stop, std::chrono::milliseconds(500));
  session.reset();
}

// Without IDLE the session logs out after its cycle and plans no wake-up, so request 2 is fetched
// only once the second Poll opens a new connection.
TEST_F(ImapMailboxSessionTest, AServerWithoutIdleIsPolledAtEveryTick) {
  folder_.Add(1);
  ScriptedServer server(ImapServer(&folder_, {}, "IMAP4rev1"), 2);
  auto session = MakeSession(server.port(), false);
  EXPECT_FALSE(session->IsBusy()) << "the first tick starts it";
  ASSERT_TRUE(session->Poll());
  ASSERT_TRUE(WaitFor([&] { return !session->IsBusy(); }));
  EXPECT_EQ(sender_.Count(), 1u);
  folder_.Add(2);
  ASSERT_TRUE(session->Poll());
  ASSERT_TRUE(WaitFor([&] { return !session->IsBusy(); }));
  EXPECT_EQ(sender_.Count(), 2u);
  server.Join();
  const std::string sent = server.Transcript();
  EXPECT_EQ(sent.find("IDLE"), std::string::npos);
  // The line end right after the word matters: UID EXPUNGE is followed by a UID set, so it cannot
  // match here.
  EXPECT_NE(sent.find(" EXPUNGE\r\n"), std::string::npos) << "no UIDPLUS: EXPUNGE";
  EXPECT_EQ(sent.find("UID EXPUNGE"), std::string::npos);
  std::lock_guard<std::mutex> lock(folder_.mutex);
  EXPECT_TRUE(folder_.messages.empty());
}

// Guards the order that prevents loss of mail: a request is deleted on the server only after the
// spool has it durably.
TEST_F(ImapMailboxSessionTest, NothingIsExpungedWhenTheSpoolCannotCommit) {
  folder_.Add(1);
  // Declared before the session, which holds a pointer to it, so that it is destroyed after the
  // session.
  FaultyFileSystem fs;
  fs.FailAt(FaultyFileSystem::Op::kSync, 1, EIO, ".tmp");
  // IDLE is not offered, so the conversation ends with a LOGOUT and the wait for the session to
  // stop being busy can finish.
  ScriptedServer server(ImapServer(&folder_, {}, "IMAP4rev1 UIDPLUS"), 1);
  auto session = MakeSession(server.port(), false, &fs);
  ASSERT_TRUE(session->Poll());
  ASSERT_TRUE(WaitFor([&] { return !session->IsBusy(); }));
  server.Join();
  const std::string sent = server.Transcript();
  // Without the deleted flag an expunge would remove nothing, so the absence of STORE already
  // shows that the message was left alone.
  EXPECT_EQ(sent.find("STORE"), std::string::npos) << sent;
  EXPECT_NE(sent.find("LOGOUT"), std::string::npos);
  // A request that was not committed must not be answered either: it is still on the server and
  // would be answered again after a later retrieval.
  EXPECT_EQ(sender_.Count(), 0u);
  {
    std::lock_guard<std::mutex> lock(folder_.mutex);
    EXPECT_EQ(folder_.messages.size(), 1u) << "the server keeps it";
  }
  bool reported = false;
  for (const std::string& t : log_.Texts()) {
    reported |= t.starts_with("Error: the spool of mailbox <soap> could not be synced");
  }
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace envoy
