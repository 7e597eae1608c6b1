// envoycfg with 10,000 stored entries: the time from starting the control panel until its
// window is shown (store opened, entries loaded, rows filled), and the time OK takes to save
// them all (one store transaction). Both should stay well under a second.
//
// And the entry editor with one long field (10,000 to 160,000 characters of SOAP URL, beside a
// mailbox that is not UTF-8): filling and showing it, one character typed at the end of the long
// field, and OK building the record. The time should grow in step with the length.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <chrono>
#include <memory>

#include "tool/ControlPanelDialog.h"
#include "tool/GuiTestSupport.h"
#include "tool/ServiceDescriptionDialog.h"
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

void BM_EditLongField(benchmark::State& state) {
  const std::string url = "http://soap.example.com/" + std::string(state.range(0) - 24, 'u');
  const std::string record =
      MakeRecord({"pop.example.com", "110", "caf\xE9", "secret", url, "urn:svc#Call",
                  "smtp.example.com", "25", "gateway.example.com", "gateway@example.com", "1",
                  "/var/log/envoy/svc.log", "1", "0", "", ""});
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    ServiceDescriptionDialog editor(ServiceDescriptionDialog::Variant::kEdit);
    editor.SetName("Long");
    editor.SetFieldsFromRecord(record);
    editor.show();
    if (!QTest::qWaitForWindowExposed(&editor)) state.SkipWithError("window not shown");
    QLineEdit* field = editor.Field(kSoapUrlFieldId);
    field->setFocus();
    QTest::keyClick(field, Qt::Key_End);
    QTest::keyClick(field, Qt::Key_X);
    static_cast<QPushButton*>(editor.Control(kOkId))->click();
    state.SetIterationTime(Seconds(start));
    if (editor.result() != QDialog::Accepted || editor.record().size() != record.size() + 1) {
      state.SkipWithError("the record lost or gained more than the typed character");
    }
  }
  state.SetComplexityN(state.range(0));
  state.counters["chars"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_EditLongField)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(160000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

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
