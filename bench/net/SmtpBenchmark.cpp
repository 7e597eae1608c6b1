// 1,000 SMTP conversations (HELO, MAIL, RCPT, DATA, a 2 KB message, QUIT) against a fast local
// sink of its own, by SmtpClient and beside it by Python's smtplib doing the same, and by a bare
// blocking client (seven round trips, no waits, no deadlines) that shows the floor any client
// reaches against this sink. Then the same conversations by SmtpClient signing in (EHLO and
// AUTH PLAIN instead of HELO: one round trip more, and one report per conversation, which goes
// to a sink that only counts it, as the system log would take it).
//
// The whole run (sink, clients, the Python child) is pinned to one CPU by default: the figures
// are then the CPU cost of a conversation, which is what a client controls, and repeat within a
// few per cent. Spread over CPUs, each of the seven round trips waits for two cross-CPU wake-ups,
// which cost the same for every client and vary with the machine's load.
//
// usage: bench_net_smtp [--spread] [conversations]
//        bench_net_smtp --sink     (only the sink: prints "READY <port>", serves until stdin
//        closes)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "net/SmtpClient.h"
#include "platform/AsciiCase.h"
#include "platform/LogEvent.h"

namespace {

using Clock = std::chrono::steady_clock;

// An SMTP sink: answers every command at once, swallows the message, one connection at a time.
class SmtpSink {
 public:
  SmtpSink() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 64);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SmtpSink() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  long messages() const { return messages_; }

 private:
  void Serve() {
    while (!stopping_) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Talk(fd);
      close(fd);
    }
  }
  static void Reply(int fd, const char* text) { send(fd, text, strlen(text), MSG_NOSIGNAL); }
  void Talk(int fd) {
    Reply(fd, "220 sink ready\r\n");
    std::string buffer;
    bool in_data = false;
    char chunk[65536];
    for (;;) {
      if (in_data) {
        size_t end = buffer.find("\r\n.\r\n");
        size_t at_start = buffer.rfind(".\r\n", 0);
        if (at_start == 0) end = 0;
        if (end != std::string::npos) {
          buffer.erase(0, end == 0 ? 3 : end + 5);
          in_data = false;
          ++messages_;
          Reply(fd, "250 queued\r\n");
          continue;
        }
      } else {
        size_t end = buffer.find("\r\n");
        if (end != std::string::npos) {
          std::string verb = buffer.substr(0, 4);
          for (char& c : verb) c = envoy::AsciiUpper(c);
          buffer.erase(0, end + 2);
          if (verb == "DATA") {
            in_data = true;
            Reply(fd, "354 go on\r\n");
          } else if (verb == "EHLO") {
            Reply(fd, "250-sink\r\n250-8BITMIME\r\n250 AUTH PLAIN LOGIN\r\n");
          } else if (verb == "AUTH") {
            Reply(fd, "235 2.7.0 ok\r\n");
          } else if (verb == "QUIT") {
            Reply(fd, "221 bye\r\n");
            return;
          } else {
            Reply(fd, "250 ok\r\n");
          }
          continue;
        }
      }
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  int listener_;
  int port_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> messages_{0};
  std::thread thread_;
};

// The floor: blocking socket, one send per command, one recv per reply, nothing else.
bool BareConversation(int port, const std::string& message) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  char reply[512];
  auto answer = [&] { return ok && recv(fd, reply, sizeof reply, 0) > 0; };
  auto say = [&](const std::string& text) {
    ok = ok && send(fd, text.data(), text.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(text.size());
    return answer();
  };
  ok = answer() && say("HELO gateway.example.org\r\n") &&
       say("MAIL FROM: <gateway@example.org>\r\n") && say("RCPT TO: <bob@example.com>\r\n") &&
       say("DATA\r\n") && say(message + ".\r\n") && say("QUIT\r\n");
  close(fd);
  return ok;
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

std::string Message() {
  std::string text =
      "From: <gateway@example.org>\r\nTo: <bob@example.com>\r\nSubject: reply\r\n\r\n";
  while (text.size() < 2048)
    text += "<soap:Body>0123456789 abcdefghijklmnopqrstuvwxyz</soap:Body>\r\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--sink") == 0) {
    // Only the sink, for other clients: serves until standard input closes.
    SmtpSink sink;
    printf("READY %d\n", sink.port());
    fflush(stdout);
    char ignored[256];
    while (fread(ignored, 1, sizeof ignored, stdin) > 0) {
    }
    return 0;
  }
  bool spread = argc > 1 && strcmp(argv[1], "--spread") == 0;
  if (spread) {
    --argc;
    ++argv;
  }
  int count = argc > 1 ? atoi(argv[1]) : 1000;
  if (!spread) {
    // Pinned before the sink's thread and the Python child exist: they inherit the CPU.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
      int first = 0;
      while (first < CPU_SETSIZE && !CPU_ISSET(first, &cpus)) ++first;
      CPU_ZERO(&cpus);
      CPU_SET(first, &cpus);
      sched_setaffinity(0, sizeof cpus, &cpus);
      printf("pinned to CPU %d (--spread leaves placement to the scheduler)\n", first);
    }
  }
  // The sink runs in a process of its own, so that every client, smtplib included, is a
  // process switch away from it (a thread of this process would be cheaper to switch to for
  // the clients in here alone).
  fflush(stdout);  // nothing buffered is copied into the child
  int to_sink[2], from_sink[2];
  if (pipe2(to_sink, O_CLOEXEC) != 0 || pipe2(from_sink, O_CLOEXEC) != 0) return 1;
  const pid_t sink_pid = fork();
  if (sink_pid < 0) return 1;
  if (sink_pid == 0) {
    close(to_sink[1]);
    close(from_sink[0]);
    SmtpSink sink;
    const std::string ready = std::to_string(sink.port()) + "\n";
    if (write(from_sink[1], ready.data(), ready.size()) < 0) _exit(1);
    char ignored[64];
    while (read(to_sink[0], ignored, sizeof ignored) > 0) {
    }
    _exit(0);  // its thread ends with the process
  }
  close(to_sink[0]);
  close(from_sink[1]);
  char ready[32] = {};
  if (read(from_sink[0], ready, sizeof ready - 1) <= 0) return 1;
  close(from_sink[0]);
  const int sink_port = atoi(ready);
  const std::string port = std::to_string(sink_port);
  const std::string message = Message();

  // Best of three rounds each, to keep the other load of the machine out of the figures.
  envoy::SmtpClient client;
  double ours = 1e9;
  double cpu = 1e9;  // the client thread's own CPU time (user and system), best round
  for (int round = 0; round < 3; ++round) {
    const double cpu_start = ThreadCpuSeconds();
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (!client.SendMail("127.0.0.1", port, "gateway@example.org", "bob@example.com",
                           "gateway.example.org", message)) {
        fprintf(stderr, "SendMail failed\n");
        return 1;
      }
    }
    ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start).count());
    cpu = std::min(cpu, ThreadCpuSeconds() - cpu_start);
  }
  printf("SmtpClient  %d conversations in %.3f s: %.0f per second, %.1f us CPU each\n", count,
         ours, count / ours, cpu * 1e6 / count);

  // The same, signing in.
  class CountingSink : public envoy::LogSink {
   public:
    void Write(std::string_view) override { ++texts; }
    long texts = 0;
  } reports;
  envoy::LogSink* previous = envoy::SetLogSink(&reports);
  envoy::SmtpClient signing;
  signing.SetSignIn({.user = "gateway@example.org", .password = "bench-secret"});
  double signed_in = 1e9;
  double signed_cpu = 1e9;
  for (int round = 0; round < 3; ++round) {
    const double cpu_start = ThreadCpuSeconds();
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (!signing.SendMail("127.0.0.1", port, "gateway@example.org", "bob@example.com",
                            "gateway.example.org", message)) {
        fprintf(stderr, "SendMail with AUTH failed\n");
        return 1;
      }
    }
    signed_in = std::min(signed_in, std::chrono::duration<double>(Clock::now() - start).count());
    signed_cpu = std::min(signed_cpu, ThreadCpuSeconds() - cpu_start);
  }
  envoy::SetLogSink(previous);
  printf(
      "with AUTH   %d conversations in %.3f s: %.0f per second, %.1f us CPU each "
      "(%.2f x the time without, %ld reports)\n",
      count, signed_in, count / signed_in, signed_cpu * 1e6 / count, signed_in / ours,
      reports.texts);

  double bare = 1e9;
  double bare_cpu = 1e9;
  for (int round = 0; round < 3; ++round) {
    const double cpu_start = ThreadCpuSeconds();
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (!BareConversation(sink_port, message)) {
        fprintf(stderr, "bare conversation failed\n");
        return 1;
      }
    }
    bare = std::min(bare, std::chrono::duration<double>(Clock::now() - start).count());
    bare_cpu = std::min(bare_cpu, ThreadCpuSeconds() - cpu_start);
  }
  printf("bare floor  %d conversations in %.3f s: %.0f per second, %.1f us CPU each\n", count,
         bare, count / bare, bare_cpu * 1e6 / count);

  std::string script =
      "import smtplib, sys, time\n"
      "port, count = int(sys.argv[1]), int(sys.argv[2])\n"
      "text = sys.stdin.buffer.read()\n"
      "best = None\n"
      "cpu = None\n"
      "for round in range(3):\n"
      "    start = time.monotonic()\n"
      "    cpu_start = time.process_time()\n"
      "    for i in range(count):\n"
      "        s = smtplib.SMTP('127.0.0.1', port, local_hostname='gateway.example.org')\n"
      "        s.helo('gateway.example.org')\n"
      "        s.sendmail('gateway@example.org', ['bob@example.com'], text)\n"
      "        s.quit()\n"
      "    took = time.monotonic() - start\n"
      "    used = time.process_time() - cpu_start\n"
      "    best = took if best is None else min(best, took)\n"
      "    cpu = used if cpu is None else min(cpu, used)\n"
      "print('%.6f %.6f' % (best, cpu))\n";
  char folder[] = "/tmp/envoy-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string script_path = std::string(folder) + "/smtplib_bench.py";
  const std::string message_path = std::string(folder) + "/message.eml";
  {
    std::ofstream(script_path) << script;
    std::ofstream(message_path, std::ios::binary) << message;
  }
  std::string command = "/usr/bin/python3 " + script_path + " " + port + " " +
                        std::to_string(count) + " < " + message_path;
  FILE* python = popen(command.c_str(), "r");
  double theirs = -1;
  double their_cpu = 0;
  if (python == nullptr || fscanf(python, "%lf %lf", &theirs, &their_cpu) != 2) theirs = -1;
  if (python != nullptr) pclose(python);
  std::filesystem::remove_all(folder);
  close(to_sink[1]);  // the sink ends
  waitpid(sink_pid, nullptr, 0);
  if (theirs <= 0) {
    fprintf(stderr, "smtplib run failed\n");
    return 1;
  }
  printf("smtplib     %d conversations in %.3f s: %.0f per second, %.1f us CPU each\n", count,
         theirs, count / theirs, their_cpu * 1e6 / count);
  printf("ratio       %.2f x smtplib's rate (the bare floor: %.2f x)\n", theirs / ours,
         theirs / bare);
  printf("client CPU  smtplib spends %.2f x SmtpClient's (and %.2f x the bare floor's)\n",
         their_cpu / cpu, their_cpu / bare_cpu);
  return 0;
}
