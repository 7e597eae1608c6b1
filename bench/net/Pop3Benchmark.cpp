// Times Pop3Client::Connect over a Dovecot maildir holding (a) 1,000 messages of 10 KB and
// (b) one message of 64 MB, beside mpop (delivering to an mbox file, pipelining off) on the
// same mailbox refilled with the same messages. Prints one line per run. Pop3Client asks for
// UIDL as the session does.
//
// usage: bench_net_pop3 [rounds]   (needs dovecot-pop3d and mpop; run as root or as a user
// that Dovecot's auth process can reach the scratch directory as)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/Pop3Client.h"
#include "tests/peers/PeerProcess.h"

namespace {

using envoy::testing::AddMaildirMessage;
using envoy::testing::PeerProcess;
using envoy::testing::ScratchDirectory;
using Clock = std::chrono::steady_clock;

std::string MakeMessage(size_t size, int number) {
  std::string text = "From: <sender@example.com>\r\nTo: <soap@example.org>\r\nSubject: message " +
                     std::to_string(number) + "\r\n\r\n";
  std::string line =
      "<item>0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ</item>";
  size_t count = 0;
  while (text.size() + line.size() + 2 < size) {
    // Some lines begin with a dot, so dot-stuffing is exercised.
    text += (++count % 50 == 0 ? "." : "") + line + "\r\n";
  }
  return text;
}

bool Fill(const std::string& maildir, const std::vector<std::string>& messages) {
  for (const std::string& m : messages) {
    if (!AddMaildirMessage(maildir, m)) return false;
  }
  return true;
}

long PeakRssKb() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double RunMpop(const std::string& scratch, int port) {
  std::string config = scratch + "/mpoprc";
  std::string mbox = scratch + "/mbox";
  {
    std::ofstream f(config);
    f << "defaults\ntls off\npipelining off\nauth user\nonly_new off\nkeep off\n"
         "account bench\nhost 127.0.0.1\nport "
      << port << "\nuser alice\npassword alice-secret\ndelivery mbox " << mbox << "\n";
  }
  chmod(config.c_str(), 0600);
  std::filesystem::remove(mbox);
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("mpop", "mpop", "-q", "-C", config.c_str(), "bench", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "mpop failed (status %d)\n", status);
    return -1;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 3;
  ScratchDirectory scratch;
  PeerProcess dovecot;
  std::string error;
  if (!dovecot.Start("dovecot_peer.py", scratch.path() + "/dovecot", {"alice:alice-secret"},
                     &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const std::string maildir = scratch.path() + "/dovecot/mail/alice";
  const std::string port = std::to_string(dovecot.port());

  struct Load {
    const char* name;
    std::vector<std::string> messages;
  };
  std::vector<Load> loads(2);
  loads[0].name = "1000 x 10 KB";
  for (int i = 0; i < 1000; ++i) loads[0].messages.push_back(MakeMessage(10 * 1024, i));
  loads[1].name = "1 x 64 MB";
  loads[1].messages.push_back(MakeMessage(64u << 20, 0));

  printf("%-14s %-10s %10s %10s %8s\n", "mailbox", "client", "seconds", "MB/s", "msgs");
  for (const Load& load : loads) {
    double bytes = 0;
    for (const std::string& m : load.messages) bytes += static_cast<double>(m.size());
    for (int round = 0; round < rounds; ++round) {
      if (!Fill(maildir, load.messages)) return 1;
      long rss_before = PeakRssKb();
      // As the session retrieves: every line handed over as it arrives, nothing kept.
      envoy::Pop3Client client;
      client.SetSizeLimit(uint64_t{128} << 20);
      size_t retrieved = 0;
      size_t listed = 0;
      uint64_t line_bytes = 0;
      envoy::Pop3Hooks hooks;
      // The session asks for UIDL too: the listing is checked and handed over.
      hooks.listing = [&](const std::vector<std::pair<int32_t, std::string>>& ids) {
        listed = ids.size();
      };
      hooks.message_line = [&](std::string_view line) {
        line_bytes += line.size() + 2;
        return true;
      };
      hooks.message_retrieved = [&](int32_t) {
        ++retrieved;
        return true;
      };
      client.SetHooks(hooks);
      auto start = Clock::now();
      bool ok = client.Connect("127.0.0.1", port, "alice", "alice-secret");
      double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!ok || retrieved != load.messages.size() || listed != load.messages.size()) {
        fprintf(stderr, "Pop3Client failed\n");
        return 1;
      }
      printf("%-14s %-10s %10.3f %10.1f %8zu   (peak RSS %+ld KB)\n", load.name, "Pop3Client",
             seconds, bytes / seconds / 1e6, retrieved, PeakRssKb() - rss_before);

      if (!Fill(maildir, load.messages)) return 1;
      double mpop = RunMpop(scratch.path(), dovecot.port());
      if (mpop < 0) return 1;
      printf("%-14s %-10s %10.3f %10.1f %8zu\n", load.name, "mpop", mpop, bytes / mpop / 1e6,
             load.messages.size());
      fflush(stdout);
    }
  }
  return 0;
}
