// What a stoppable host name lookup costs: ResolveServerWithin (the lookup on a thread of its
// own, waited for beside the stop signal) against ResolveServer inline, for a name the system
// resolves from its hosts file ("localhost") and for an address literal, which both look up
// inline. The figure is the median of five rounds of `lookups` each.
//
// usage: bench_net_lookup [lookups]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "net/HostLookup.h"
#include "net/StopSignal.h"

namespace {

double MedianMicroseconds(int lookups, const std::function<bool()>& lookup) {
  std::vector<double> rounds;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < lookups; ++i) {
      if (!lookup()) {
        std::fprintf(stderr, "lookup failed\n");
        std::exit(1);
      }
    }
    rounds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1e6 /
        lookups);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int lookups = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  envoy::StopSignal stop;
  envoy::ServerAddress address;
  for (const char* host : {"localhost", "127.0.0.1"}) {
    const double inline_us =
        MedianMicroseconds(lookups, [&] { return envoy::ResolveServer(host, 25, &address); });
    const double within_us = MedianMicroseconds(lookups, [&] {
      return envoy::ResolveServerWithin(host, 25, &stop, 5000, &address) ==
             envoy::LookupOutcome::kFound;
    });
    std::printf("%-10s inline %6.1f us, stoppable %6.1f us per lookup\n", host, inline_us,
                within_us);
  }
  return 0;
}
