// GatewayConfig::ReadSettings over stores of 1,000 and 100,000 entries. Reading must grow
// linearly with the number of entries: the second case should take about 100 times the first.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"
#include "config/GatewayConfig.h"
#include "platform/SettingsStore.h"

namespace envoy {
namespace {

// One scratch store per size, filled once, removed at exit.
class BenchStores {
 public:
  // The stores go first, so that no store is still open on a file when the directory is removed.
  // `dir_` is empty if no directory was ever made, and then there is nothing to remove.
  ~BenchStores() {
    stores_.clear();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // `shuffled`: entries written in an order unrelated to their names; otherwise in table
  // order, as the configuration tool saves them.
  SettingsStore* Get(int entries, bool shuffled) {
    // The sign keeps the two orders apart in one map: 1000 is the store in name order, -1000 the
    // shuffled one of the same size, in store-1000.db and store--1000.db.
    int id = shuffled ? -entries : entries;
    auto found = stores_.find(id);
    if (found != stores_.end()) return found->second.get();
    if (dir_.empty()) {
      char dir[] = "/tmp/envoy-bench-XXXXXX";
      if (!mkdtemp(dir)) return nullptr;
      dir_ = dir;
    }
    std::unique_ptr<SettingsStore> store;
    std::string path = dir_ + "/store-" + std::to_string(id) + ".db";
    if (SettingsStore::Open(path, &store, nullptr) != kStoreOk) return nullptr;
    StoreKey mappings;
    store->BeginTransaction();
    store->CreateKey(Hive::LocalMachine, std::string(kProductKeyPath) + "\\" + kMappingsKeyName,
                     &mappings);
    // The map sorts names as text, not by number: of 12 entries, "Service 10" and "Service 11"
    // come before "Service 2".
    std::map<std::string, int> names;
    for (int i = 0; i < entries; ++i) names["Service " + std::to_string(i)] = i;
    std::vector<std::string> order;
    for (const auto& [name, i] : names) order.push_back(name);
    if (shuffled) {
      // Swapping keeps every name exactly once, and the fixed multiplier gives the same order on
      // each run. With 1,000 entries, i = 1 swaps with 7919 % 1000 = 919.
      for (size_t i = 0; i < order.size(); ++i) std::swap(order[i], order[i * 7919 % order.size()]);
    }
    for (int i = 0; i < entries; ++i) {
      const std::string& name = order[static_cast<size_t>(i)];
      // `i` is the place in the writing order, not the number in the name, so host and log path
      // differ for each record.
      std::string record = "pop" + std::to_string(i) +
                           ".example;110;box;c2VjcmV0;http://soap.example/service;urn:op;"
                           "smtp.example;25;gw.example;gw@example;1;/var/log/envoy/" +
                           std::to_string(i) + ".log;1;0;;";
      store->SetValue(mappings, name, StoreValue{kRegSz, record + '\0'});
    }
    store->CommitTransaction();
    // The pointer is taken before the move empties `store`. The map keeps ownership, so callers
    // must not delete it.
    SettingsStore* raw = store.get();
    stores_[id] = std::move(store);
    return raw;
  }

 private:
  std::string dir_;
  std::map<int, std::unique_ptr<SettingsStore>> stores_;
};

// Built at the first call and shared by all cases, so a store is filled once even when the library
// runs a case several times.
BenchStores& Stores() {
  static BenchStores stores;
  return stores;
}

void ReadSettingsOf(benchmark::State& state, bool shuffled) {
  SettingsStore* store = Stores().Get(static_cast<int>(state.range(0)), shuffled);
  if (!store) {
    state.SkipWithError("cannot make the store");
    return;
  }
  for (auto _ : state) {
    // A new config for each pass, so no entries carry over; making and destroying it is part of
    // the measured time.
    GatewayConfig config;
    if (!config.ReadSettings(store)) state.SkipWithError("ReadSettings failed");
    benchmark::DoNotOptimize(config.Entries.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// As envoyd starts: open the store, read the settings once.
void BM_OpenAndReadSettings(benchmark::State& state) {
  // Only the path of this store is used below; it stays open while the loop opens the same file
  // again.
  SettingsStore* filled = Stores().Get(static_cast<int>(state.range(0)), false);
  if (!filled) {
    state.SkipWithError("cannot make the store");
    return;
  }
  for (auto _ : state) {
    std::unique_ptr<SettingsStore> store;
    GatewayConfig config;
    // If opening fails, `||` stops before `ReadSettings` is given the store.
    if (SettingsStore::Open(filled->file_path(), &store, nullptr) != kStoreOk ||
        !config.ReadSettings(store.get())) {
      state.SkipWithError("ReadSettings failed");
    }
    benchmark::DoNotOptimize(config.Entries.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReadSettings(benchmark::State& state) { ReadSettingsOf(state, false); }
void BM_ReadSettingsShuffled(benchmark::State& state) { ReadSettingsOf(state, true); }

BENCHMARK(BM_ReadSettings)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAndReadSettings)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
// The same sizes as `BM_ReadSettings`, so the two can be compared size by size to see what the
// order of writing costs.
BENCHMARK(BM_ReadSettingsShuffled)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace envoy
