#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mime/Clock.h"
#include "platform/Metrics.h"
#include "platform/testing/FaultyFileSystem.h"
#include "platform/testing/ScratchDirectory.h"
#include "session/MailSpool.h"
#include "session/OutboundQueue.h"
#include "session/SessionControl.h"
#include "session/TransactionLog.h"

namespace envoy {
namespace {

using testing::FaultyFileSystem;
using testing::ScratchDirectory;

// The one present of these tests: the fixture's clock, the time handed to Apply and the due times
// of the replies all derive from it, so whether a reply is due never depends on when the tests
// run.
constexpr int64_t kNow = 1767000000;

// A file that cannot be opened reads as an empty string, so a missing log and an empty one look
// the same to the caller.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Searches on from one character after each hit, so overlapping occurrences would count too. The
// text must not be empty.
size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// The due time decides the whole history: 0 gives a reply not tried yet (no first attempt, 0
// attempts, outcome '-'), any other value one that was tried once, 60 seconds before kNow, and
// found no connection ('c'). The message depends on the recipient alone, so two replies to the
// same address have the same size whatever their due times.
QueuedReply Reply(const std::string& to, int64_t next_attempt) {
  QueuedReply reply;
  reply.recipient = to;
  reply.sender = "soap@gateway.example";
  reply.summary = "FROM: <" + to + ">";
  reply.request = "<q/>";
  reply.response = "<a/>";
  reply.message = "Subject: re\r\n\r\nanswer for " + to + "\r\n";
  reply.first_attempt = next_attempt ? kNow - 60 : 0;
  reply.next_attempt = next_attempt;
  reply.attempts = next_attempt ? 1 : 0;
  reply.outcome = next_attempt ? 'c' : '-';
  return reply;
}

// The From header is folded over two lines on purpose: a listing has to join them, while a retry
// has to give them back as the two lines they were. The empty string ends the header lines.
const MessageLines kHeldMail = {"From: Held Sender", " <held@client.example>",
                                "Message-ID: <held-1@client.example>", "", "<request/>"};

// A spool with three queued replies (the second due an hour from now) and one request set aside
// as it is after two crashes.
class ControlSpool {
 public:
  // The log lies beside the spool directory, not in it, so it never shows up among the spool's
  // files. Its path runs through that directory, which therefore has to exist before the log is
  // opened; TakeUp creates it.
  explicit ControlSpool(const std::string& directory, FileSystem* fs = PosixFileSystem())
      : directory_(directory),
        fs_(fs),
        clock_(kNow, 0),
        spool_(directory, fs),
        queue_(directory, fs),
        log_(directory + "/../transactions.log", true, true, &clock_, fs) {}

  void Fill() {
    std::string error;
    ASSERT_TRUE(TakeUp());
    for (const QueuedReply& model : {Reply("a@x.example", 0), Reply("b@x.example", kNow + 3600),
                                     Reply("c@x.example", kNow + 60)}) {
      // Push takes a pointer to a reply it may change, and the models in the list are const, hence
      // the copy.
      QueuedReply reply = model;
      ASSERT_TRUE(queue_.Push(&reply, &error)) << error;
    }
    ASSERT_TRUE(spool_.BeginMail("uid-1", &error)) << error;
    for (const std::string& line : kHeldMail) ASSERT_TRUE(spool_.AppendLine(line, &error));
    SpooledMail mail;
    ASSERT_TRUE(spool_.EndMail(&mail, &error)) << error;
    ASSERT_TRUE(spool_.Commit(&error)) << error;
    std::string aside;
    ASSERT_TRUE(spool_.SetAside(&mail, &aside, &error)) << error;
    // Keeps the two numbers of 20 digits and the dash between them, 20 + 1 + 20 = 41 characters,
    // and cuts off the suffix.
    held_ = std::filesystem::path(aside).filename().string().substr(0, 41);
  }

  // What a session does at a start before it processes: the spool and the queue taken up.
  bool TakeUp() {
    // The keys, discarded mails and damage are wanted by Recover but not looked at here; the
    // requests found go to pending_, which Apply later works on.
    std::vector<std::string> keys;
    std::vector<std::string> discarded;
    std::vector<SpoolDamage> damage;
    std::string error;
    return fs_->MakeDirectories(directory_, 0700, &error) &&
           spool_.Recover(&pending_, &keys, &discarded, &damage, &error) && queue_.Recover(&error);
  }

  // Submits and applies on one thread, so the ticket must be finished by the time it is asked: a
  // wait of 0 ms is enough, and an order left unanswered fails the test, even when the file system
  // has crashed under it.
  ControlResult Order(ControlAction action, const std::string& item) {
    auto ticket = control_.Submit({action, item});
    Apply();
    ControlResult result;
    EXPECT_TRUE(ticket->Wait(0, &result)) << "applied at once";
    return result;
  }

  // As a run does: the orders, then the sending of what is due (here: nothing is sent, every
  // due reply stays queued, for `why`).
  void Apply(const std::string& why = "no connection: refused") {
    log_.Open();
    control_.Apply({&spool_, &queue_, &pending_, &log_, kNow});
    control_.FinishFlushes(queue_, why);
    log_.Close();
  }

  // Turns the padded file name into the item's form without leading zeros: a name of 3 and 0, each
  // padded to 20 digits, becomes "f3-0". Needs Fill to have run, since std::stoull throws on an
  // empty string.
  std::string HeldItem() const {
    return "f" + std::to_string(std::stoull(held_.substr(0, 20))) + "-" +
           std::to_string(std::stoull(held_.substr(21)));
  }
  std::string Log() const { return ReadAll(directory_ + "/../transactions.log"); }
  // Reads through the plain file system, not fs_, so it sees the disk as it is whatever faults fs_
  // injects.
  SpoolListing List() const {
    SpoolListing listing;
    std::string error;
    EXPECT_TRUE(ListSpool(directory_, PosixFileSystem(), &listing, &error)) << error;
    return listing;
  }

  std::string directory_;
  FileSystem* fs_;
  // Declared ahead of log_, whose constructor is given its address: members are built in the order
  // they are declared.
  FixedClock clock_;
  MailSpool spool_;
  OutboundQueue queue_;
  TransactionLog log_;
  SessionControl control_;
  std::vector<SpooledMail> pending_;
  std::string held_;  // PPPP-OOOO of the set-aside request
};

TEST(SessionControlTest, ListSpoolReadsWhatTheSessionWrote) {
  ScratchDirectory scratch;
  const std::string directory = scratch.Path("box");
  ControlSpool spool(directory);
  spool.Fill();
  std::string error;
  // One request spooled, one in hand, and a reply file that does not read back.
  ASSERT_TRUE(spool.spool_.BeginMail("", &error));
  // This mail and the next are committed together; only the second is then marked in hand, which
  // gives one request in each state.
  ASSERT_TRUE(spool.spool_.AppendLine("Subject: waits", &error));
  SpooledMail waiting;
  ASSERT_TRUE(spool.spool_.EndMail(&waiting, &error));
  ASSERT_TRUE(spool.spool_.BeginMail("k2", &error));
  SpooledMail in_hand;
  ASSERT_TRUE(spool.spool_.EndMail(&in_hand, &error));
  ASSERT_TRUE(spool.spool_.Commit(&error)) << error;
  ASSERT_TRUE(spool.spool_.Mark(&in_hand, MailSpool::kInHand, &error));
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // listing. Its content is no reply, so the number 9 expected below can come only from its name.
  std::ofstream(directory + "/00000000000000000009.reply") << "envoy-reply 1 garbage\n";

  const SpoolListing listing = spool.List();
  EXPECT_EQ(listing.spooled, 1u);
  EXPECT_EQ(listing.in_hand, 1u);
  ASSERT_EQ(listing.replies.size(), 4u);
  EXPECT_EQ(listing.replies[0].recipient, "a@x.example");
  EXPECT_EQ(listing.replies[0].outcome, '-');
  EXPECT_EQ(listing.replies[1].next_attempt, kNow + 3600);
  EXPECT_EQ(listing.replies[1].attempts, 1u);
  EXPECT_EQ(listing.replies[1].outcome, 'c');
  EXPECT_EQ(listing.replies[1].size, Reply("b@x.example", 0).message.size());
  EXPECT_FALSE(listing.replies[2].damaged);
  EXPECT_TRUE(listing.replies[3].damaged);
  EXPECT_EQ(listing.replies[3].number, 9u);
  ASSERT_EQ(listing.set_aside.size(), 1u);
  EXPECT_EQ(listing.set_aside[0].sender, "Held Sender <held@client.example>") << "unfolded";
  EXPECT_EQ(listing.set_aside[0].message_id, "<held-1@client.example>");
  EXPECT_GT(listing.set_aside[0].set_aside_at, 0);

  SpoolListing none;
  EXPECT_TRUE(ListSpool(scratch.Path("missing"), PosixFileSystem(), &none, &error));
  EXPECT_TRUE(none.replies.empty() && none.set_aside.empty() && none.spooled == 0);
}

// The listing reads through the file system it is given: a fault of the disk reaches the
// caller (the mailbox's status shows it), instead of a count that is silently short. The other
// files are still listed.
TEST(SessionControlTest, AFileSystemFaultReachesTheListing) {
  ScratchDirectory scratch;
  const std::string directory = scratch.Path("box");
  {
    ControlSpool spool(directory);
    spool.Fill();
    std::string error;
    ASSERT_TRUE(spool.spool_.BeginMail("", &error));
    ASSERT_TRUE(spool.spool_.AppendLine("Subject: waits", &error));
    SpooledMail waiting;
    ASSERT_TRUE(spool.spool_.EndMail(&waiting, &error));
    ASSERT_TRUE(spool.spool_.Commit(&error)) << error;
  }
  const struct {
    const char* why;
    FaultyFileSystem::Op op;
    const char* path_part;
    size_t replies;  // listed all the same
    size_t set_aside;
    uint64_t spooled;
  } cases[] = {
      {.why = "the directory cannot be listed", .op = FaultyFileSystem::Op::kList,
       .path_part = "box", .replies = 0, .set_aside = 0, .spooled = 0},
      {.why = "a journal cannot be opened", .op = FaultyFileSystem::Op::kOpen,
       .path_part = ".poll", .replies = 3, .set_aside = 1, .spooled = 0},
      {.why = "a reply cannot be read", .op = FaultyFileSystem::Op::kRead,
       .path_part = "00000000000000000002.reply", .replies = 2, .set_aside = 1, .spooled = 1},
      {.why = "a set-aside request cannot be read", .op = FaultyFileSystem::Op::kRead,
       .path_part = ".failed", .replies = 3, .set_aside = 0, .spooled = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FaultyFileSystem faulty;
    faulty.FailAt(c.op, 1, EIO, c.path_part);
    SpoolListing listing;
    std::string error;
    EXPECT_FALSE(ListSpool(directory, &faulty, &listing, &error));
    EXPECT_NE(error.find(c.path_part), std::string::npos) << error;
    EXPECT_EQ(listing.replies.size(), c.replies);
    EXPECT_EQ(listing.set_aside.size(), c.set_aside);
    EXPECT_EQ(listing.spooled, c.spooled);
  }
  // Unhindered, the same file system lists everything.
  FaultyFileSystem faulty;
  SpoolListing listing;
  std::string error;
  EXPECT_TRUE(ListSpool(directory, &faulty, &listing, &error)) << error;
  EXPECT_EQ(listing.replies.size(), 3u);
  EXPECT_EQ(listing.spooled, 1u);
  EXPECT_GT(faulty.Count(FaultyFileSystem::Op::kRead), 0) << "read through the fake";
}

// Drop and retry say what became of the item, and what happens next.
TEST(SessionControlTest, DropAndRetrySayWhatBecameOfTheItem) {
  ScratchDirectory scratch;
  ControlSpool spool(scratch.Path("box"));
  spool.Fill();
  EXPECT_EQ(spool.Order(ControlAction::kDrop, "r2").text,
            "queued reply dropped: r2 to b@x.example is never sent; recorded in the transaction "
            "log");
  const ControlResult retried = spool.Order(ControlAction::kRetry, spool.HeldItem());
  EXPECT_EQ(retried.code, 0);
  EXPECT_EQ(retried.text, "set-aside request released: " + spool.HeldItem() +
                              " (from Held Sender <held@client.example>) is spooled again and "
                              "processed now; its sender gets the service's answer (or its "
                              "reply is queued, as envoyctl queue then shows)");
  ASSERT_EQ(spool.pending_.size(), 1u) << "first in line for this run";
  EXPECT_EQ(spool.pending_[0].key, "envoyctl-retry " + spool.held_);

  // Never into the journal of a conversation under way: that one goes with the server's QUIT.
  ControlSpool busy(scratch.Path("busy"));
  busy.Fill();
  std::string error;
  ASSERT_TRUE(busy.spool_.BeginMail("uid-9", &error)) << error;
  const ControlResult refused = busy.Order(ControlAction::kRetry, busy.HeldItem());
  EXPECT_EQ(refused.code, 4);
  EXPECT_NE(refused.text.find("a conversation's journal is open"), std::string::npos)
      << refused.text;
  EXPECT_EQ(busy.List().set_aside.size(), 1u) << "still set aside";
  busy.spool_.Abandon();

  ControlSpool other(scratch.Path("other"));
  other.Fill();
  EXPECT_EQ(other.Order(ControlAction::kDrop, other.HeldItem()).text,
            "set-aside request dropped: " + other.HeldItem() +
                " (from Held Sender <held@client.example>) is never processed; recorded in the "
                "transaction log");
}

TEST(SessionControlTest, ItemIds) {
  // Cases without .valid keep the default false and must be refused. A lone 0 is a number, as in
  // "box:r0", but the last case does not fit in 64 bits and has to fail rather than wrap to some
  // other reply. The "%3A" in a spool name comes back as written, not decoded.
  const struct {
    const char* id;
    bool valid = false;
    const char* spool = "";
    const char* item = "";
  } cases[] = {
      {.id = "box:r12", .valid = true, .spool = "box", .item = "r12"},
      {.id = "a%3Ab:f3-0", .valid = true, .spool = "a%3Ab", .item = "f3-0"},
      {.id = "box:r0", .valid = true, .spool = "box", .item = "r0"},
      {.id = "box:r012"},  // no leading zeros: one way to write each id
      {.id = "box:r"},
      {.id = "box:x1"},
      {.id = "box:f3"},
      {.id = "box:f3-"},
      {.id = ":r1"},
      {.id = "box"},
      {.id = "box:r99999999999999999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::string spool;
    std::string item;
    EXPECT_EQ(SplitItemId(c.id, &spool, &item), c.valid);
    if (c.valid) {
      EXPECT_EQ(spool, c.spool);
      EXPECT_EQ(item, c.item);
    }
  }
  EXPECT_EQ(ReplyId("box", 12), "box:r12");
  EXPECT_EQ(SetAsideId("box", 3, 0), "box:f3-0");
}

TEST(SessionControlTest, FlushMakesEveryReplyDueNowOnTheDisk) {
  ScratchDirectory scratch;
  ControlSpool spool(scratch.Path("box"));
  spool.Fill();
  const ControlResult result = spool.Order(ControlAction::kFlush, "");
  EXPECT_EQ(result.code, 4) << "none could be sent: " << result.text;
  EXPECT_EQ(result.text,
            "3 replies due now; tried at once: 0 left the queue (delivered, or refused for good: "
            "see the transaction log), 3 still queued (no connection: refused)");
  for (const ListedReply& reply : spool.List().replies) {
    EXPECT_LE(reply.next_attempt, kNow) << reply.recipient;
    EXPECT_EQ(reply.attempts, reply.recipient == "a@x.example" ? 0u : 1u) << "only the time moves";
  }
}

TEST(SessionControlTest, UnknownItemsAreNotFoundAndChangeNothing) {
  ScratchDirectory scratch;
  ControlSpool spool(scratch.Path("box"));
  spool.Fill();
  // The replies are numbered 1 to 3, so r7 does not exist. r1 does, but a queued reply cannot be
  // retried, so for that action it counts as not found too. "zz" is no item at all.
  for (const auto& [action, item] :
       std::vector<std::pair<ControlAction, std::string>>{{ControlAction::kDrop, "r7"},
                                                          {ControlAction::kDrop, "f1-999"},
                                                          {ControlAction::kRetry, "f9-0"},
                                                          {ControlAction::kRetry, "r1"},
                                                          {ControlAction::kDrop, "zz"}}) {
    SCOPED_TRACE(item);
    EXPECT_EQ(spool.Order(action, item).code, 1);
  }
  EXPECT_EQ(spool.List().replies.size(), 3u);
  EXPECT_EQ(spool.List().set_aside.size(), 1u);
  EXPECT_EQ(spool.Log(), "");
}

// The set-aside gauge of the mailbox's metrics falls when the administrator releases or drops
// the request, as the spool's own count does.
TEST(SessionControlTest, ReleasedAndDroppedRequestsLeaveTheSetAsideGauge) {
  for (const ControlAction action : {ControlAction::kRetry, ControlAction::kDrop}) {
    ScratchDirectory scratch;
    MetricsRegistry registry;
    MailboxMetrics* metrics = registry.AddMailbox("box");
    ControlSpool spool(scratch.Path("box"));
    // Attached before Fill, so that the request Fill sets aside is counted in the gauge.
    spool.spool_.SetMetrics(metrics);
    spool.Fill();
    ASSERT_EQ(metrics->set_aside_requests(), 1u);
    EXPECT_EQ(spool.Order(action, spool.HeldItem()).code, 0);
    EXPECT_EQ(metrics->set_aside_requests(), 0u)
        << (action == ControlAction::kRetry ? "retry" : "drop");
  }
}

// Drop and retry, with the process dying after each file operation in turn and starting again:
// a dropped reply is never queued again once dropped, its record is never lost, the set-aside
// request is either still set aside or spooled exactly once.
TEST(SessionControlTest, DropAndRetrySurviveACrashAtEveryPoint) {
  for (const bool retry : {false, true}) {
    for (const bool reply : {true, false}) {
      if (retry && reply) continue;  // a queued reply is not retried
      SCOPED_TRACE(retry ? "retry" : reply ? "drop of a reply" : "drop of a set-aside request");
      std::vector<int> doubled;  // crash points after which the record is there twice
      // Has no upper bound: each round lets one more file operation succeed, and the round in
      // which the order finishes without a crash is checked like the others and then ends the
      // loop.
      for (int crash = 0;; ++crash) {
        SCOPED_TRACE("crash after " + std::to_string(crash) + " operations");
        ScratchDirectory scratch;
        const std::string directory = scratch.Path("box");
        std::string item;
        {
          ControlSpool before(directory);
          before.Fill();
          item = reply ? "r2" : before.HeldItem();
        }
        FaultyFileSystem faulty;
        bool crashed = false;
        {
          ControlSpool dying(directory, &faulty);
          ASSERT_TRUE(dying.TakeUp());
          // Starts the count afresh after TakeUp, so the crash points fall within the order
          // itself, the opening of its log included.
          faulty.Reset();
          faulty.CrashAfter(crash);
          dying.Order(retry ? ControlAction::kRetry : ControlAction::kDrop, item);
          // Asked before the fixture is destroyed, so nothing its destructors do can count as a
          // crash of the order. The order's own result is not checked, as it may well have failed.
          crashed = faulty.Crashed();
        }
        // The start after: the spool taken up, then what the control left finished.
        ControlSpool after(directory);
        ASSERT_TRUE(after.TakeUp());
        // No order waits here; the call is made for the recovery a new SessionControl does on its
        // first run.
        after.Apply();
        const SpoolListing listing = after.List();
        const std::string log = after.Log();
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
          names.insert(entry.path().filename().string());
        }
        for (const std::string& name : names) {
          EXPECT_FALSE(name.ends_with(".dropped") || name.ends_with(".failed-dropped") ||
                       name.ends_with(".retrying"))
              << name << " is finished by the start after";
        }
        if (retry) {
          const bool still_aside = listing.set_aside.size() == 1;
          const size_t spooled = after.pending_.size();
          // Before the rename takes hold the sum is 0 + 1, afterwards 1 + 0. A sum of 0 would be a
          // lost request, 2 one that could be answered twice. pending_ is read after Apply, so it
          // holds requests found in a journal as well as those spooled again from a .retrying
          // file.
          EXPECT_EQ(spooled + (still_aside ? 1 : 0), 1u) << "set aside or spooled, once";
          if (spooled == 1) {
            MessageLines lines;
            std::string error;
            ASSERT_TRUE(after.spool_.Read(after.pending_[0], &lines, &error)) << error;
            EXPECT_EQ(lines, kHeldMail);
          }
        } else {
          const size_t records = Count(log, kDroppedSummary);
          const bool gone = reply ? listing.replies.size() == 2 : listing.set_aside.empty();
          if (gone) {
            EXPECT_GE(records, 1u) << "a dropped item is recorded";
            EXPECT_LE(records, 2u);
            // Two records are allowed, since the crash may come after the record is written but
            // before the marker is removed, and the next start then writes it again. The crash
            // points are kept to check that they lie together.
            if (records == 2) doubled.push_back(crash);
          } else {
            EXPECT_EQ(records, 0u) << "not dropped: not recorded";
          }
          if (reply && gone) {
            for (const ListedReply& queued : listing.replies) {
              EXPECT_NE(queued.recipient, "b@x.example") << "a dropped reply is never queued";
            }
          }
          if (!reply) {
            EXPECT_EQ(listing.replies.size(), 3u);
          }
        }
        if (!crashed) break;
      }
      // The one window: from the record's first line (the rest of it may be cut short) to the
      // removal of the marker: one run of crash points, never a second one elsewhere.
      if (!doubled.empty()) {
        // Crash points 5, 6 and 7 give 7 - 5 + 1 = 3, their number; 5 and 7 alone would give 3
        // against 2 and fail.
        EXPECT_EQ(doubled.back() - doubled.front() + 1, static_cast<int>(doubled.size()));
      }
    }
  }
}

TEST(SessionControlTest, AnOrderSubmittedWhileTheSessionLooksBusyIsNeverLeftWaiting) {
  // The session's side: runs while orders wait, then clears busy; the submitter's side: submits,
  // then starts a run only when the session is not busy. Every order is applied.
  SessionControl control;
  std::atomic<bool> busy{false};
  std::atomic<int> applied{0};
  std::vector<std::thread> runs;
  std::mutex runs_mutex;
  auto run = [&] {
    do {
      // Apply is the session's; here only the orders' queue matters.
      while (control.Waiting()) {
        // Finishes the tickets without needing a spool or a log.
        control.Refuse("counted");
        ++applied;
      }
    } while (!control.FinishRun(&busy));
  };
  for (int i = 0; i < 2000; ++i) {
    // Submitted before busy is looked at. The other way round, the run could end between the two
    // steps and nobody would take the order.
    auto ticket = control.Submit({ControlAction::kFlush, ""});
    bool expected = false;
    // The strong form is needed, since a spurious failure would start no run for the order. A
    // failed exchange overwrites expected with true, so it is set anew in each round.
    if (busy.compare_exchange_strong(expected, true)) {
      std::lock_guard<std::mutex> lock(runs_mutex);
      runs.emplace_back(run);
    }
    ControlResult result;
    EXPECT_TRUE(ticket->Wait(5000, &result)) << "order " << i << " left waiting";
  }
  // The runs use this test's locals by reference, so they must have ended before those go away.
  for (std::thread& t : runs) t.join();
  EXPECT_GT(applied.load(), 0);
}

}  // namespace
}  // namespace envoy
