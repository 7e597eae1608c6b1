// SettingsStore: the hierarchical settings store of envoy (the registry's stand-in).
//
// One SQLite database holds keys in a tree under two hives, HKEY_LOCAL_MACHINE and
// HKEY_CLASSES_ROOT. A key has named, typed values; the unnamed value (empty name) is the key's
// default value. Key and value names match ignoring ASCII case and keep the case they were
// created with. A value holds its data as raw bytes whatever its type, so a DWORD stored with 2
// or 8 bytes, or a string without its terminating NUL, reads back exactly as stored.
//
// Key paths are relative to a hive and use '\' between components ("SOFTWARE\Vendor\1.0");
// an empty path is the hive itself. Empty components are not allowed.
//
// Every write is a transaction of its own unless a transaction opened with BeginTransaction is
// running, which then commits or rolls back all of its writes together. A process killed in
// the middle of a write leaves the store as it was before or after that write.
//
// Two processes may use one store at once: a writer waits (busy timeout) for the other's
// transaction to end.
//
// Threads: one SettingsStore object is used by one thread at a time. Several objects, in one
// process or several, may open the same file.
//
// Results are the platform's registry error numbers: kStoreOk on success; on failure *err (when
// not null) says why in one line, and nothing is changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace envoy {

enum class Hive { LocalMachine, ClassesRoot };

// Value types, with the registry's numbers. Any other number is stored and read as it is.
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

// Result codes (the registry's error numbers).
inline constexpr int kStoreOk = 0;
inline constexpr int kStoreNotFound = 2;        // ERROR_FILE_NOT_FOUND: no such key or value
inline constexpr int kStoreAccessDenied = 5;    // ERROR_ACCESS_DENIED: the file cannot be opened
inline constexpr int kStoreInvalidName = 123;   // ERROR_INVALID_NAME: bad key path
inline constexpr int kStoreNoMoreItems = 259;   // ERROR_NO_MORE_ITEMS: index past the last value
inline constexpr int kStoreFailed = 1359;       // ERROR_INTERNAL_ERROR: the database failed

struct StoreValue {
  uint32_t type = kRegNone;
  std::string data;  // raw bytes
};

struct StoreNamedValue {
  std::string name;  // as stored; empty for the default value
  StoreValue value;
};

// An open key. Obtained from OpenKey or CreateKey; valid while its store lives and the key is
// not deleted. Copyable; closing is implicit.
class StoreKey {
 public:
  StoreKey() = default;
  bool IsOpen() const { return id_ != 0; }
  Hive hive() const { return hive_; }
  // The key's path as stored (the case of each component as created).
  const std::string& path() const { return path_; }

 private:
  friend class SettingsStore;
  int64_t id_ = 0;
  Hive hive_ = Hive::LocalMachine;
  std::string path_;
  // Value names in enumeration order, taken once by CountValues or the first EnumValueName and
  // kept until the key is written through this handle, so that enumerating n values by index
  // costs one query, not n.
  std::shared_ptr<std::vector<std::string>> value_names_;
};

class SettingsStore {
 public:
  // The store's file: $ENVOY_ROOT/var/lib/envoy/registry.db.
  static std::string DefaultPath();

  // Opens the store at `path`, creating the file (mode 0600) and its directory on demand.
  // kStoreOk and *store set, or an error code with *err.
  static int Open(const std::string& path, std::unique_ptr<SettingsStore>* store,
                  std::string* err);

  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The file this store was opened on.
  const std::string& file_path() const;

  // Opens an existing key. kStoreNotFound when it (or a key above it) does not exist.
  int OpenKey(Hive hive, std::string_view path, StoreKey* key, std::string* err = nullptr);

  // Opens the key, creating it and any missing keys above it. *created (optional) tells
  // whether the key itself was created by this call.
  int CreateKey(Hive hive, std::string_view path, StoreKey* key, bool* created = nullptr,
                std::string* err = nullptr);

  // Deletes the key with every key and value below it. kStoreNotFound when absent. A hive
  // itself cannot be deleted.
  int DeleteKeyTree(Hive hive, std::string_view path, std::string* err = nullptr);

  // Names of the direct subkeys, as stored, in ascending order ignoring ASCII case.
  int ListSubkeys(const StoreKey& key, std::vector<std::string>* names,
                  std::string* err = nullptr);

  // One value; kStoreNotFound when absent.
  int QueryValue(const StoreKey& key, std::string_view name, StoreValue* value,
                 std::string* err = nullptr);

  // Creates or replaces a value. Replacing keeps the stored case of the name.
  int SetValue(StoreKey& key, std::string_view name, const StoreValue& value,
               std::string* err = nullptr);

  // kStoreNotFound when absent.
  int DeleteValue(StoreKey& key, std::string_view name, std::string* err = nullptr);

  // The number of values of the key (the default value counts when it is set).
  int CountValues(StoreKey& key, uint32_t* count, std::string* err = nullptr);

  // The name of value number `index` (0-based, in creation order). kStoreNoMoreItems past the
  // end.
  int EnumValueName(StoreKey& key, uint32_t index, std::string* name,
                    std::string* err = nullptr);

  // Every value of the key with its data, in creation order, in one query.
  int ListValues(const StoreKey& key, std::vector<StoreNamedValue>* values,
                 std::string* err = nullptr);

  // Groups the writes that follow into one transaction. Transactions do not nest.
  int BeginTransaction(std::string* err = nullptr);
  // Opens a transaction for reading only: the reads that follow see one state of the store,
  // whatever other processes commit meanwhile, and cost no lock each. Writes fail with
  // kStoreFailed until it is ended with CommitTransaction or RollbackTransaction.
  int BeginReadTransaction(std::string* err = nullptr);
  int CommitTransaction(std::string* err = nullptr);
  void RollbackTransaction();
  // Whether a transaction opened by BeginTransaction or BeginReadTransaction is running.
  bool InTransaction() const;

 private:
  struct Impl;
  explicit SettingsStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The hive's name as written in key paths and .reg files: "HKEY_LOCAL_MACHINE" or
// "HKEY_CLASSES_ROOT".
const char* HiveName(Hive hive);

// Splits a full key path ("HKEY_LOCAL_MACHINE\SOFTWARE\x", "HKLM\SOFTWARE\x", "HKCR") into its
// hive and the path below it. Hive names match ignoring case. false for an unknown hive.
bool SplitFullKeyPath(std::string_view full_path, Hive* hive, std::string* path);

}  // namespace envoy
