// Imports arbitrary text as a REGEDIT4 file. Whatever the text, the import either fails and
// leaves the store empty, or succeeds; and what it stored exports to a text that, imported into
// a second empty store, exports again to the very same text.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/SettingsStore.h"
#include "reg/RegFile.h"

namespace {

using envoy::Hive;
using envoy::SettingsStore;

// The stores' scratch directory, in $TMPDIR (or /tmp). It is removed when the process exits
// normally (libFuzzer's end of a run calls exit); the stores are closed before that, as
// function-local statics made after it. A crashing run leaves it for the post-mortem.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/envoy-fuzz-reg-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::unique_ptr<SettingsStore> OpenScratchStore(const char* name) {
  static ScratchDirectory directory;
  std::unique_ptr<SettingsStore> store;
  std::string err;
  if (SettingsStore::Open(directory.path() + "/" + name, &store, &err) != envoy::kStoreOk) {
    abort();
  }
  return store;
}

// Deletes every key below both hives, so that each input starts from an empty store.
void Empty(SettingsStore* store) {
  for (Hive hive : {Hive::LocalMachine, Hive::ClassesRoot}) {
    envoy::StoreKey root;
    if (store->OpenKey(hive, "", &root) != envoy::kStoreOk) continue;
    std::vector<std::string> names;
    if (store->ListSubkeys(root, &names) != envoy::kStoreOk) abort();
    for (const std::string& name : names) {
      if (store->DeleteKeyTree(hive, name) != envoy::kStoreOk) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<SettingsStore> first = OpenScratchStore("first.db");
  static std::unique_ptr<SettingsStore> second = OpenScratchStore("second.db");
  Empty(first.get());
  Empty(second.get());

  std::string text(reinterpret_cast<const char*>(data), size);
  std::string err;
  std::string exported;
  if (!envoy::ImportRegText(first.get(), text, &err)) {
    // A failed import changes nothing.
    if (!envoy::ExportRegText(first.get(), "", &exported, &err)) abort();
    std::string empty;
    Empty(second.get());
    if (!envoy::ExportRegText(second.get(), "", &empty, &err)) abort();
    if (exported != empty) abort();
    return 0;
  }
  // Names with line breaks cannot be exported; that is reported, not a fault.
  if (!envoy::ExportRegText(first.get(), "", &exported, &err)) return 0;
  if (!envoy::ImportRegText(second.get(), exported, &err)) abort();
  std::string again;
  if (!envoy::ExportRegText(second.get(), "", &again, &err)) abort();
  if (again != exported) abort();
  return 0;
}
