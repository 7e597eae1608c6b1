// What a server that never lets a sign-in end costs the client: for SMTP AUTH, POP3 AUTH and
// IMAP AUTHENTICATE, a server on loopback answers every line after the command with another
// challenge, up to `cap` of them (so that a client without a bound ends at all). For each
// protocol the figure is, per conversation, the challenges the server sent (each answered by a
// line of the client's, but for the last one when the client cut the exchange off), and
// the CPU time and wall time of the client's thread (median of `rounds` conversations).
//
// usage: bench_net_endless_sign_in [rounds] [cap]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/ImapClient.h"
#include "net/Pop3Client.h"
#include "net/SmtpClient.h"
#include "net/testing/FixedTokenSource.h"
#include "net/testing/ScriptedServer.h"

namespace {

using envoy::testing::ScriptedServer;

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Figures {
  std::vector<double> cpu_ms, wall_ms;
  std::vector<long> lines;
};

void Measure(const char* name, int rounds, long cap, const std::string& greeting,
             const std::vector<std::string>& first, const std::string& challenge,
             const std::function<void(int port)>& converse) {
  Figures figures;
  for (int round = 0; round < rounds; ++round) {
    long answered = 0;
    ScriptedServer server(
        envoy::testing::AnswerEveryLine(greeting, first, challenge, cap, &answered));
    const double cpu = ThreadCpuSeconds();
    const auto wall = std::chrono::steady_clock::now();
    converse(server.port());
    figures.cpu_ms.push_back((ThreadCpuSeconds() - cpu) * 1e3);
    figures.wall_ms.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count() * 1e3);
    server.Join();
    figures.lines.push_back(answered);
  }
  auto median = [](auto values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  std::printf("%-26s %8ld challenges sent %9.3f ms CPU %9.3f ms wall per conversation\n", name,
              median(figures.lines), median(figures.cpu_ms), median(figures.wall_ms));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const long cap = argc > 2 ? std::max(1L, std::atol(argv[2])) : 100000;
  std::printf("a server that challenges every line, at most %ld times; median of %d\n", cap,
              rounds);
  // The reports are not what is measured: each client's go nowhere.
  const auto quiet = [](const std::string&) {};

  const auto smtp = [&](int port) {
    envoy::SmtpClient client(envoy::kSmtpDefaultPort, 20000);
    client.SetReportSink(quiet);
    client.SetSignIn({.user = "gw@example.org", .password = "pw"});
    client.SendMail("127.0.0.1", std::to_string(port), "a@example.org", "b@example.org",
                    "client.example", "Subject: x\r\n\r\nbody\r\n");
  };
  Measure("SMTP AUTH PLAIN", rounds, cap, "220 hi\r\n", {"250-peer\r\n250 AUTH PLAIN\r\n"},
          "334 \r\n", smtp);
  Measure("SMTP AUTH LOGIN", rounds, cap, "220 hi\r\n", {"250-peer\r\n250 AUTH LOGIN\r\n"},
          "334 \r\n", smtp);
  Measure("POP3 AUTH XOAUTH2", rounds, cap, "+OK ready\r\n", {"+OK\r\nSASL XOAUTH2\r\n.\r\n"},
          "+ \r\n", [&](int port) {
            auto tokens =
                std::make_shared<envoy::testing::FixedTokenSource>(std::vector<std::string>{"tok"});
            envoy::Pop3Client client(envoy::kPop3DefaultPort, 20000);
            client.SetReportSink(quiet);
            client.SetSignIn({tokens, ""});
            client.Connect("127.0.0.1", std::to_string(port), "alice", "pw");
          });
  Measure("IMAP AUTHENTICATE PLAIN", rounds, cap,
          "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN LOGINDISABLED] ready\r\n", {}, "+ \r\n",
          [&](int port) {
            envoy::ImapClient client(20000);
            client.SetReportSink(quiet);
            client.Connect("imap://127.0.0.1/INBOX", std::to_string(port), "alice", "pw");
          });
  Measure("IMAP AUTHENTICATE XOAUTH2", rounds, cap,
          "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] ready\r\n", {}, "+ \r\n",
          [&](int port) {
            auto tokens =
                std::make_shared<envoy::testing::FixedTokenSource>(std::vector<std::string>{"tok"});
            envoy::ImapClient client(20000);
            client.SetReportSink(quiet);
            client.SetSignIn({tokens, ""});
            client.Connect("imap://127.0.0.1/INBOX", std::to_string(port), "alice", "pw");
          });
  return 0;
}
