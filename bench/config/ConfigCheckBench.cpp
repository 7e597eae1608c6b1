// The configuration check (envoyd --check, envoyctl check) over stores of 1,000 and 100,000
// entries, each with an input filter and one in ten with sign-in settings: the check must grow
// linearly, and the large store should take well under 5 s.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "config/ConfigCheck.h"
#include "config/EntrySignIn.h"
#include "config/GatewayConfig.h"
#include "platform/FileSystem.h"
#include "platform/SettingsStore.h"

namespace envoy {
namespace {

// Builds scratch settings stores of a requested size and times the configuration check over them.
// The benchmark function asks one shared holder for a store; the holder builds it on the first
// request for that size and hands back the same one afterwards. The holder owns the stores and
// their scratch directory until the process exits, so the pointers it gives out are borrowed.
class CheckStores {
 public:
  ~CheckStores() {
    // The stores go first, so that none is still open on a file in the directory when it is
    // removed.
    stores_.clear();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  SettingsStore* Get(int entries) {
    for (auto& [count, store] : stores_) {
      if (count == entries) return store.get();
    }
    // The directory and its two helper files are shared by stores of every size, so only the first
    // call makes them.
    if (dir_.empty()) {
      // A writable array, because mkdtemp puts the final name in place of the X's.
      char dir[] = "/tmp/envoy-check-bench-XXXXXX";
      if (!mkdtemp(dir)) return nullptr;
      dir_ = dir;
      std::ofstream(dir_ + "/filter") << "#!/bin/sh\ncat\n";
      std::ofstream(dir_ + "/cert.pem") << "-----BEGIN CERTIFICATE-----\n";
    }
    std::unique_ptr<SettingsStore> store;
    if (SettingsStore::Open(dir_ + "/store-" + std::to_string(entries) + ".db", &store,
                            nullptr) != kStoreOk) {
      return nullptr;
    }
    store->BeginTransaction();
    StoreKey product, mappings, filter;
    store->CreateKey(Hive::LocalMachine, kProductKeyPath, &product);
    store->CreateKey(Hive::LocalMachine, std::string(kProductKeyPath) + "\\" + kMappingsKeyName,
                     &mappings);
    store->CreateKey(Hive::ClassesRoot, "Bench.Filter", &filter);
    store->SetValue(filter, "LocalServer", StoreValue{kRegSz, dir_ + "/filter" + '\0'});
    // The stored text counts its closing NUL, so "gw" is kept as three bytes.
    auto sz = [](const std::string& text) { return StoreValue{kRegSz, text + '\0'}; };
    for (int i = 0; i < entries; ++i) {
      const std::string name = "Service " + std::to_string(i);
      // Entry 123 polls pop23.example as box123 and logs to 123.log: mailboxes are distinct, but
      // the POP3 hosts repeat after 100.
      store->SetValue(mappings, name,
                      sz("pop" + std::to_string(i % 100) + ".example;110;box" + std::to_string(i) +
                         ";c2VjcmV0;http://soap.example/service;urn:op;smtp.example;25;"
                         "gw.example;gw@example;1;/var/log/envoy/" +
                         std::to_string(i) + ".log;1;0;Bench.Filter;"));
      // Gives 100 entries with sign-in settings in the store of 1,000, and 10,000 in that of
      // 100,000.
      if (i % 10 == 0) {
        StoreKey key;
        store->CreateKey(Hive::LocalMachine, EntrySignInKeyPath(name), &key);
        store->SetValue(key, kSmtpUserValue, sz("gw"));
        store->SetValue(key, kSmtpPasswordValue, sz("secret"));
        store->SetValue(key, kTlsClientCertFileValue, sz(dir_ + "/cert.pem"));
        store->SetValue(key, kTlsClientKeyFileValue, sz(dir_ + "/cert.pem"));
      }
    }
    store->CommitTransaction();
    stores_.emplace_back(entries, std::move(store));
    // Stays valid when the vector grows, since only the owning pointers move.
    return stores_.back().second.get();
  }

 private:
  std::string dir_;
  std::vector<std::pair<int, std::unique_ptr<SettingsStore>>> stores_;
};

CheckStores& Stores() {
  static CheckStores stores;
  return stores;
}

void BM_CheckConfiguration(benchmark::State& state) {
  // Fetched ahead of the loop, so building the store is not timed.
  SettingsStore* store = Stores().Get(static_cast<int>(state.range(0)));
  if (store == nullptr) {
    state.SkipWithError("cannot make the store");
    return;
  }
  size_t findings_count = 0;
  for (auto _ : state) {
    // Fresh on each pass, so the count reported is that of one check, not a running sum.
    std::vector<ConfigFinding> findings;
    std::string err;
    if (!CheckConfiguration(store, PosixFileSystem(), &findings, &err)) {
      state.SkipWithError(err.c_str());
      return;
    }
    findings_count = findings.size();
  }
  state.counters["findings"] = static_cast<double>(findings_count);
  state.counters["entries"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_CheckConfiguration)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace envoy
