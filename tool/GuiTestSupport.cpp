/*
 * Gives tests a throwaway environment: temporary directories, a settings store inside one of them,
 * and helpers that fill and read it. Each ScratchRoot helper opens the store anew and drops it on
 * return, so writes pass to later reads through the database file, not a shared handle. Failed
 * setup or writes abort the process. ENVOY_ROOT is process-wide, so ScratchRoot lifetimes must not
 * overlap.
 */
#include "tool/GuiTestSupport.h"

#include <stdlib.h>

#include <filesystem>

#include "tool/RecordText.h"
#include "tool/ToolSettings.h"

namespace envoy {

namespace {

std::string MakeScratchDirectory(const char* prefix) {
  // mkdtemp overwrites the six X's in place, turning the pattern into the created path.
  std::string pattern = std::filesystem::temp_directory_path().string() + "/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) abort();
  return pattern;
}

StoreKey CreateKeyOrDie(SettingsStore* store, const std::string& path) {
  StoreKey key;
  if (store->CreateKey(Hive::LocalMachine, path, &key) != kStoreOk) abort();
  return key;
}

}  // namespace

void PrepareHeadlessQt() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static const std::string runtime_dir = MakeScratchDirectory("envoycfg-xdg-");
  qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime_dir));
  // Registered after runtime_dir is constructed, so this handler runs before that string is
  // destroyed.
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(runtime_dir, ignored);
  });
}

ScratchRoot::ScratchRoot() : path_(MakeScratchDirectory("envoycfg-root-")) {
  setenv("ENVOY_ROOT", path_.c_str(), 1);
}

ScratchRoot::~ScratchRoot() {
  unsetenv("ENVOY_ROOT");
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::unique_ptr<SettingsStore> ScratchRoot::OpenStore() const {
  std::unique_ptr<SettingsStore> store;
  std::string err;
  if (SettingsStore::Open(path_ + "/var/lib/envoy/registry.db", &store, &err) != kStoreOk) abort();
  return store;
}

void ScratchRoot::PutEntry(const std::string& name, const std::string& record) const {
  // The NUL is added by count because appending the literal "\0" would add nothing.
  PutValue(std::string(kProductKeyPath) + "\\" + kMappingsKeyName, name, kRegSz,
           record + std::string(1, '\0'));
}

void ScratchRoot::PutValue(const std::string& key_path, const std::string& name, uint32_t type,
                           const std::string& data) const {
  std::unique_ptr<SettingsStore> store = OpenStore();
  StoreKey key = CreateKeyOrDie(store.get(), key_path);
  if (store->SetValue(key, name, StoreValue{type, data}) != kStoreOk) abort();
}

std::map<std::string, std::string> ScratchRoot::StoredEntries() const {
  std::unique_ptr<SettingsStore> store = OpenStore();
  ToolSettings settings;
  std::string problem;
  if (!LoadToolSettings(store.get(), &settings, &problem)) abort();
  return settings.entries;
}

bool ScratchRoot::StoredValue(const std::string& key_path, const std::string& name,
                              StoreValue* value) const {
  std::unique_ptr<SettingsStore> store = OpenStore();
  StoreKey key;
  // A missing key short-circuits to false and is not created, unlike in PutValue.
  return store->OpenKey(Hive::LocalMachine, key_path, &key) == kStoreOk &&
         store->QueryValue(key, name, value) == kStoreOk;
}

std::string MakeRecord(const std::array<std::string, 16>& fields) {
  std::string record;
  for (size_t i = 0; i < fields.size(); ++i) {
    // Empty fields keep their separators, so sixteen empty strings give fifteen semicolons.
    if (i > 0) record += ';';
    record += fields[i];
  }
  return record;
}

bool* ModalTimedOut() {
  // Stays true once set, until a caller resets it through the pointer.
  static bool timed_out = false;
  return &timed_out;
}

}  // namespace envoy
