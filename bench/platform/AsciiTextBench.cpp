// The %XX codec and the decimal reader of platform/AsciiText over texts of 1 KiB to 4 MiB.
// Each must grow linearly with the text: the rate (bytes per second) stays the same from the
// smallest size to the largest, and the fitted complexity is O(N).
//
// Texts: keys of mixed octets (half of them escaped), and a run of decimal numbers of one to
// twenty digits separated by blanks, read one after another as the record readers read them.
#include <cstdint>
#include <string>
#include <string_view>

#include "benchmark/benchmark.h"
#include "platform/AsciiText.h"

namespace envoy {
namespace {

// Octets of every kind, about half of which the escaped form escapes.
std::string MixedOctets(size_t size) {
  std::string text;
  text.reserve(size);
  for (size_t i = 0; text.size() < size; ++i) {
    text.push_back(i % 2 == 0 ? static_cast<char>('a' + i % 26) : static_cast<char>(i * 37 % 256));
  }
  return text;
}

std::string Numbers(size_t size) {
  std::string text;
  text.reserve(size + 24);
  uint64_t value = 1;
  while (text.size() < size) {
    text += std::to_string(value) + " ";
    value = value > UINT64_MAX / 8 ? 1 : value * 7 + 3;
  }
  return text;
}

void Sizes(benchmark::internal::Benchmark* bench) {
  bench->RangeMultiplier(8)->Range(1 << 10, 4 << 20)->Complexity(benchmark::oN);
}

void BM_PercentEscaped(benchmark::State& state) {
  const std::string text = MixedOctets(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(PercentEscaped(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PercentEscaped)->Apply(Sizes);

void BM_PercentUnescape(benchmark::State& state) {
  const std::string escaped = PercentEscaped(MixedOctets(static_cast<size_t>(state.range(0))));
  std::string out;
  for (auto _ : state) {
    if (!PercentUnescape(escaped, &out)) state.SkipWithError("not readable");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(escaped.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PercentUnescape)->Apply(Sizes);

void BM_PercentDecodedLeniently(benchmark::State& state) {
  const std::string escaped = PercentEscaped(MixedOctets(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(PercentDecodedLeniently(escaped));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(escaped.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PercentDecodedLeniently)->Apply(Sizes);

void BM_ConsumeDecimal(benchmark::State& state) {
  const std::string text = Numbers(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string_view rest = text;
    uint64_t sum = 0;
    uint64_t value = 0;
    while (ConsumeDecimal(&rest, &value)) {
      sum += value;
      rest.remove_prefix(1);  // the blank
    }
    if (!rest.empty()) state.SkipWithError("stopped early");
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ConsumeDecimal)->Apply(Sizes);

}  // namespace
}  // namespace envoy
