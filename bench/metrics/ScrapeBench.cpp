// A scrape of 1,000 mailboxes over HTTP: the metrics listener and the text of a registry with
// every number set, fetched by a client on loopback as Prometheus would, many times over.
//
// usage: metrics_scrape_bench [MAILBOXES [SCRAPES [LIMIT_MS]]]   (defaults 1000, 50, 50)
//
// Prints the median and the slowest scrape, the render alone, and the size of the text; exits
// 1 when the median scrape takes LIMIT_MS or more. Sessions count meanwhile on four threads,
// so the scrape is measured against the writes it shares the numbers with. (The sanitizer
// builds run it with a limit of 250 ms: they check it, not its speed.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/Metrics.h"
#include "platform/MetricsListener.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One GET /metrics; the size of the answer, 0 on failure.
size_t Scrape(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return 0;
  }
  const char request[] = "GET /metrics HTTP/1.1\r\nHost: localhost\r\nAccept: text/plain\r\n\r\n";
  if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) {
    close(fd);
    return 0;
  }
  size_t total = 0;
  char buffer[65536];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) total += static_cast<size_t>(n);
  close(fd);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int mailboxes = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int scrapes = argc > 2 ? std::atoi(argv[2]) : 50;
  const double limit_ms = argc > 3 ? std::atof(argv[3]) : 50;

  envoy::MetricsRegistry registry;
  std::vector<envoy::MailboxMetrics*> boxes;
  for (int i = 0; i < mailboxes; ++i) {
    envoy::MailboxMetrics* box = registry.AddMailbox("mailbox-" + std::to_string(i));
    box->CountPoll(true, 1700000000);
    box->SetQueuedReplies(static_cast<uint64_t>(i % 7), 1700000000 - i);
    boxes.push_back(box);
  }
  for (int i = 0; i < 200; ++i) {
    registry.CountConnectionFailure("smtp" + std::to_string(i) + ".example:25", "refused");
  }

  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Far more than sessions count (a hundred thousand a second each), yet leaving the CPU
      // to the scrape on a machine of two cores.
      for (size_t i = static_cast<size_t>(t); !done.load(std::memory_order_relaxed); i += 4) {
        envoy::MailboxMetrics* box = boxes[i % boxes.size()];
        box->CountRequest(envoy::RequestOutcome::kAnswered);
        box->CountReply(envoy::ReplyOutcome::kDelivered);
        registry.smtp_seconds().Observe(0.002);
        if (i % 400 == static_cast<size_t>(t)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }

  envoy::MetricsListener listener;
  std::string err;
  if (!listener.Start("127.0.0.1:0", [&registry] { return registry.Render(envoy::MetricsNow()); },
                      &err)) {
    std::fprintf(stderr, "metrics_scrape_bench: %s\n", err.c_str());
    return 2;
  }
  std::vector<double> times;
  size_t bytes = 0;
  for (int i = 0; i < scrapes; ++i) {
    const auto start = Clock::now();
    bytes = Scrape(listener.port());
    times.push_back(Ms(Clock::now() - start));
  }
  std::vector<double> renders;
  for (int i = 0; i < scrapes; ++i) {
    const auto start = Clock::now();
    const std::string text = registry.Render(envoy::MetricsNow());
    renders.push_back(Ms(Clock::now() - start));
    bytes = std::max(bytes, text.size());
  }
  done.store(true);
  for (std::thread& writer : writers) writer.join();
  listener.Stop();

  std::sort(times.begin(), times.end());
  std::sort(renders.begin(), renders.end());
  const double median = times[times.size() / 2];
  std::printf("%d mailboxes, %d scrapes over HTTP: median %.2f ms, slowest %.2f ms; render alone "
              "median %.2f ms; %zu bytes\n",
              mailboxes, scrapes, median, times.back(), renders[renders.size() / 2], bytes);
  if (bytes == 0 || median >= limit_ms) {
    std::printf("FAILED: the median scrape should take under %.0f ms\n", limit_ms);
    return 1;
  }
  return 0;
}
