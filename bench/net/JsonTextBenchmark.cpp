// What reading a JSON text costs, by its size and shape: a token response (about 2 KB), and
// texts of 0.1, 1 and 10 MB made of many members, of one long string with escapes, and of deep
// arrays (64 levels, many times). The figure is the median of five rounds, as MB/s and ns per
// octet, so that a cost that grows faster than the text shows as a falling rate.
//
// usage: bench_net_json [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/JsonText.h"

namespace {

std::string Members(size_t size) {
  std::string text = "{";
  for (size_t i = 0; text.size() < size; ++i) {
    if (i > 0) text += ',';
    text += "\"member" + std::to_string(i) + "\":[\"value\",12345,true,null,{\"x\":-1.5e3}]";
  }
  return text + "}";
}

std::string LongString(size_t size) {
  std::string text = "\"";
  while (text.size() < size) text += "plain text \\u00e9\\n\\\"caf\xC3\xA9\\\" ";
  return text + "\"";
}

std::string Deep(size_t size) {
  std::string one = std::string(63, '[') + "1" + std::string(63, ']');
  std::string text = "[";
  while (text.size() < size) text += one + ",";
  text.back() = ']';
  return text;
}

void Measure(const char* shape, const std::string& text, int rounds) {
  std::vector<double> seconds;
  for (int round = 0; round < rounds; ++round) {
    envoy::JsonValue value;
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    if (!envoy::ParseJson(text, &value, &err)) {
      std::fprintf(stderr, "%s: %s\n", shape, err.c_str());
      std::exit(1);
    }
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  std::printf("%-12s %10zu octets %9.3f ms %8.1f MB/s %6.2f ns/octet\n", shape, text.size(),
              median * 1e3, text.size() / median / 1e6, median * 1e9 / text.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Measure("token", Members(2000), rounds * 100);
  for (size_t size : {size_t{100} << 10, size_t{1} << 20, size_t{10} << 20}) {
    Measure("members", Members(size), rounds);
    Measure("string", LongString(size), rounds);
    Measure("deep", Deep(size), rounds);
  }
  return 0;
}
