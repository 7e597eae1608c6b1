// What reading the queue counts at start costs (ReadSpoolAtStart, before READY): a spool with
// 10,000 queued replies (and 10 with 1,000, for the growth), read cold each iteration as envoyd
// reads it once. It should stay well under 1 s.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "benchmark/benchmark.h"
#include "platform/FileSystem.h"
#include "platform/Metrics.h"
#include "session/OutboundQueue.h"
#include "session/SpoolAtStart.h"

namespace envoy {
namespace {

// Fills a fresh temporary directory through OutboundQueue itself, so the files have the form the
// queue writes. An empty directory_ is the sign that the setup failed: the constructor has no
// other way to report it, and the benchmark tests for it before timing.
class QueuedSpool {
 public:
  explicit QueuedSpool(int replies) {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/envoy-spool-bench-XXXXXX";
    if (!mkdtemp(dir)) return;
    directory_ = dir;
    OutboundQueue queue(directory_);
    std::string err;
    queue.Recover(&err);
    const std::string message(2048, 'x');
    for (int i = 0; i < replies; ++i) {
      QueuedReply reply;
      // Each reply gets its own pair of times, 3600 apart: reply 5 has 1767000005 and 1767003605.
      reply.first_attempt = 1767000000 + i;
      reply.next_attempt = 1767003600 + i;
      reply.attempts = 1;
      reply.outcome = 'c';
      reply.recipient = "r" + std::to_string(i) + "@client.example";
      reply.sender = "gw@example.org";
      reply.summary = "FROM: <r@client.example> TO: <gw@example.org>";
      reply.request = "<q/>";
      reply.response = "<a/>";
      reply.message = message;
      if (!queue.Push(&reply, &err)) {
        directory_.clear();
        return;
      }
    }
  }
  ~QueuedSpool() {
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }
  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
};

void BM_ReadSpoolAtStart(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count.
  // Static spools are filled once per process, before the timed loop.
  static QueuedSpool* small = new QueuedSpool(1000);
  static QueuedSpool* large = new QueuedSpool(10000);
  const QueuedSpool* spool = state.range(0) == 1000 ? small : large;
  if (spool->directory().empty()) {
    state.SkipWithError("cannot fill the spool");
    return;
  }
  MetricsRegistry registry;
  MailboxMetrics* metrics = registry.AddMailbox("bench");
  // Declared outside the loop so that the counters below can report what the last read found.
  SpoolAtStart found;
  for (auto _ : state) {
    std::string err;
    if (!ReadSpoolAtStart(spool->directory(), 1767000000, PosixFileSystem(), metrics, &found,
                          &err)) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  state.counters["replies"] = static_cast<double>(found.replies);
  state.counters["gauge"] = static_cast<double>(metrics->queued_replies());
}
BENCHMARK(BM_ReadSpoolAtStart)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace envoy
