#include "service/ControlServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/ScratchDirectory.h"
#include "session/PolledSession.h"
#include "session/SessionControl.h"

namespace envoy {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A session that takes orders and finishes them only when the test says so: an order that
// takes as long as the test likes (a flush on a busy mailbox took 8 s).
class HeldSession : public PolledSession {
 public:
  // Never run: the order stays with the session until the test ends it.
  SessionWait RunTask(SessionHost*) override { return SessionWait::Nothing(); }
  bool IsBusy() const override { return false; }
  SessionControl* Control() override { return &control; }
  SessionControl control;
};

int ConnectTo(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Ask(const std::string& path, ControlVerb verb, std::vector<std::string> arguments) {
  const int fd = ConnectTo(path);
  const std::string line = FormatControlRequest({.verb = verb, .arguments = std::move(arguments)});
  EXPECT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  return fd;
}

// Everything the server sends until it closes; "<still open>" after a ceiling far beyond any
// answer's time.
std::string ReadAnswer(int fd) {
  std::string text;
  const auto deadline = steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return text + "<still open>";
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

bool HasBytes(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// Waits (up to a ceiling far beyond the time it takes) until `session` holds an order.
bool OrderArrives(HeldSession* session) {
  const auto deadline = steady_clock::now() + std::chrono::seconds(30);
  while (!session->control.Waiting()) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Made());
    path_ = scratch_.Path("run/control");
  }
  void StartServer() {
    std::string err;
    ASSERT_TRUE(server_.Start(path_, &err)) << err;
  }

  testing::ScratchDirectory scratch_;
  std::string path_;
  HeldSession slow_;
  HeldSession other_;
  GatewayControl control_{{{.name = "slow", .session = &slow_}, {.name = "other", .session = &other_}},
                          [](PolledSession*) {}};
  ControlServer server_{[this](const ControlRequest& request) { return control_.Handle(request); }};
};

// The server's one thread never waits for an order: while a flush is with its session, a status
// from another client is answered, and the flush is answered once its session has finished it.
TEST_F(ControlServerTest, AnOrderInHandDoesNotHoldUpAnotherClient) {
  control_.order_wait_ms = 60000;
  StartServer();
  const int flush = Ask(path_, ControlVerb::kFlush, {"slow"});
  ASSERT_TRUE(OrderArrives(&slow_));

  const int status = Ask(path_, ControlVerb::kStatus, {});
  const std::string status_answer = ReadAnswer(status);
  close(status);
  int code = -1;
  uint64_t length = 0;
  ASSERT_TRUE(ParseControlResponseHead(
      std::string_view(status_answer).substr(0, status_answer.find('\n')), &code, &length))
      << status_answer;
  EXPECT_EQ(code, kControlOk);
  EXPECT_NE(status_answer.find("slow"), std::string::npos) << status_answer;
  EXPECT_NE(status_answer.find("other"), std::string::npos) << status_answer;
  EXPECT_FALSE(HasBytes(flush)) << "the flush was answered before its session finished it";
  EXPECT_TRUE(slow_.control.Waiting()) << "the order is still with its session";

  slow_.control.Refuse("the run ended");
  EXPECT_EQ(ReadAnswer(flush), FormatControlResponse(kControlFailed, "slow: the run ended\n"));
  close(flush);
}

// An order that its session has not applied when the wait is over is answered with when it is
// applied; one still waiting at the stop is answered so at once.
TEST_F(ControlServerTest, AnOrderNotFinishedIsAnsweredAtTheEndOfTheWaitOrAtTheStop) {
  struct Case {
    const char* why;
    unsigned order_wait_ms;
    bool stop;
    std::string want;
  };
  const Case cases[] = {
      {.why = "the wait is over",
       .order_wait_ms = 50,
       .stop = false,
       .want = FormatControlResponse(
           kControlOk, "slow: the mailbox is busy; the request is applied when its run ends\n")},
      {.why = "the server stops",
       .order_wait_ms = 60000,
       .stop = true,
       .want = FormatControlResponse(kControlOk,
                                     "slow: envoyd is stopping; the request was not applied\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    control_.order_wait_ms = c.order_wait_ms;
    StartServer();
    const int flush = Ask(path_, ControlVerb::kFlush, {"slow"});
    ASSERT_TRUE(OrderArrives(&slow_));
    if (c.stop) server_.Stop();
    EXPECT_EQ(ReadAnswer(flush), c.want);
    close(flush);
    server_.Stop();
    slow_.control.Refuse("the test is over");
  }
}

// Clients that send nothing cost their own places only: one more than the cap is told at once
// that envoyd is busy, and each of them is closed, unanswered, when its time is up.
TEST_F(ControlServerTest, SilentClientsAreCappedAndClosedAtTheirDeadline) {
  StartServer();
  std::vector<int> silent;
  for (size_t i = 0; i < kControlMaxClients; ++i) {
    silent.push_back(ConnectTo(path_));
    ASSERT_GE(silent.back(), 0);
  }
  // The server may refuse the newcomer before its request is written: only the answer counts.
  const int one_more = ConnectTo(path_);
  ASSERT_GE(one_more, 0);
  const std::string line = FormatControlRequest({.verb = ControlVerb::kStatus, .arguments = {}});
  (void)send(one_more, line.data(), line.size(), MSG_NOSIGNAL);
  EXPECT_EQ(ReadAnswer(one_more),
            FormatControlResponse(kControlFailed,
                                  "envoyd is busy with other control connections; try again\n"));
  close(one_more);
  for (int fd : silent) {
    EXPECT_EQ(ReadAnswer(fd), "") << "closed without an answer";
    close(fd);
  }
  const int after = Ask(path_, ControlVerb::kStatus, {});
  EXPECT_TRUE(ReadAnswer(after).starts_with("envoyctl/1 0 ")) << "served again";
  close(after);
}

}  // namespace
}  // namespace envoy
