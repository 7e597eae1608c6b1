// envoycfg with 10,000 stored entries: the time from starting the control panel until its
// window is shown (store opened, entries loaded, rows filled), and the time OK takes to save
// them all (one store transaction). Both should stay well under a second.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <chrono>
#include <memory>

#include "tool/ControlPanelDialog.h"
#include "tool/GuiTestSupport.h"
#include "tool/Templates.h"

namespace envoy {
namespace {

constexpr int kEntries = 10000;

// A scratch store holding kEntries entries, written in one transaction.
std::unique_ptr<ScratchRoot> MakeStore() {
  auto root = std::make_unique<ScratchRoot>();
  std::unique_ptr<SettingsStore> store = root->OpenStore();
  StoreKey mappings;
  store->BeginTransaction();
  store->CreateKey(Hive::LocalMachine, std::string(kProductKeyPath) + "\\" + kMappingsKeyName,
                   &mappings);
  for (int i = 0; i < kEntries; ++i) {
    const std::string n = std::to_string(i);
    std::string record = MakeRecord(
        {"pop" + n + ".example.com", "110", "box" + n, "secret", "http://soap.example.com/svc" + n,
         "urn:svc#Call", "smtp.example.com", "25", "gateway.example.com", "gateway@example.com",
         i % 3 ? "1" : "0", "/var/log/envoy/svc" + n + ".log", "1", "0", "", ""});
    record.push_back('\0');
    store->SetValue(mappings, "Service " + n, StoreValue{kRegSz, record});
  }
  store->CommitTransaction();
  return root;
}

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void BM_OpenControlPanel(benchmark::State& state) {
  std::unique_ptr<ScratchRoot> root = MakeStore();
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    ControlPanelDialog panel;
    panel.show();
    if (!QTest::qWaitForWindowExposed(&panel)) state.SkipWithError("window not shown");
    state.SetIterationTime(Seconds(start));
    if (panel.EntryList()->topLevelItemCount() != kEntries) state.SkipWithError("rows missing");
  }
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_OpenControlPanel)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SaveWithOk(benchmark::State& state) {
  std::unique_ptr<ScratchRoot> root = MakeStore();
  for (auto _ : state) {
    ControlPanelDialog panel;
    panel.show();
    if (!QTest::qWaitForWindowExposed(&panel)) state.SkipWithError("window not shown");
    const Clock::time_point start = Clock::now();
    static_cast<QPushButton*>(panel.Control(kOkId))->click();
    state.SetIterationTime(Seconds(start));
    if (panel.isVisible()) state.SkipWithError("the save did not close the window");
  }
  if (root->StoredEntries().size() != kEntries) state.SkipWithError("entries lost");
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_SaveWithOk)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace envoy

int main(int argc, char** argv) {
  envoy::PrepareHeadlessQt();
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
