/*
 * Tests the share alone under threads, then inside the SMTP and HTTP clients against a local
 * scripted server. The first test runs eight threads on one key, then fills another key by hand to
 * try each way out of a wait: deadline, stop and release. The second holds the only slot itself,
 * so a client that connects without one shows up in the server's count of accepted connections.
 */
#include "net/ServerShare.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/HttpClient.h"
#include "net/NetErrors.h"
#include "net/SmtpClient.h"
#include "net/StopSignal.h"
#include "net/testing/ScriptedServer.h"
#include "platform/testing/CapturingLogSink.h"

namespace envoy {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Acquire waits for a slot given back, and gives up at the stop or the deadline; threads that
// take slots of one key never hold more than the cap together.
TEST(ServerShareTest, AcquireWaitsForAFreeSlotAndNeverExceedsTheCap) {
  ServerShare share(3);
  std::atomic<int> now{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        ServerShareSlot slot;
        ASSERT_TRUE(slot.Acquire(&share, "smtp:25", nullptr, Clock::now() + seconds(10)));
        // Raised after the slot is taken and lowered before it is given back, so the counter
        // cannot run above the slots really held.
        int held = ++now;
        int seen = most.load();
        // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
        // once another thread has stored as much or more.
        while (held > seen && !most.compare_exchange_weak(seen, held)) {
        }
        // Holding the slot a moment makes the threads overlap. 160 holds of 2 ms, three at a time,
        // take at least about 107 ms, far below the 10 s deadline.
        std::this_thread::sleep_for(milliseconds(2));
        --now;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 2) << "the slots were held side by side";
  EXPECT_EQ(share.InUse("smtp:25"), 0u);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(share.TryAcquire("h:1"));
  EXPECT_FALSE(share.TryAcquire("h:1"));
  EXPECT_TRUE(share.TryAcquire("h:2")) << "another port is another server";
  const Clock::time_point begin = Clock::now();
  EXPECT_FALSE(share.Acquire("h:1", nullptr, begin + milliseconds(100)));
  EXPECT_GE(Clock::now() - begin, milliseconds(100));
  StopSignal stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stop.Raise();
  });
  // All three slots of h:1 are still taken, so only the stop can end this wait before its 10 s.
  EXPECT_FALSE(share.Acquire("h:1", &stop, Clock::now() + seconds(10)));
  stopper.join();
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(50));
    share.Release("h:1");
  });
  EXPECT_TRUE(share.Acquire("h:1", nullptr, Clock::now() + seconds(10)));
  releaser.join();
  EXPECT_EQ(ServerShareKey("Mail.Example", 110), "mail.example:110");
  EXPECT_EQ(ServerShareKey("::1", 143), "[::1]:143");
}

// The SMTP and HTTP clients take their server's slot before they connect: with every slot
// taken they wait at most their time-out and connect to nothing; a slot given back meanwhile
// lets them go on.
TEST(ServerShareTest, ClientsConnectOnlyWithASlotOfTheirServer) {
  testing::CapturingLogSink sink;
  testing::ScriptedServer server([](testing::ScriptedConnection& c) {
    c.Send("554 not now\r\n");
    c.ReadUntil("QUIT\r\n", 2000);
  });
  const std::string port = std::to_string(server.port());
  const std::string key = ServerShareKey("127.0.0.1", static_cast<uint16_t>(server.port()));
  ServerShare share(1);
  ASSERT_TRUE(share.TryAcquire(key));

  SmtpClient smtp(25, 200);
  smtp.SetServerShare(&share);
  const Clock::time_point begin = Clock::now();
  EXPECT_FALSE(smtp.SendMail("127.0.0.1", port, "a@example", "b@example", "gw", "x\r\n"));
  EXPECT_GE(Clock::now() - begin, milliseconds(200));
  EXPECT_EQ(smtp.LastError(), kErrorWaitTimeout);
  EXPECT_EQ(server.Accepted(), 0);

  HttpClient http(80, 200);
  http.SetServerShare(&share);
  EXPECT_FALSE(http.Request(server.port(), "POST", "127.0.0.1", "/soap", "", "", "x", false));
  EXPECT_EQ(http.LastError(), kErrorWaitTimeout);
  EXPECT_EQ(server.Accepted(), 0);

  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(50));
    share.Release(key);
  });
  SmtpClient patient(25, 2000);
  patient.SetServerShare(&share);
  // The result is not checked, as the server greets with 554. What counts is that the connection
  // is made once the slot comes free after about 50 ms, well within the 2 s wait.
  patient.SendMail("127.0.0.1", port, "a@example", "b@example", "gw", "x\r\n");
  releaser.join();
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_EQ(share.InUse(key), 0u) << "given back after the conversation";
}

}  // namespace
}  // namespace envoy
