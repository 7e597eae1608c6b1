// One call of a filter that answers its message unchanged, for messages of 1 KiB to 16 MiB:
//   BM_LibraryInHost     MessageFilter::Run on an InprocServer registration: envoy-filter-host
//                        is started, loads the library and answers over pipes (envoyd's way);
//   BM_LibraryInProcess  the same conversions and library call inside this process (the way
//                        envoyd called libraries before they moved to the host);
//   BM_Program           MessageFilter::Run on a LocalServer registration of a plain program.
// Each reports its cost per call and the fitted complexity over the sizes (expected O(N)).
//   BM_GigabyteAnswer    MessageFilter::Run on a program that prints 1 GiB, which fails at the
//                        bound on an answer: the counters give this process's peak resident
//                        memory during the call (peak_rss_MiB) and its growth over what was
//                        resident before (growth_MiB).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "filterhost/FilterLibrary.h"
#include "platform/SettingsStore.h"
#include "platform/FilterText.h"
#include "session/MessageFilter.h"

namespace {

using envoy::Hive;
using envoy::kRegSz;
using envoy::kStoreOk;
using envoy::SettingsStore;
using envoy::StoreKey;
using envoy::StoreValue;

// A request-like text with a letter outside ASCII on every line, so both conversions work.
std::string MakeMessage(size_t size) {
  const std::string line = "<item>caf\xC3\xA9 0123456789 abcdefghijklmnopqrstuvwxyz</item>\r\n";
  std::string text;
  text.reserve(size + line.size());
  while (text.size() < size) text += line;
  text.resize(size - size % line.size());
  return text;
}

// A settings store in a scratch directory with the two registrations.
class Registry {
 public:
  Registry() {
    char dir[] = "/tmp/envoy-filter-bench-XXXXXX";
    if (!mkdtemp(dir)) abort();
    dir_ = dir;
    path_ = dir_ + "/registry.db";
    std::unique_ptr<SettingsStore> store;
    std::string err;
    if (SettingsStore::Open(path_, &store, &err) != kStoreOk) abort();
    Register(store.get(), "Bench.Library", "InprocServer", ENVOY_PROBE_LIBRARY);
    Register(store.get(), "Bench.Program", "LocalServer", ENVOY_PROBE_PROGRAM);
    const std::string gigabyte = dir_ + "/gigabyte";
    std::ofstream(gigabyte) << "#!/usr/bin/python3\n"
                               "import sys\n"
                               "chunk = b'g' * 65536\n"
                               "for _ in range(16384):\n"
                               "    sys.stdout.buffer.write(chunk)\n";
    std::filesystem::permissions(gigabyte, std::filesystem::perms::owner_all);
    Register(store.get(), "Bench.Gigabyte", "LocalServer", gigabyte);
  }
  ~Registry() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  static void Register(SettingsStore* store, const std::string& prog_id, const std::string& name,
                       const std::string& value) {
    StoreKey key;
    if (store->CreateKey(Hive::ClassesRoot, prog_id, &key) != kStoreOk ||
        store->SetValue(key, name, StoreValue{kRegSz, value + '\0'}) != kStoreOk) {
      abort();
    }
  }
  std::string dir_;
  std::string path_;
};

const Registry& TheRegistry() {
  static const Registry registry;
  return registry;
}

void RunFilter(benchmark::State& state, const char* prog_id) {
  envoy::MessageFilter filter(TheRegistry().path());
  filter.SetHostPath(ENVOY_FILTER_HOST);
  const std::string original = MakeMessage(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string message = original;
    std::string why;
    if (!filter.Run(prog_id, "utf-8", true, &message, &why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}

void BM_LibraryInHost(benchmark::State& state) { RunFilter(state, "Bench.Library"); }
void BM_Program(benchmark::State& state) { RunFilter(state, "Bench.Program"); }

void BM_LibraryInProcess(benchmark::State& state) {
  const std::string original = MakeMessage(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::u16string units, answer;
    std::string result;
    if (!envoy::TextToFilterString(original, "utf-8", &units) ||
        envoy::CallFilterLibrary(ENVOY_PROBE_LIBRARY, units, true, &answer, nullptr) !=
            envoy::kFilterHostAnswered ||
        !envoy::FilterStringToText(answer, &result)) {
      state.SkipWithError("library call failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}

// A field of /proc/self/status given in kB ("VmHWM", "VmRSS"), in MiB.
double StatusMiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return 0;
}

void BM_GigabyteAnswer(benchmark::State& state) {
  envoy::MessageFilter filter(TheRegistry().path());
  double peak = 0;
  double growth = 0;
  for (auto _ : state) {
    // The peak is reset to what is resident now, so each call is judged on its own.
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = StatusMiB("VmRSS");
    std::string message = "<a/>";
    std::string why;
    if (filter.Run("Bench.Gigabyte", "utf-8", false, &message, &why) ||
        why.find("more than") == std::string::npos) {
      state.SkipWithError(("not cut off at the bound: " + why).c_str());
      break;
    }
    const double hwm = StatusMiB("VmHWM");
    peak = std::max(peak, hwm);
    growth = std::max(growth, hwm - before);
  }
  state.counters["peak_rss_MiB"] = peak;
  state.counters["growth_MiB"] = growth;
}

constexpr int64_t kSmallest = 1 << 10;
constexpr int64_t kLargest = 16 << 20;

BENCHMARK(BM_LibraryInProcess)
    ->RangeMultiplier(8)
    ->Range(kSmallest, kLargest)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_LibraryInHost)
    ->RangeMultiplier(8)
    ->Range(kSmallest, kLargest)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_Program)->RangeMultiplier(8)->Range(kSmallest, kLargest)->Complexity(benchmark::oN);
BENCHMARK(BM_GigabyteAnswer)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
