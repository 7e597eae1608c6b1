#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net/EventSocket.h"
#include "net/NetErrors.h"
#include "net/testing/ScriptedServer.h"

namespace envoy {
namespace {

using testing::LoopbackAddress;
using testing::ScriptedConnection;
using testing::ScriptedServer;

// Records the handler calls and everything received.
class Probe : public EventSocket {
 public:
  explicit Probe(uint32_t timeout_ms) : EventSocket(timeout_ms) {}

  std::vector<std::string> calls;
  std::string received;
  // Both hooks let the conversation go on by default, so it ends by the peer or by a timeout
  // unless a test replaces them.
  std::function<bool()> on_connect = [] { return true; };
  std::function<bool()> on_send = [] { return true; };

 protected:
  bool OnConnect() override {
    calls.push_back("connect");
    return on_connect();
  }
  bool OnSend() override {
    calls.push_back("send");
    return on_send();
  }
  // Reads once per event and relies on the loop to deliver "readable" again while data waits. A
  // count of 0 (peer closed) or -1 (nothing there) also returns true, which leaves it to the loop
  // to call OnClose.
  bool OnReceive() override {
    char buffer[4096];
    ptrdiff_t count = 0;
    if (!Receive(buffer, sizeof buffer, &count)) {
      calls.push_back("receive-error");
      // This false does not turn the failure into success: ResetIsFailureWithoutOnClose expects
      // ConnectAndRun to fail.
      return false;
    }
    if (count > 0) {
      received.append(buffer, static_cast<size_t>(count));
      // TCP may split a stream anywhere, so reads in a row are recorded once: "he" then "llo"
      // still gives a single "receive".
      if (calls.empty() || calls.back() != "receive") calls.push_back("receive");
    }
    return true;
  }
  void OnClose() override { calls.push_back("close"); }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The peer says nothing for 30 s, then closes: a time-out shows that the wait ended it.
TEST(EventSocketTest, SilentPeerEndsAfterATimeout) {
  ScriptedServer server([](ScriptedConnection& c) { c.ReadToClose(30000); });
  Probe probe(200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe.ConnectAndRun(server.address()));
  double elapsed = Seconds(start);
  EXPECT_EQ(probe.LastError(), kErrorWaitTimeout);
  EXPECT_FALSE(probe.IsConnected());
  EXPECT_GE(elapsed, 0.19);
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"connect", "send"}));
}

TEST(EventSocketTest, TricklingPeerStaysAliveBecauseTheTimeoutIsPerWait) {
  // Ten bytes, 100 ms apart: one second in all, five times the timeout. Without the lowest
  // pace only the per-wait timeout applies.
  ScriptedServer server([](ScriptedConnection& c) { c.Trickle("0123456789", 100); });
  Probe probe(200);
  probe.SetMinimumRate(0);
  EXPECT_TRUE(probe.ConnectAndRun(server.address()));
  EXPECT_EQ(probe.received, "0123456789");
  EXPECT_EQ(probe.calls.back(), "close");
}

// Each exchange must end within one timeout plus a second per MinimumRate() bytes moved.
TEST(EventSocketTest, ExchangeBudgetEndsATricklerButNotASteadyTransfer) {
  const struct {
    const char* why;
    int chunks;
    size_t chunk_bytes;
    int pause_ms;
    bool succeeds;
  } cases[] = {
      // 1 byte per 100 ms over 1.2 s: each wait is short, but the budget (200 ms + a few
      // ms earned) is spent long before.
      {"trickler", 12, 1, 100, false},
      // 64 KiB per 100 ms (640 KiB/s) for 1.2 s: far above the 4 KiB/s pace.
      {"steady transfer longer than the timeout", 12, 65536, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server([&](ScriptedConnection& s) {
      for (int i = 0; i < c.chunks; ++i) {
        s.Send(std::string(c.chunk_bytes, 'x'));
        s.Pause(c.pause_ms);
      }
      s.Close();
    });
    Probe probe(200);
    EXPECT_EQ(probe.ConnectAndRun(server.address()), c.succeeds);
    if (!c.succeeds) {
      // Before the trickler's last byte and close: every wait on its own was short.
      EXPECT_EQ(probe.LastError(), kErrorWaitTimeout);
      EXPECT_LT(probe.received.size(), static_cast<size_t>(c.chunks) * c.chunk_bytes);
    } else {
      EXPECT_EQ(probe.received.size(), c.chunks * c.chunk_bytes);
    }
  }
}

TEST(EventSocketTest, RefusedConnectionNeverCallsOnConnect) {
  Probe probe(1000);
  EXPECT_FALSE(probe.ConnectAndRun(LoopbackAddress(testing::UnusedPort())));
  EXPECT_EQ(probe.LastError(), ECONNREFUSED);
  EXPECT_TRUE(probe.calls.empty());
}

TEST(EventSocketTest, GracefulCloseAfterDataCallsOnReceiveThenOnCloseOnce) {
  ScriptedServer server([](ScriptedConnection& c) { c.Send("hello"); });
  Probe probe(2000);
  EXPECT_TRUE(probe.ConnectAndRun(server.address()));
  EXPECT_EQ(probe.received, "hello");
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"connect", "send", "receive", "close"}));
}

TEST(EventSocketTest, ResetIsFailureWithoutOnClose) {
  ScriptedServer server([](ScriptedConnection& c) {
    // The pause gives the connect time to complete, so that the reset hits an established
    // conversation.
    c.Pause(50);
    c.Reset();
  });
  Probe probe(2000);
  EXPECT_FALSE(probe.ConnectAndRun(server.address()));
  EXPECT_EQ(probe.LastError(), ECONNRESET);
  for (const std::string& call : probe.calls) EXPECT_NE(call, "close");
}

// The peer would close after a second: no "close" call shows the handler ended it.
TEST(EventSocketTest, HandlerReturningFalseEndsWithSuccess) {
  ScriptedServer server([](ScriptedConnection& c) { c.Pause(1000); });
  Probe probe(5000);
  probe.on_send = [] { return false; };
  EXPECT_TRUE(probe.ConnectAndRun(server.address()));
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"connect", "send"}));
}

TEST(EventSocketTest, SecondConversationOnAConnectedObjectIsRefused) {
  ScriptedServer server([](ScriptedConnection&) {});
  Probe probe(2000);
  int32_t inner_error = 0;
  // Starts as true so that the check below fails if the handler never ran.
  bool inner_result = true;
  probe.on_connect = [&] {
    inner_result = probe.ConnectAndRun(server.address());
    // Read inside the handler, before the outer conversation goes on and can set its own error.
    inner_error = probe.LastError();
    return false;
  };
  EXPECT_TRUE(probe.ConnectAndRun(server.address()));
  EXPECT_FALSE(inner_result);
  EXPECT_EQ(inner_error, kErrorIsConnected);
}

TEST(EventSocketTest, LargeSendQueuesItsTailAndLaterOutputFollowsIt) {
  const std::string big(8 << 20, 'b');
  std::string got;
  ScriptedServer server([&](ScriptedConnection& c) {
    c.Pause(200);  // let the client's socket buffer fill up
    got = c.ReadExactly(big.size() + 4);
  });
  Probe probe(5000);
  int sends = 0;
  probe.on_connect = [&] {
    EXPECT_TRUE(probe.Send(big));
    EXPECT_TRUE(probe.Send("TAIL", 4));
    return true;
  };
  // The first call follows the connect; later ones come only after queued output was flushed, so a
  // count above 1 proves that Send queued. The cap of 1000 ends a loop that would never stop.
  probe.on_send = [&] { return ++sends < 1000; };
  EXPECT_TRUE(probe.ConnectAndRun(server.address()));
  // The script fills `got` on the server's side, so it must have finished before the test reads
  // it.
  server.Join();
  ASSERT_EQ(got.size(), big.size() + 4);
  EXPECT_EQ(got.substr(big.size()), "TAIL");
  // The first byte that is not 'b' sits exactly at the end of the 8 MiB block, so nothing was
  // lost, repeated or overtaken by the tail.
  EXPECT_EQ(got.find_first_not_of('b'), big.size());
  EXPECT_GT(sends, 1) << "the queued tail went out on later writable events";
}

TEST(EventSocketTest, OutputLeftQueuedIsNotSentByTheNextConversation) {
  std::string second;
  int connection = 0;
  ScriptedServer server(
      [&](ScriptedConnection& c) {
        if (++connection == 1) {
          c.Pause(300);
          c.ReadToClose(500);
        } else {
          second = c.ReadToClose(1000);
        }
      },
      2);
  Probe probe(5000);
  const std::string big(16 << 20, 'q');
  probe.on_connect = [&] {
    probe.Send(big);
    return false;  // ends at once, leaving most of it queued
  };
  EXPECT_TRUE(probe.ConnectAndRun(server.address()));
  probe.on_connect = [&] {
    probe.Send("second\r\n", 8);
    return true;
  };
  // OnConnect has already handed over the short line by then, so the conversation can end at the
  // first "writable".
  probe.on_send = [] { return false; };
  EXPECT_TRUE(probe.ConnectAndRun(server.address()));
  server.Join();
  // Any 'q' left from the first conversation's queue would stand before this text.
  EXPECT_EQ(second, "second\r\n");
}

}  // namespace
}  // namespace envoy
