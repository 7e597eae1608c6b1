// Peers that trickle, stall or never stop talking, against every client: each conversation
// ends by the lowest pace or the stop signal, in bounded time and memory.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/HttpClient.h"
#include "net/NetErrors.h"
#include "net/Pop3Client.h"
#include "net/SmtpClient.h"
#include "net/SoapExchange.h"
#include "net/StopSignal.h"
#include "net/testing/CapturingLogSink.h"
#include "net/testing/ScriptedServer.h"

namespace envoy {
namespace {

using testing::CapturingLogSink;
using testing::ScriptedConnection;
using testing::ScriptedServer;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs `run` and raises `stop` `after_ms` into it; returns the seconds from the raise until
// `run` had ended.
double SecondsAfterTheStop(StopSignal* stop, int after_ms, const std::function<void()>& run) {
  // Written by the stopper thread and read only after the join, which orders the two. If `run`
  // ends before the raise, the result is close to zero, so callers also check that the client
  // reports kErrorStopped.
  std::chrono::steady_clock::time_point raised;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    raised = std::chrono::steady_clock::now();
    stop->Raise();
  });
  run();
  stopper.join();
  return Seconds(raised);
}

// Answers each command line with the next reply; then runs `tail`.
ScriptedServer::Script Conversation(std::string greeting, std::vector<std::string> replies,
                                    std::function<void(ScriptedConnection&)> tail) {
  // Captures by value, because the script runs after this function has returned. What `tail`
  // itself captured by reference must still outlive the server.
  return [=](ScriptedConnection& c) {
    c.Send(greeting);
    for (const std::string& reply : replies) {
      // An empty read means that the client has gone; the rest of the replies and the tail are
      // then skipped.
      if (c.ReadUntil().empty()) return;
      c.Send(reply);
    }
    if (tail) tail(c);
  };
}

// One byte every 50 ms, for longer than any test waits: each wait is far below the 200 ms
// timeout, so only the lowest pace ends the conversation.
void TrickleForever(ScriptedConnection& c) {
  // 100 bytes at 50 ms make 5 s, and the loop ends early once a send fails because the client has
  // closed.
  for (int i = 0; i < 100; ++i) {
    if (!c.Send("x")) return;
    c.Pause(50);
  }
}

// Answers to USER, PASS and STAT. The last one announces one message, so the client's next command
// is RETR 1, which the tail has to read.
const std::vector<std::string> kPop3Login = {"+OK\r\n", "+OK\r\n", "+OK 1 10\r\n"};
// Answers to HELO, MAIL FROM, RCPT TO and DATA. After the 354 the client sends the message text,
// so a tail starts with that text still unread.
const std::vector<std::string> kSmtpToText = {"250 hi\r\n", "250 ok\r\n", "250 ok\r\n",
                                              "354 go\r\n"};

// What one client call left behind, in a form shared by all three clients so that one table can
// drive them. Only RunSoap fills in `detail`.
struct Outcome {
  bool result;
  int32_t error;
  std::string detail;
};

// The clients wait 200 ms per event; with a stop signal 5 s, so that only the stop can end
// them quickly.
uint32_t WaitFor(const StopSignal* stop) { return stop != nullptr ? 5000 : 200; }

// The error is read before the client goes out of scope, which is why the Run functions return a
// copy of the results and not the client.
Outcome RunPop3(int port, const StopSignal* stop = nullptr) {
  Pop3Client client(kPop3DefaultPort, WaitFor(stop));
  client.SetStopSignal(stop);
  bool result = client.Connect("127.0.0.1", std::to_string(port), "alice", "pw");
  return {result, client.LastError(), ""};
}

// Also checks that the mail counts as temporarily failed: in the cases that use this helper the
// server was reached but never accepted the message, so it may be sent again later.
Outcome RunSmtp(int port, const StopSignal* stop = nullptr) {
  SmtpClient client(kSmtpDefaultPort, WaitFor(stop));
  client.SetStopSignal(stop);
  bool result = client.SendMail("127.0.0.1", std::to_string(port), "a@b", "c@d", "me", "text\r\n");
  EXPECT_EQ(client.LastOutcome(), MailOutcome::kTemporary);
  return {result, client.LastError(), ""};
}

// The error code comes from the HTTP client and the detail text from the SOAP exchange on top of
// it. `http` is declared first because `soap` holds a pointer to it.
Outcome RunSoap(int port, const StopSignal* stop = nullptr) {
  HttpClient http(kHttpDefaultPort, WaitFor(stop));
  http.SetStopSignal(stop);
  SoapExchange soap(&http);
  std::string response, type, charset, detail;
  bool result = soap.Call("http://127.0.0.1:" + std::to_string(port) + "/soap", "urn:x", "utf-8",
                          "<x/>", &response, &type, &charset, &detail);
  return {result, http.LastError(), detail};
}

// Each byte arrives well inside the 200 ms wait, so a client that only timed single waits would
// stay for the whole trickle. Ending within a second as kErrorWaitTimeout shows that the pace is
// measured too.
TEST(SlowPeersTest, TricklingPeerEndsAsATimeOutInEveryClient) {
  const struct {
    const char* why;
    ScriptedServer::Script script;
    std::function<Outcome(int)> run;
    const char* detail;
  } cases[] = {
      {"POP3 greeting", [](ScriptedConnection& c) { TrickleForever(c); }, [](int p) { return RunPop3(p); },
       ""},
      {"POP3 RETR answer",
       Conversation("+OK\r\n", kPop3Login,
                    [](ScriptedConnection& c) {
                      c.ReadUntil();
                      // The status line and one header line put the client in the middle of a
                      // multi-line answer, whose closing "." never comes.
                      c.Send("+OK\r\nSubject: slow\r\n");
                      TrickleForever(c);
                    }),
       [](int p) { return RunPop3(p); }, ""},
      {"SMTP reply to the message",
       Conversation("220 hi\r\n", kSmtpToText,
                    [](ScriptedConnection& c) {
                      // Reads up to the end marker of the message, so the trickle stands where the
                      // server's verdict is due.
                      c.ReadUntil("\r\n.\r\n");
                      TrickleForever(c);
                    }),
       [](int p) { return RunSmtp(p); }, ""},
      {"HTTP response",
       [](ScriptedConnection& c) {
         c.ReadUntil("<x/>");
         // There is no Content-Length, so the body would end only when the connection closes; each
         // trickled byte is one more piece of an unfinished body.
         c.Send("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n");
         TrickleForever(c);
       },
       [](int p) { return RunSoap(p); }, "the SOAP service did not answer within 1 second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server(c.script);
    CapturingLogSink log;
    // Started after the server is up, so that only the client's own time is measured.
    auto start = std::chrono::steady_clock::now();
    Outcome outcome = c.run(server.port());
    EXPECT_LT(Seconds(start), 1.0);  // the trickle would last 5 s
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.error, kErrorWaitTimeout);
    EXPECT_EQ(outcome.detail, c.detail);
  }
}

TEST(SlowPeersTest, TricklingTlsHandshakeIsReportedAsTooSlow) {
  // A TLS record header announcing 16 KiB, then its bytes one by one.
  ScriptedServer server([](ScriptedConnection& c) {
    c.ReadExactly(5);  // the start of the ClientHello
    // The length is given because the last byte is NUL: built from the literal alone, the string
    // would stop after four bytes.
    c.Send(std::string("\x16\x03\x03\x40\x00", 5));
    TrickleForever(c);
  });
  CapturingLogSink log;
  Pop3Client client(kPop3DefaultPort, 200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Connect("pop3s://127.0.0.1", std::to_string(server.port()), "alice", "pw"));
  EXPECT_LT(Seconds(start), 1.0);
  // Compares the whole list of log texts, so a second report of the same failure would fail the
  // test as well.
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Error: TLS handshake with server <127.0.0.1> "
                                                  "failed: the server is too slow."});
}

TEST(SlowPeersTest, SteadyTransferLongerThanTheTimeoutGetsThrough) {
  // 512 KiB in 16 KiB pieces 25 ms apart (640 KiB/s): 0.8 s in all, four times the timeout.
  const std::string line(1022, 'y');
  // The tail uses `line` by reference; `line` is declared before the server and so is destroyed
  // after it.
  ScriptedServer server(Conversation("+OK\r\n", kPop3Login, [&](ScriptedConnection& c) {
    c.ReadUntil();  // RETR 1
    c.Send("+OK\r\n");
    for (int piece = 0; piece < 32; ++piece) {
      std::string text;
      // Each line is 1022 characters plus CR LF, 1024 bytes; 16 of them make one piece.
      for (int i = 0; i < 16; ++i) text += line + "\r\n";
      c.Send(text);
      c.Pause(25);
    }
    c.Send(".\r\n");
    // The client deletes the message and says goodbye after the retrieval. Both commands need an
    // answer, or Connect would not get through the whole conversation.
    c.ReadUntil();  // DELE 1
    c.Send("+OK\r\n");
    c.ReadUntil();  // QUIT
    c.Send("+OK\r\n");
  }));
  Pop3Client client(kPop3DefaultPort, 200);
  ASSERT_TRUE(client.Connect("127.0.0.1", std::to_string(server.port()), "alice", "pw"));
  // An ASSERT, since the next line indexes the first message.
  ASSERT_EQ(client.Messages().size(), 1u);
  // 32 pieces of 16 lines give 512 lines; the closing "." is not part of the message.
  EXPECT_EQ(client.Messages()[0].size(), 512u);
}

// Each server falls silent at a different point of a conversation and the client would wait 5 s
// for it. The stop comes after 100 ms, so a return within 0.25 s of it can only be the stop's
// doing.
TEST(SlowPeersTest, StopEndsEveryClientWithinMillisecondsAndPop3SendsNoQuit) {
  const struct {
    const char* why;
    ScriptedServer::Script script;
    std::function<Outcome(int, const StopSignal*)> run;
    std::string sent;  // by a POP3 client: nothing after the stop
  } cases[] = {
      {"POP3 in the middle of a message",
       Conversation("+OK\r\n", kPop3Login,
                    [](ScriptedConnection& c) {
                      c.ReadUntil();
                      c.Send("+OK\r\nSubject: half\r\n");
                      // Sends nothing more but keeps reading, so that a QUIT sent after the stop
                      // would show up in the transcript.
                      c.ReadToClose(3000);
                    }),
       RunPop3, "USER alice\r\nPASS pw\r\nSTAT\r\nRETR 1\r\n"},
      {"POP3 TLS handshake", [](ScriptedConnection& c) { c.ReadToClose(3000); }, nullptr, ""},
      {"SMTP waiting for the verdict",
       Conversation("220 hi\r\n", kSmtpToText,
                    [](ScriptedConnection& c) { c.ReadToClose(3000); }),
       RunSmtp, ""},
      {"SOAP waiting for the answer", [](ScriptedConnection& c) { c.ReadToClose(3000); }, RunSoap,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server(c.script);
    StopSignal stop;
    Outcome outcome;
    auto run = [&] {
      if (c.run) {
        outcome = c.run(server.port(), &stop);
        return;
      }
      Pop3Client client(kPop3DefaultPort, 5000);
      client.SetStopSignal(&stop);
      outcome = {client.Connect("pop3s://127.0.0.1", std::to_string(server.port()), "a", "pw"),
                 client.LastError(), ""};
    };
    EXPECT_LT(SecondsAfterTheStop(&stop, 100, run), 0.25);
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.error, kErrorStopped);
    // The script must have ended before the transcript is compared, or bytes still on their way
    // would be missed.
    server.Join();
    // An empty `sent` means that the transcript is not checked, not that nothing may have been
    // sent.
    if (!c.sent.empty()) {
      EXPECT_EQ(server.Transcript(), c.sent);
    }
  }
}

// A name server that never answers in time: a client given a name stops at once all the same.
int StalledLookup(const char*, const char*, const addrinfo*, addrinfo**) {
  // Sleeps far longer than the 0.25 s the client is allowed, so a client that waited for the
  // lookup to return would fail the test.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  return EAI_AGAIN;
}

TEST(SlowPeersTest, StopEndsAHostNameLookupInEveryClient) {
  // Stays in place for all three cases and is taken out again at the end. The loop uses EXPECT and
  // not ASSERT, so a failed case cannot leave the test before that.
  SetNameLookupForTesting(&StalledLookup);
  const struct {
    const char* why;
    std::function<bool(const StopSignal*)> run;  // true: it ended as stopped
  } cases[] = {
      {"POP3",
       [](const StopSignal* stop) {
         Pop3Client client(kPop3DefaultPort, 5000);
         client.SetStopSignal(stop);
         client.Connect("mail.example", "110", "alice", "pw");
         return client.LastError() == kErrorStopped;
       }},
      {"SMTP",
       [](const StopSignal* stop) {
         SmtpClient client(kSmtpDefaultPort, 5000);
         client.SetStopSignal(stop);
         client.SendMail("relay.example", "25", "a@b", "c@d", "me", "text\r\n");
         // No connection was ever made, which would otherwise count as kConnectFailed; SendMail
         // turns a stopped attempt into kTemporary.
         return client.LastError() == kErrorStopped &&
                client.LastOutcome() == MailOutcome::kTemporary;
       }},
      {"HTTP",
       [](const StopSignal* stop) {
         HttpClient http(kHttpDefaultPort, 5000);
         http.SetStopSignal(stop);
         SoapExchange soap(&http);
         std::string response, type, charset, detail;
         soap.Call("http://soap.example/soap", "urn:x", "utf-8", "<x/>", &response, &type, &charset,
                   &detail);
         return http.LastError() == kErrorStopped;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    StopSignal stop;
    bool stopped = false;
    // `stop` and `stopped` are made anew for each case: a signal that was already raised would end
    // the next client before its lookup began.
    EXPECT_LT(SecondsAfterTheStop(&stop, 80, [&] { stopped = c.run(&stop); }), 0.25);
    EXPECT_TRUE(stopped);
  }
  SetNameLookupForTesting(nullptr);
}

// A listener that never accepts, with its queue full: the next connect waits for a SYN-ACK
// that never comes, until the stop.
TEST(SlowPeersTest, StopEndsAConnectThatHangs) {
  // Needs a listener of its own, since the point is that nobody accepts the connections.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address = testing::LoopbackAddress(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t length = sizeof address;
  // The socket was bound to port 0, so the kernel chose the port; it is read back for the fillers
  // and the client.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {  // fill the accept queue (and the SYN queue's allowance)
    // Non-blocking, so that a connect which finds the queue full returns at once instead of
    // hanging the test. The results are ignored because some of these connects are meant to stay
    // unfinished.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  // Gives the fillers' handshakes time to settle, so the queue is full before the client tries.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  StopSignal stop;
  Outcome outcome;
  const double after_the_stop =
      SecondsAfterTheStop(&stop, 80, [&] { outcome = RunPop3(ntohs(address.sin_port), &stop); });
  for (int fd : fillers) close(fd);
  close(listener);
  EXPECT_LT(after_the_stop, 0.25);
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.error, kErrorStopped);
}

// Peak RSS of a child process that runs `run`, in MiB (VmHWM).
long PeakRssMiB(const std::function<void()>& run) {
  // A peak never falls within a process, so each run gets a child of its own; otherwise a later
  // case would report the highest peak of the earlier ones. The child hands its number back
  // through this pipe.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    run();
    long kib = -1;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      // For a line such as "VmHWM:   51200 kB", stol skips the blanks and stops at the unit: 51200
      // KiB, returned below as 50 MiB.
      if (line.rfind("VmHWM:", 0) == 0) kib = std::stol(line.substr(6));
    }
    if (write(pipe_fds[1], &kib, sizeof kib) != sizeof kib) _exit(1);
    // Leaves without running destructors or exit handlers, which belong to the test process that
    // was copied.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies before writing ends the read below with
  // end-of-file instead of leaving it blocked.
  close(pipe_fds[1]);
  long kib = -1;
  if (read(pipe_fds[0], &kib, sizeof kib) != sizeof kib) kib = -1;
  close(pipe_fds[0]);
  int status = 0;
  // Collects the child, so that no zombie is left behind for each case.
  waitpid(child, &status, 0);
  return kib < 0 ? -1 : kib / 1024;
}

// A POP3 retrieval as the session makes it: every line streamed to a hook, none kept.
void RetrieveStreaming(int port) {
  // If the lines were kept, memory would grow with whatever the server sends; streamed, the peak
  // shows the client's own buffering. The result of Connect does not matter here.
  Pop3Client client(kPop3DefaultPort, 2000);
  Pop3Hooks hooks;
  hooks.message_line = [](std::string_view) { return true; };
  client.SetHooks(hooks);
  client.Connect("127.0.0.1", std::to_string(port), "alice", "pw");
}

// Sends `chunk` until the client goes away.
void Endless(ScriptedConnection& c, const std::string& chunk) {
  // Whole chunks are joined until there are at least 64 KiB, so "250" gives 21846 copies or 65538
  // bytes. An empty chunk would never fill the burst.
  std::string burst;
  while (burst.size() < 65536) burst += chunk;
  while (c.Send(burst)) {
  }
}

TEST(SlowPeersTest, OverLongSmtpReplyFailsTheConversationWithAReport) {
  // The first chunk never ends its line; the second ends each line but marks every one as
  // continued, so the reply never ends. Both must lead to the same report.
  for (const std::string& chunk : {std::string("250"), std::string("250-more\r\n")}) {
    SCOPED_TRACE(chunk);
    ScriptedServer server(Conversation("220 hi\r\n", kSmtpToText, [&](ScriptedConnection& c) {
      c.ReadUntil("\r\n.\r\n");
      Endless(c, chunk);
    }));
    CapturingLogSink log;
    SmtpClient client(kSmtpDefaultPort, 2000);
    EXPECT_FALSE(client.SendMail("127.0.0.1", std::to_string(server.port()), "a@b", "c@d", "me",
                                 "text"));
    server.Join();
    // The message went out but no complete verdict came back, so it counts as neither delivered
    // nor refused for good.
    EXPECT_EQ(client.LastOutcome(), MailOutcome::kTemporary);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Error: over-long reply line from server "
                                                    "<127.0.0.1>; the conversation was ended."});
    // Nothing after the message: no QUIT into a reply that never ended.
    EXPECT_EQ(server.Transcript(), "HELO me\r\nMAIL FROM: <a@b>\r\nRCPT TO: <c@d>\r\nDATA\r\n" +
                                       SmtpWireText("text"));
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRssIsTheClients = false;  // the sanitizer's own memory hides the client's
#else
constexpr bool kRssIsTheClients = true;
#endif

TEST(SlowPeersTest, EndlessTextKeepsPeakMemoryBounded) {
  const struct {
    const char* why;
    ScriptedServer::Script script;
    std::function<void(int)> run;
  } cases[] = {
      {"POP3: a RETR answer that is one endless line",
       Conversation("+OK\r\n", kPop3Login,
                    [](ScriptedConnection& c) {
                      c.ReadUntil();
                      c.Send("+OK\r\n");
                      // No line end ever comes, so a client that collected a line without a limit
                      // would grow until the server stopped.
                      Endless(c, std::string(4096, 'x'));
                    }),
       RetrieveStreaming},
      {"POP3: endless short lines",
       Conversation("+OK\r\n", kPop3Login,
                    [](ScriptedConnection& c) {
                      c.ReadUntil();
                      c.Send("+OK\r\n");
                      // Here each line is tiny and complete: growth would come from keeping the
                      // lines, not from one long one.
                      Endless(c, "x\r\n");
                    }),
       RetrieveStreaming},
      {"SMTP: an endless reply to the message",
       Conversation("220 hi\r\n", kSmtpToText,
                    [](ScriptedConnection& c) {
                      c.ReadUntil("\r\n.\r\n");
                      Endless(c, "250");
                    }),
       [](int port) {
         SmtpClient client(kSmtpDefaultPort, 2000);
         client.SendMail("127.0.0.1", std::to_string(port), "a@b", "c@d", "me", "text");
       }},
      {"SMTP: endless continuation lines",
       Conversation("220 hi\r\n", kSmtpToText,
                    [](ScriptedConnection& c) {
                      c.ReadUntil("\r\n.\r\n");
                      Endless(c, "250-more\r\n");
                    }),
       [](int port) {
         SmtpClient client(kSmtpDefaultPort, 2000);
         client.SendMail("127.0.0.1", std::to_string(port), "a@b", "c@d", "me", "text");
       }},
      {"POP3: endless text after the reply to QUIT",
       Conversation("+OK\r\n", {"+OK\r\n", "+OK\r\n", "+OK 0 0\r\n", "+OK bye\r\n"},
                    [](ScriptedConnection& c) { Endless(c, "chatter\r\n"); }),
       [](int port) {
         // STAT announced no messages, so the fourth command is QUIT and the endless text follows
         // its answer, when the client has nothing more to expect.
         Pop3Client client(kPop3DefaultPort, 2000);
         client.Connect("127.0.0.1", std::to_string(port), "alice", "pw");
       }},
      {"HTTP: an endless status line",
       [](ScriptedConnection& c) {
         c.ReadUntil("<x/>");
         // The status line is repeated without a line end, so the response headers never begin.
         Endless(c, "HTTP/1.0 200 OK");
       },
       [](int port) { RunSoap(port); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server(c.script);
    // Only the client runs in the measured child. When the child exits its connection closes,
    // which ends the server's endless sending and lets the Join below return.
    long peak = PeakRssMiB([&] { c.run(server.port()); });
    server.Join();
    std::printf("%s: peak RSS %ld MiB\n", c.why, peak);
    // PeakRssMiB returns -1 when it could not measure; without this check such a run would pass
    // the upper bound.
    EXPECT_GT(peak, 0);
    if (kRssIsTheClients) {
      // The figure includes the test program's own memory, so the bound is a coarse one, meant to
      // catch growth that follows the endless input.
      EXPECT_LT(peak, 256);
    }
  }
}

}  // namespace
}  // namespace envoy
