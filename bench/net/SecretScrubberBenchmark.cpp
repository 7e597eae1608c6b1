// What quoting an endpoint's text costs: the scrubber of a client as the token source makes it
// (a client secret and a refresh token, each also form-encoded), over an error description of
// 160 octets, and over texts as large as an answer may be (64 KiB): an ordinary one, one full
// of base64 and percent escapes, and one made against the search (a refresh token of 16 KiB
// of 'a' and then 'b', over 'a's). The figure is the median of five rounds, as ns per octet,
// so that a cost that grows faster than the text shows as a rising figure.
//
// usage: bench_net_secret_scrubber [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/SecretScrubber.h"

namespace {

void Measure(const char* shape, const envoy::SecretScrubber& scrubber, const std::string& text,
             int rounds) {
  std::vector<double> seconds;
  size_t kept = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    kept += scrubber.Quote(text, 160).size();
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  std::printf("%-10s %8zu octets %10.1f us %7.2f ns/octet (%zu)\n", shape, text.size(),
              median * 1e6, median * 1e9 / text.size(), kept / rounds);
}

std::string Repeated(const std::string& piece, size_t size) {
  std::string text;
  while (text.size() < size) text += piece;
  text.resize(size);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  envoy::SecretScrubber client;
  for (const char* secret :
       {"Qx7!zK9#pW2$ vR-client-secret", "Qx7%21zK9%23pW2%24+vR-client-secret",
        "0.AX8AabcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-refresh-token"}) {
    client.Add(secret);
  }
  const std::string prose = "The client authentication failed: the client secret is not valid. ";
  const std::string encoded = "Authorization: Basic ZW52b3k6c2VjcmV0%2B%2F%3D and a%20b%2Cc ";
  Measure("short", client, Repeated(prose, 160), rounds * 1000);
  Measure("prose", client, Repeated(prose, 64 * 1024), rounds);
  Measure("encoded", client, Repeated(encoded, 64 * 1024), rounds);
  envoy::SecretScrubber hostile;
  hostile.Add(std::string(16 * 1024, 'a') + "b");
  Measure("hostile", hostile, std::string(64 * 1024, 'a'), rounds);
  return 0;
}
