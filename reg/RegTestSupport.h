// Helpers shared by the envoyreg tests: a scratch ENVOY_ROOT with its store, and a dump of a
// whole store that compares keys, value order, types and bytes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "platform/SettingsStore.h"

namespace envoy {

// (key as "HIVE\path", value name, type, data); a key without values appears once with an
// empty name and type 0xffffffff.
using StoreDumpRow = std::tuple<std::string, std::string, uint32_t, std::string>;

// Appends the rows of `key`, then recurses into each subkey in the order the store lists them.
// ASSERT_EQ returns from the current call only, so after a failure the callers carry on and `rows`
// may be incomplete, with the test already marked failed.
inline void DumpKey(SettingsStore* store, const StoreKey& key, std::vector<StoreDumpRow>* rows) {
  // A hive's root has an empty path and gets no trailing backslash.
  std::string full =
      std::string(HiveName(key.hive())) + (key.path().empty() ? "" : "\\") + key.path();
  std::vector<StoreNamedValue> values;
  ASSERT_EQ(store->ListValues(key, &values), kStoreOk);
  // Lets two stores that differ only by an empty key compare unequal. An empty hive root gets no
  // row.
  if (values.empty() && !key.path().empty()) rows->emplace_back(full, "", 0xffffffffu, "");
  for (const StoreNamedValue& v : values)
    rows->emplace_back(full, v.name, v.value.type, v.value.data);
  std::vector<std::string> subkeys;
  ASSERT_EQ(store->ListSubkeys(key, &subkeys), kStoreOk);
  for (const std::string& name : subkeys) {
    StoreKey child;
    ASSERT_EQ(
        store->OpenKey(key.hive(), key.path().empty() ? name : key.path() + "\\" + name, &child),
        kStoreOk);
    DumpKey(store, child, rows);
  }
}

// EXPECT_EQ rather than ASSERT_EQ, because ASSERT_EQ returns void and cannot be used in a function
// with a result.
inline std::vector<StoreDumpRow> DumpStore(SettingsStore* store) {
  std::vector<StoreDumpRow> rows;
  for (Hive hive : {Hive::LocalMachine, Hive::ClassesRoot}) {
    StoreKey root;
    EXPECT_EQ(store->OpenKey(hive, "", &root), kStoreOk);
    DumpKey(store, root, &rows);
  }
  return rows;
}

class ScratchStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("ENVOY_ROOT");
    had_root_ = old != nullptr;
    // Copied, because the later setenv may invalidate the pointer getenv gave.
    if (old) old_root_ = old;
    // A writable array, since mkdtemp replaces the XXXXXX in place.
    char dir[] = "/tmp/envoy-reg-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    // Set before DefaultPath() is asked, so that the store opened is the scratch one.
    setenv("ENVOY_ROOT", dir, 1);
    path_ = SettingsStore::DefaultPath();
    std::string err;
    ASSERT_EQ(SettingsStore::Open(path_, &store_, &err), kStoreOk) << err;
  }
  void TearDown() override {
    // The store is released before its directory is deleted.
    store_.reset();
    // A variable that was unset is removed again, which is not the same as leaving it empty.
    if (had_root_) {
      setenv("ENVOY_ROOT", old_root_.c_str(), 1);
    } else {
      unsetenv("ENVOY_ROOT");
    }
    std::filesystem::remove_all(root_);
  }

  void Set(Hive hive, const std::string& path, const std::string& name, uint32_t type,
           std::string data) {
    StoreKey key;
    ASSERT_EQ(store_->CreateKey(hive, path, &key), kStoreOk) << path;
    ASSERT_EQ(store_->SetValue(key, name, StoreValue{type, std::move(data)}), kStoreOk);
  }

  // The file lies under root_, so TearDown deletes it too; the caller should drop the store before
  // then.
  std::unique_ptr<SettingsStore> OpenOther(const std::string& file) {
    std::unique_ptr<SettingsStore> other;
    std::string err;
    EXPECT_EQ(SettingsStore::Open(root_ + "/" + file, &other, &err), kStoreOk) << err;
    return other;
  }

  bool had_root_ = false;
  std::string old_root_;
  std::string root_;
  std::string path_;
  std::unique_ptr<SettingsStore> store_;
};

}  // namespace envoy
