// A MailboxSession of an IMAP entry (ImapRetrieval) against scripted IMAP servers, for what a real server will not do on
// demand: a drop in IDLE and refused reconnections, a server without IDLE or UIDPLUS, a spool
// that cannot commit. (Dovecot's IMAP is exercised end to end in tests/session.)
#include <gtest/gtest.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/testing/CapturingLogSink.h"
#include "net/testing/ScriptedServer.h"
#include "platform/testing/FaultyFileSystem.h"
#include "platform/testing/ScratchDirectory.h"
#include "session/MailboxSession.h"
#include "tests/session/TaskHost.h"

namespace envoy {
namespace {

using testing::CapturingLogSink;
using testing::FaultyFileSystem;
using testing::ScratchDirectory;
using testing::ScriptedConnection;
using testing::ScriptedServer;
using testing::TaskHost;
using Clock = std::chrono::steady_clock;

class CountingSender : public MailSender {
 public:
  bool SendMail(const std::string&, const std::string&, const std::string&,
                const std::string& recipient, const std::string&, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(recipient);
    return true;
  }
  MailOutcome LastOutcome() const override { return MailOutcome::kDelivered; }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

std::string Request(int n) {
  return "From: <client" + std::to_string(n) +
         "@client.example>\r\nTo: <soap@gateway.example>\r\nSubject: r\r\nMessage-Id: <" +
         std::to_string(n) +
         "@client.example>\r\nMIME-Version: 1.0\r\nContent-Type: text/xml; charset=utf-8\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n<q/>\r\n";
}

// A folder the scripted server serves, shared by its connections.
struct Folder {
  std::mutex mutex;
  std::map<uint32_t, std::string> messages;
  uint32_t refuse_store_from = 0;  // the STORE of a set that begins here is refused, once
  uint32_t next_uid = 1;
  std::vector<Clock::time_point> accepted;
  void Add(int n) {
    std::lock_guard<std::mutex> lock(mutex);
    messages[next_uid++] = Request(n);
  }
};

// The UIDs of the folder in the UID set at the start of `text` ("3:7,9 ...").
std::vector<uint32_t> UidsOf(const std::string& text, const Folder& folder) {
  std::vector<uint32_t> uids;
  std::string set = text.substr(0, text.find(' '));
  for (size_t at = 0; at < set.size();) {
    size_t comma = set.find(',', at);
    if (comma == std::string::npos) comma = set.size();
    const std::string range = set.substr(at, comma - at);
    const size_t colon = range.find(':');
    const uint32_t first = static_cast<uint32_t>(std::stoul(range.substr(0, colon)));
    const uint32_t last = colon == std::string::npos
                              ? first
                              : static_cast<uint32_t>(std::stoul(range.substr(colon + 1)));
    for (auto it = folder.messages.lower_bound(first);
         it != folder.messages.end() && it->first <= last; ++it) {
      uids.push_back(it->first);
    }
    at = comma + 1;
  }
  return uids;
}

// How one connection goes: `capabilities` after login; kDrop closes after the IDLE's go-ahead,
// kRefuse closes before the greeting, kBye says BYE and closes right after the login,
// kDropSecondIdle closes after the go-ahead of the second IDLE (the first one's renewal), kStay
// idles until DONE or the client leaves.
// kAnnounce idles like kStay and says "* n EXISTS" in the IDLE when the folder has grown.
enum class Plan { kStay, kDrop, kRefuse, kBye, kDropSecondIdle, kAnnounce };

ScriptedServer::Script ImapServer(Folder* folder, std::vector<Plan> plans,
                                  std::string capabilities) {
  auto connection = std::make_shared<size_t>(0);
  return [=](ScriptedConnection& c) {
    Plan plan;
    {
      std::lock_guard<std::mutex> lock(folder->mutex);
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
    int idles = 0;
    for (;;) {
      std::string line = c.ReadUntil("\r\n", 20000);
      if (line.size() < 2) return;
      line.resize(line.size() - 2);
      const std::string tag = line.substr(0, line.find(' '));
      const std::string command = line.substr(tag.size() + 1);
      std::lock_guard<std::mutex> lock(folder->mutex);
      if (command.starts_with("LOGIN")) {
        c.Send(tag + " OK [CAPABILITY " + capabilities + "] in\r\n");
        if (plan == Plan::kBye) {
          c.Send("* BYE going away\r\n");
          c.Close();
          return;
        }
      } else if (command.starts_with("SELECT")) {
        c.Send("* OK [UIDVALIDITY 9] ok\r\n" + tag + " OK selected\r\n");
      } else if (command == "UID SEARCH ALL") {
        std::string found = "* SEARCH";
        for (const auto& [uid, text] : folder->messages) found += " " + std::to_string(uid);
        c.Send(found + "\r\n" + tag + " OK\r\n");
      } else if (command.starts_with("UID FETCH") && command.ends_with("(RFC822.SIZE)")) {
        c.Send(tag + " OK\r\n");  // sizes unknown
      } else if (command.starts_with("UID FETCH")) {
        std::string answer;
        for (uint32_t uid : UidsOf(command.substr(10), *folder)) {
          const std::string& text = folder->messages[uid];
          answer += "* 1 FETCH (UID " + std::to_string(uid) + " BODY[] {" +
                    std::to_string(text.size()) + "}\r\n" + text + ")\r\n";
        }
        c.Send(answer + tag + " OK\r\n");
      } else if (command.starts_with("UID STORE")) {
        std::vector<uint32_t> set = UidsOf(command.substr(10), *folder);
        if (!set.empty() && set.front() == folder->refuse_store_from) {
          folder->refuse_store_from = 0;
          c.Send(tag + " NO not now\r\n");
          continue;
        }
        flagged.insert(flagged.end(), set.begin(), set.end());
        c.Send(tag + " OK\r\n");
      } else if (command.starts_with("UID EXPUNGE") || command == "EXPUNGE") {
        for (uint32_t uid : flagged) folder->messages.erase(uid);
        flagged.clear();
        c.Send(tag + " OK\r\n");
      } else if (command == "IDLE") {
        c.Send("+ idling\r\n");
        if (plan == Plan::kDrop || (plan == Plan::kDropSecondIdle && ++idles == 2)) {
          c.Close();
          return;
        }
        std::string done;
        uint32_t known = folder->next_uid;
        folder->mutex.unlock();
        if (plan == Plan::kAnnounce) {
          for (int waited = 0; done.find("\r\n") == std::string::npos && waited < 20000;
               waited += 10) {
            done += c.ReadUntil("\r\n", 10);
            std::lock_guard<std::mutex> peek(folder->mutex);
            if (folder->next_uid > known) {  // more than any count the client knows
              known = folder->next_uid;
              c.Send("* " + std::to_string(known) + " EXISTS\r\n");
            }
          }
        } else {
          done = c.ReadUntil("\r\n", 20000);
        }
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

class ImapSessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<MailboxSession> MakeSession(int port, FileSystem* fs = nullptr,
                                                  uint32_t report_window_ms = 60000) {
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
    options.retry.first_backoff = 1;  // PollingInterval 1 s: the longest wait between attempts
    ImapSessionOptions imap;
    imap.first_backoff_ms = 100;
    imap.report_window_ms = report_window_ms;
    return std::make_unique<MailboxSession>(
        entry, scratch_.path() + "/spool",
        PipelineServices{&sender_, nullptr, scratch_.path() + "/registry.db"}, options, imap);
  }

  template <typename Predicate>
  static bool WaitFor(Predicate done, int ms = 30000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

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

TEST_F(ImapSessionTest, ADropInIdleIsReportedOnceAndRetriedWithGrowingWaits) {
  folder_.Add(1);
  ScriptedServer server(
      ImapServer(&folder_, {Plan::kDrop, Plan::kRefuse, Plan::kRefuse, Plan::kRefuse, Plan::kStay},
                 "IMAP4rev1 IDLE UIDPLUS"),
      5);
  auto session = MakeSession(server.port());
  TaskHost host;
  host.Start(session.get());
  ASSERT_TRUE(WaitFor([&] { return sender_.Count() == 1; }));
  folder_.Add(2);  // arrives while the connection is down
  ASSERT_TRUE(WaitFor([&] { return sender_.Count() == 2; })) << "taken after the reconnection";
  ASSERT_TRUE(WaitFor([&] { return host.Watches() == 2; })) << "in IDLE again";
  EXPECT_FALSE(session->IsBusy()) << "idling holds no worker: the host watches its connection";

  std::vector<Clock::time_point> accepted;
  {
    std::lock_guard<std::mutex> lock(folder_.mutex);
    accepted = folder_.accepted;
  }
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
  EXPECT_EQ(Reports("The IMAP connection of mailbox <soap> to server <127.0.0.1> was lost; "
                    "reconnecting."),
            1u)
      << "once, not per attempt";
  EXPECT_EQ(Reports("Failed to make IMAP connection for mailbox <soap> on server <127.0.0.1>."),
            0u);
  EXPECT_FALSE([&] {
    for (const std::string& t : log_.Texts()) {
      if (t.starts_with("Busy;")) return true;
    }
    return false;
  }());

  // The stop ends the IDLE, which nothing else would end for 29 minutes.
  session->RequestStop();
  host.Stop();
  EXPECT_FALSE(session->IsBusy());
  session.reset();
}

size_t Connections(Folder* folder) {
  std::lock_guard<std::mutex> lock(folder->mutex);
  return folder->accepted.size();
}

// A server that lets every login through and then ends the conversation at once: the waits
// still double (100 ms, 200, 400, 800, then the 1 s PollingInterval), so that 3.2 s see six
// connections, not thirty; and each report is made once.
TEST_F(ImapSessionTest, ReconnectsBackOffEvenWhenEachLoginWorks) {
  const std::string lost =
      "The IMAP connection of mailbox <soap> to server <127.0.0.1> was lost; reconnecting.";
  const std::string failed =
      "Failed to make IMAP connection for mailbox <soap> on server <127.0.0.1>.";
  const std::string bye = "Error: server <127.0.0.1> ended the session of mailbox <soap>.";
  struct Case {
    const char* why;
    Plan plan;
    std::vector<std::string> reports;
  };
  const std::vector<Case> cases = {
      {.why = "a drop in IDLE", .plan = Plan::kDrop, .reports = {lost}},
      {.why = "a BYE right after the login", .plan = Plan::kBye, .reports = {bye, failed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CapturingLogSink log;  // this case's reports
    Folder folder;
    ScriptedServer server(ImapServer(&folder, std::vector<Plan>(40, c.plan), "IMAP4rev1 IDLE"), 40);
    auto session = MakeSession(server.port());
    TaskHost host;
    host.Start(session.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    const std::vector<std::string> reports = log.Texts();  // the stop tells what was counted
    session->RequestStop();
    host.Stop();
    session.reset();
    const size_t connections = Connections(&folder);
    EXPECT_GE(connections, 5u);
    EXPECT_LE(connections, 7u);
    EXPECT_EQ(reports, c.reports);
  }
}

// With a report window of 1 s, the BYE of each attempt is reported at most once a second, and
// every one is told: as a report or in the count that follows one.
// A conversation that held for PollingInterval (1 s here: the IDLE was renewed once) tells that
// the server is well again: the next loss is reported, and the wait after it is the first one.
TEST_F(ImapSessionTest, AConversationThatHeldStartsTheWaitsAgain) {
  const std::string lost =
      "The IMAP connection of mailbox <soap> to server <127.0.0.1> was lost; reconnecting.";
  ScriptedServer server(
      ImapServer(&folder_, {Plan::kDrop, Plan::kRefuse, Plan::kDropSecondIdle, Plan::kStay},
                 "IMAP4rev1 IDLE UIDPLUS"),
      4);
  auto session = MakeSession(server.port(), nullptr, 1);  // no report held back
  TaskHost host;
  host.Start(session.get());
  ASSERT_TRUE(WaitFor([&] { return Connections(&folder_) == 4; }));
  const std::vector<std::string> reports = log_.Texts();
  session->RequestStop();
  host.Stop();
  session.reset();
  EXPECT_EQ(reports, (std::vector<std::string>{lost, lost}));
  std::lock_guard<std::mutex> lock(folder_.mutex);
  // The third conversation held about 1 s; the fourth came 100 ms after it, not 400.
  const double held =
      std::chrono::duration<double, std::milli>(folder_.accepted[3] - folder_.accepted[2]).count();
  EXPECT_GE(held, 1000);
}

TEST_F(ImapSessionTest, RepeatedReportsAreCountedWithinTheWindow) {
  const std::string bye = "Error: server <127.0.0.1> ended the session of mailbox <soap>.";
  ScriptedServer server(ImapServer(&folder_, std::vector<Plan>(40, Plan::kBye), "IMAP4rev1"), 40);
  auto session = MakeSession(server.port(), nullptr, 1000);
  TaskHost host;
  host.Start(session.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  session->RequestStop();
  host.Stop();
  session.reset();
  const std::vector<std::string> texts = log_.Texts();
  size_t made = 0;
  size_t counted = 0;
  size_t notes = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    unsigned more = 0;
    unsigned seconds = 0;
    if (texts[i] == bye) ++made;
    if (sscanf(texts[i].c_str(),
               "The report before this one, for mailbox <soap>, came %u more times in the last "
               "%u seconds.",
               &more, &seconds) == 2) {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(texts[i - 1], bye) << "the count follows its text";
      EXPECT_GE(more, 1u);
      EXPECT_LE(seconds, 2u);
      counted += more;
      ++notes;
    }
  }
  const size_t connections = Connections(&folder_);
  // A count whose window has passed is written after the text once more, as its label: each
  // note may follow such a label rather than a new occurrence. So the occurrences lie between
  // made + counted - notes and made + counted.
  EXPECT_GE(notes, 1u);
  EXPECT_LE(made - notes, 4u) << "at most once a second";
  EXPECT_LE(made + counted - notes, connections);
  EXPECT_GE(made + counted + 1, connections) << "none lost (the last may have met the stop)";
}

TEST_F(ImapSessionTest, AServerWithoutIdleIsPolledAtEveryTick) {
  folder_.Add(1);
  ScriptedServer server(ImapServer(&folder_, {}, "IMAP4rev1"), 2);
  auto session = MakeSession(server.port());
  EXPECT_FALSE(session->IsBusy()) << "the first tick starts it";
  TaskHost host;
  host.Start(session.get());  // the first tick
  ASSERT_TRUE(host.WaitForSteps(1));
  EXPECT_EQ(sender_.Count(), 1u);
  folder_.Add(2);
  host.WakeAt(session.get(), Clock::time_point::min());  // the next tick
  ASSERT_TRUE(host.WaitForSteps(2));
  EXPECT_EQ(sender_.Count(), 2u);
  server.Join();
  const std::string sent = server.Transcript();
  EXPECT_EQ(sent.find("IDLE"), std::string::npos);
  EXPECT_NE(sent.find(" EXPUNGE\r\n"), std::string::npos) << "no UIDPLUS: EXPUNGE";
  EXPECT_EQ(sent.find("UID EXPUNGE"), std::string::npos);
  std::lock_guard<std::mutex> lock(folder_.mutex);
  EXPECT_TRUE(folder_.messages.empty());
}

// More than one batch waits: the second cycle takes the rest without searching again, and its
// keys still go into the ledger, so that when the server refuses to delete them they are deleted
// unanswered by the next conversation, not answered twice.
TEST_F(ImapSessionTest, ABatchTakenWithoutASearchIsAnsweredOnce) {
  const int total = static_cast<int>(kImapMaxBatch) + 3;
  for (int n = 1; n <= total; ++n) folder_.Add(n);
  folder_.refuse_store_from = static_cast<uint32_t>(kImapMaxBatch) + 1;
  ScriptedServer server(ImapServer(&folder_, {}, "IMAP4rev1 UIDPLUS"), 2);
  auto session = MakeSession(server.port());
  TaskHost host;
  host.Start(session.get());
  ASSERT_TRUE(host.WaitForSteps(1, std::chrono::seconds(60)));
  EXPECT_EQ(sender_.Count(), static_cast<size_t>(total));
  host.WakeAt(session.get(), Clock::time_point::min());
  ASSERT_TRUE(host.WaitForSteps(2, std::chrono::seconds(60)));
  server.Join();
  EXPECT_EQ(sender_.Count(), static_cast<size_t>(total)) << "none answered twice";
  const std::string sent = server.Transcript();
  size_t searches = 0;
  for (size_t at = 0; (at = sent.find("UID SEARCH ALL", at)) != std::string::npos; ++at) {
    ++searches;
  }
  EXPECT_EQ(searches, 2u) << "one for each conversation";
  std::lock_guard<std::mutex> lock(folder_.mutex);
  EXPECT_TRUE(folder_.messages.empty());
}

TEST_F(ImapSessionTest, NothingIsExpungedWhenTheSpoolCannotCommit) {
  folder_.Add(1);
  FaultyFileSystem fs;
  fs.FailAt(FaultyFileSystem::Op::kSync, 1, EIO, ".tmp");
  ScriptedServer server(ImapServer(&folder_, {}, "IMAP4rev1 UIDPLUS"), 1);
  auto session = MakeSession(server.port(), &fs);
  TaskHost host;
  host.Start(session.get());
  ASSERT_TRUE(host.WaitForSteps(1));
  server.Join();
  const std::string sent = server.Transcript();
  EXPECT_EQ(sent.find("STORE"), std::string::npos) << sent;
  EXPECT_NE(sent.find("LOGOUT"), std::string::npos);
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

namespace envoy {
namespace {

// Run by a host, the session holds no thread of its own: it idles on the host's watch of its
// descriptor, not busy, answers mail the server announces through it, applies an
// administrator's order while it idles, and renews its IDLE on the same connection when the host
// wakes it for that.
TEST_F(ImapSessionTest, RunByAHostItIdlesOnTheHostsWatchAndAnswersPushedMail) {
  folder_.Add(1);
  ScriptedServer server(ImapServer(&folder_, {Plan::kAnnounce, Plan::kDrop, Plan::kAnnounce},
                                   "IMAP4rev1 IDLE UIDPLUS"),
                        3);
  auto session = MakeSession(server.port());
  TaskHost host;
  host.Start(session.get());
  ASSERT_TRUE(WaitFor([&] { return sender_.Count() == 1 && host.Watches() == 1; }));
  EXPECT_GE(host.LastFd(), 0);
  EXPECT_FALSE(session->IsBusy()) << "idling holds no thread";

  // The host runs the session only when its descriptor is readable or at the renewal, 29
  // minutes away: the answer came through the IDLE.
  folder_.Add(2);
  ASSERT_TRUE(WaitFor([&] { return sender_.Count() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return host.Watches() == 2; })) << "back in IDLE";

  // An administrator's order while the connection idles: the poll asked for goes through the
  // host, and the order is applied on the same connection, which idles again.
  std::shared_ptr<ControlTicket> ticket = session->Control()->Submit({ControlAction::kFlush, ""});
  host.WakeAt(session.get(), Clock::time_point::min());
  ControlResult result;
  ASSERT_TRUE(ticket->Wait(2000, &result));
  EXPECT_EQ(result.code, 0) << result.text;
  ASSERT_TRUE(WaitFor([&] { return host.Watches() == 3; })) << "back in IDLE";
  EXPECT_EQ(host.Wakes(), 2);

  // The renewal (every PollingInterval, 1 s here) keeps the connection.
  ASSERT_TRUE(WaitFor([&] { return host.Watches() >= 5; }));
  EXPECT_EQ(Connections(&folder_), 1u);
  EXPECT_EQ(host.Wakes(), 2);
  host.Stop();
  session->RequestStop();
  session.reset();
}

TEST_F(ImapSessionTest, RunByAHostADropIsWaitedOutByWakeAt) {
  folder_.Add(1);
  ScriptedServer server(
      ImapServer(&folder_, {Plan::kDrop, Plan::kAnnounce}, "IMAP4rev1 IDLE UIDPLUS"), 2);
  auto session = MakeSession(server.port());
  TaskHost host;
  host.Start(session.get());

  // IDLE on the first connection, its drop, the wait, IDLE on the second.
  ASSERT_TRUE(WaitFor([&] { return host.Watches() == 2 && Connections(&folder_) == 2; }));
  EXPECT_EQ(host.Wakes(), 2) << "the start, then the wait after the drop";
  std::vector<Clock::time_point> accepted;
  {
    std::lock_guard<std::mutex> lock(folder_.mutex);
    accepted = folder_.accepted;
  }
  const double waited =
      std::chrono::duration<double, std::milli>(accepted[1] - accepted[0]).count();
  EXPECT_GE(waited, 90);
  EXPECT_EQ(Reports("The IMAP connection of mailbox <soap> to server <127.0.0.1> was lost; "
                    "reconnecting."),
            1u);
  host.Stop();
  session->RequestStop();
  session.reset();
}

}  // namespace
}  // namespace envoy
