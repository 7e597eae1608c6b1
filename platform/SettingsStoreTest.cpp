/*
 * Exercises the settings store through its public calls against a real database file, and the
 * splitting of full key paths on its own. The store tests share a fixture that opens a store in a
 * scratch directory before the test body runs and closes it afterwards. Where a result must have
 * reached the file, or must be hidden from others, a test opens a second connection on the same
 * path and compares what the two see. The last two tests fork children that write to the file, so
 * the parent closes its own connection before the fork and opens a new one once the children are
 * gone.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "gtest/gtest.h"
#include "platform/SettingsStore.h"
#include "platform/testing/ScratchDirectory.h"

namespace envoy {
namespace {

// googletest builds a new fixture object for each test, so tests never see each other's keys.
// Helpers report failures with EXPECT, which records them and lets the calling test go on.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_directory_.Made());
    // The directories between the scratch directory and the file are not made here, so Open has to
    // create them.
    path_ = scratch_ + "/var/lib/envoy/registry.db";
    ASSERT_EQ(SettingsStore::Open(path_, &store_, &err_), kStoreOk) << err_;
  }
  void TearDown() override {
    // Does nothing when a test has already closed the store itself, as the process-kill test does.
    store_.reset();
  }

  // Opens a second, independent connection on the same file; store_ may still be open beside it. A
  // failed Open is recorded and leaves the returned pointer null.
  std::unique_ptr<SettingsStore> Reopen() {
    std::unique_ptr<SettingsStore> other;
    EXPECT_EQ(SettingsStore::Open(path_, &other, &err_), kStoreOk) << err_;
    return other;
  }

  // Also serves to get a handle to a key that exists already, since CreateKey then just opens it.
  StoreKey Create(std::string_view path, Hive hive = Hive::LocalMachine) {
    StoreKey key;
    EXPECT_EQ(store_->CreateKey(hive, path, &key, nullptr, &err_), kStoreOk) << err_;
    return key;
  }

  void Set(StoreKey& key, std::string_view name, uint32_t type, std::string data) {
    EXPECT_EQ(store_->SetValue(key, name, StoreValue{type, std::move(data)}, &err_), kStoreOk)
        << err_;
  }

  // Takes the store as a parameter so that a second connection can be listed too. The count sizes
  // the vector and the names are then fetched by index. The handle caches its names, so a later
  // call on the same handle shows changes only if a write through that handle dropped the cache.
  std::vector<std::string> ValueNames(SettingsStore* store, StoreKey& key) {
    uint32_t count = 0;
    EXPECT_EQ(store->CountValues(key, &count, &err_), kStoreOk) << err_;
    std::vector<std::string> names(count);
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(store->EnumValueName(key, i, &names[i], &err_), kStoreOk) << err_;
    }
    return names;
  }

  // Must stay declared before scratch_, whose initializer calls path() on it; members are
  // initialized in declaration order.
  testing::ScratchDirectory scratch_directory_;
  const std::string scratch_ = scratch_directory_.path();
  std::string path_;
  std::string err_;
  std::unique_ptr<SettingsStore> store_;
};

TEST_F(SettingsStoreTest, CreatesFileWithOwnerOnlyModeAndItsDirectory) {
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store_->file_path(), path_);
}

TEST_F(SettingsStoreTest, NamesMatchIgnoringAsciiCaseAndKeepTheirCase) {
  StoreKey key;
  bool created = false;
  ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, "SOFTWARE\\Vendor", &key, &created), kStoreOk);
  EXPECT_TRUE(created);
  // The other spelling must find the existing key: created turns false and path() still gives the
  // case from the first call.
  ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, "software\\VENDOR", &key, &created), kStoreOk);
  EXPECT_FALSE(created);
  EXPECT_EQ(key.path(), "SOFTWARE\\Vendor");

  // The explicit length is needed because the data contains NULs; built from the literal alone,
  // the string would end after its first byte.
  Set(key, "PollingInterval", kRegDword, std::string("\x0a\0\0\0", 4));
  Set(key, "POLLINGINTERVAL", kRegDword, std::string("\x14\0\0\0", 4));
  StoreValue value;
  ASSERT_EQ(store_->QueryValue(key, "pollinginterval", &value), kStoreOk);
  EXPECT_EQ(value.data, std::string("\x14\0\0\0", 4));
  std::vector<StoreNamedValue> values;
  ASSERT_EQ(store_->ListValues(key, &values), kStoreOk);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "PollingInterval");

  // Only A-Z fold: the two spellings of a non-ASCII letter are different names.
  Set(key, "\xc3\x84", kRegSz, "upper");
  // These are the UTF-8 bytes of the capital and small a-umlaut. Folding by Unicode rules would
  // treat them as one name, and this call would replace "upper" with "lower".
  Set(key, "\xc3\xa4", kRegSz, "lower");
  ASSERT_EQ(store_->QueryValue(key, "\xc3\x84", &value), kStoreOk);
  EXPECT_EQ(value.data, "upper");

  // The two hives are separate trees.
  StoreKey other;
  EXPECT_EQ(store_->OpenKey(Hive::ClassesRoot, "SOFTWARE\\Vendor", &other), kStoreNotFound);
}

TEST_F(SettingsStoreTest, SubkeysListInAscendingOrderIgnoringCase) {
  // Created out of order and in mixed case so that neither creation order nor byte order passes.
  // Byte order would give Alpha, BETA2, alpha2, beta, because capitals sort before small letters.
  for (const char* name : {"beta", "alpha2", "Alpha", "BETA2"}) Create(std::string("R\\") + name);
  // A key two levels down, which must not appear among the direct subkeys of R.
  Create("R\\beta\\below");
  StoreKey root = Create("R");
  std::vector<std::string> names;
  ASSERT_EQ(store_->ListSubkeys(root, &names), kStoreOk);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta", "BETA2"}));
}

TEST_F(SettingsStoreTest, ValuesKeepTheirRawBytesWhateverTheType) {
  struct Case {
    const char* why;
    uint32_t type;
    std::string data;
  };
  // The lengths are explicit wherever data holds a NUL. The 8-byte DWORD has a nonzero last byte,
  // so cutting it to 4 bytes would show, and so would padding the 2-byte one.
  const Case cases[] = {
      {"DWORD of 2 bytes", kRegDword, std::string("\x58\x02", 2)},
      {"DWORD of 8 bytes", kRegDword, std::string("\x58\x02\0\0\0\0\0\x01", 8)},
      {"string without its NUL", kRegSz, "host;110;box"},
      {"string with its NUL", kRegSz, std::string("text\0", 5)},
      {"embedded NUL", kRegSz, std::string("a\0b", 3)},
      {"empty data", kRegBinary, ""},
      {"every byte value", kRegBinary,
       [] {
         std::string all;
         for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
         return all;
       }()},
      {"unknown type number", 0x12345678u, "\xff\xfe"},
  };
  StoreKey key = Create("Raw");
  for (size_t i = 0; i < std::size(cases); ++i)
    Set(key, "v" + std::to_string(i), cases[i].type, cases[i].data);

  // Reading through another connection proves that type and bytes went through the file and not
  // just through memory held by store_.
  std::unique_ptr<SettingsStore> other = Reopen();
  StoreKey reopened;
  ASSERT_EQ(other->OpenKey(Hive::LocalMachine, "raw", &reopened), kStoreOk);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].why);
    StoreValue value;
    ASSERT_EQ(other->QueryValue(reopened, "v" + std::to_string(i), &value), kStoreOk);
    EXPECT_EQ(value.type, cases[i].type);
    EXPECT_EQ(value.data, cases[i].data);
  }
}

TEST_F(SettingsStoreTest, DefaultValueIsTheEmptyNameAndCounts) {
  StoreKey key = Create("AppID\\envoyd.EXE", Hive::ClassesRoot);
  // An unset default value is not counted; it adds to the count only after the Set below.
  EXPECT_EQ(ValueNames(store_.get(), key).size(), 0u);
  Set(key, "", kRegSz, "envoyd");
  Set(key, "AppID", kRegSz, "{x}");
  EXPECT_EQ(ValueNames(store_.get(), key), (std::vector<std::string>{"", "AppID"}));
  StoreValue value;
  ASSERT_EQ(store_->QueryValue(key, "", &value), kStoreOk);
  EXPECT_EQ(value.data, "envoyd");
  ASSERT_EQ(store_->DeleteValue(key, ""), kStoreOk);
  EXPECT_EQ(store_->QueryValue(key, "", &value, &err_), kStoreNotFound);
  // Messages write the default value's empty name as @.
  EXPECT_EQ(err_, "no such value: @");
}

TEST_F(SettingsStoreTest, EnumeratesInCreationOrderAndReplacingKeepsThePlace) {
  StoreKey key = Create("Mappings");
  for (const char* name : {"beta", "Alpha", "alpha2"}) Set(key, name, kRegSz, "x");
  // Matches "beta" and replaces its data, so the name keeps both position 0 and its first
  // spelling.
  Set(key, "BETA", kRegSz, "replaced");
  EXPECT_EQ(ValueNames(store_.get(), key), (std::vector<std::string>{"beta", "Alpha", "alpha2"}));
  ASSERT_EQ(store_->DeleteValue(key, "alpha"), kStoreOk);
  // After the deletion this is a new value: it goes to the end and takes the new spelling, "alpha"
  // instead of "Alpha".
  Set(key, "alpha", kRegSz, "again");
  EXPECT_EQ(ValueNames(store_.get(), key), (std::vector<std::string>{"beta", "alpha2", "alpha"}));
  std::string name;
  // Three values have indexes 0 to 2, so 3 is the first index past the end.
  EXPECT_EQ(store_->EnumValueName(key, 3, &name), kStoreNoMoreItems);
  EXPECT_EQ(store_->DeleteValue(key, "missing"), kStoreNotFound);
}

// Each listing fills the handle's name cache and the write after it must drop that cache. If Set
// kept it, the second listing would still be just "a".
TEST_F(SettingsStoreTest, HandleNamesFollowItsOwnWrites) {
  StoreKey key = Create("K");
  Set(key, "a", kRegSz, "1");
  EXPECT_EQ(ValueNames(store_.get(), key), (std::vector<std::string>{"a"}));
  Set(key, "b", kRegSz, "2");
  EXPECT_EQ(ValueNames(store_.get(), key), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(store_->DeleteValue(key, "a"), kStoreOk);
  EXPECT_EQ(ValueNames(store_.get(), key), (std::vector<std::string>{"b"}));
}

TEST_F(SettingsStoreTest, DeleteKeyTreeRemovesEverythingBelowAndNothingBeside) {
  StoreKey deep = Create("Top\\A\\B\\C");
  Set(deep, "v", kRegSz, "x");
  StoreKey a = Create("Top\\A");
  Set(a, "w", kRegSz, "y");
  // Top\AB begins with the same characters as Top\A but is its sibling. A deletion that compared
  // path text without the separator would take it too.
  StoreKey beside = Create("Top\\AB");
  Set(beside, "keep", kRegSz, "z");

  ASSERT_EQ(store_->DeleteKeyTree(Hive::LocalMachine, "top\\a", &err_), kStoreOk) << err_;
  StoreKey key;
  for (const char* gone : {"Top\\A", "Top\\A\\B", "Top\\A\\B\\C"}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(store_->OpenKey(Hive::LocalMachine, gone, &key), kStoreNotFound);
  }
  ASSERT_EQ(store_->OpenKey(Hive::LocalMachine, "Top\\AB", &key), kStoreOk);
  StoreValue value;
  EXPECT_EQ(store_->QueryValue(key, "keep", &value), kStoreOk);

  // A handle to a deleted key neither reads nor writes.
  EXPECT_EQ(store_->SetValue(a, "w", StoreValue{kRegSz, "again"}), kStoreNotFound);
  uint32_t count = 0;
  EXPECT_EQ(store_->CountValues(a, &count), kStoreNotFound);
  EXPECT_EQ(store_->QueryValue(deep, "v", &value), kStoreNotFound);

  EXPECT_EQ(store_->DeleteKeyTree(Hive::LocalMachine, "Top\\A", &err_), kStoreNotFound);
  EXPECT_EQ(err_, "no such key: HKEY_LOCAL_MACHINE\\Top\\A");
  // The empty path names the hive itself, which cannot be deleted, so the result is a bad name and
  // not a missing key.
  EXPECT_EQ(store_->DeleteKeyTree(Hive::LocalMachine, ""), kStoreInvalidName);
}

TEST_F(SettingsStoreTest, RejectsKeyPathsWithEmptyComponents) {
  StoreKey key;
  // A leading, a trailing, a doubled and a lone separator each produce an empty component.
  for (const char* path : {"\\a", "a\\", "a\\\\b", "\\"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(store_->CreateKey(Hive::LocalMachine, path, &key), kStoreInvalidName);
    EXPECT_EQ(store_->OpenKey(Hive::LocalMachine, path, &key), kStoreInvalidName);
  }
  EXPECT_EQ(store_->OpenKey(Hive::LocalMachine, "", &key), kStoreOk);
  EXPECT_EQ(key.path(), "");
}

TEST_F(SettingsStoreTest, RolledBackTransactionChangesNothing) {
  StoreKey key = Create("T");
  Set(key, "kept", kRegSz, "before");

  ASSERT_EQ(store_->BeginTransaction(&err_), kStoreOk) << err_;
  // The refused second call must leave the first transaction running, because the writes below are
  // expected to vanish with its rollback.
  EXPECT_EQ(store_->BeginTransaction(), kStoreFailed);
  Set(key, "kept", kRegSz, "during");
  Set(key, "new", kRegSz, "during");
  Create("T\\Sub");
  // A failing write inside the transaction undoes only itself.
  EXPECT_EQ(store_->DeleteValue(key, "missing"), kStoreNotFound);
  // Another connection does not see the uncommitted writes.
  {
    // This connection only reads. A write here would wait for the transaction open on store_,
    // which cannot end while this same thread is waiting.
    std::unique_ptr<SettingsStore> other = Reopen();
    StoreKey seen;
    ASSERT_EQ(other->OpenKey(Hive::LocalMachine, "T", &seen), kStoreOk);
    EXPECT_EQ(ValueNames(other.get(), seen), (std::vector<std::string>{"kept"}));
  }
  store_->RollbackTransaction();

  std::unique_ptr<SettingsStore> other = Reopen();
  StoreKey seen;
  ASSERT_EQ(other->OpenKey(Hive::LocalMachine, "T", &seen), kStoreOk);
  EXPECT_EQ(ValueNames(other.get(), seen), (std::vector<std::string>{"kept"}));
  StoreValue value;
  ASSERT_EQ(other->QueryValue(seen, "kept", &value), kStoreOk);
  EXPECT_EQ(value.data, "before");
  EXPECT_EQ(other->OpenKey(Hive::LocalMachine, "T\\Sub", &seen), kStoreNotFound);
  // The rollback ended the transaction, so there is nothing left to commit.
  EXPECT_EQ(store_->CommitTransaction(), kStoreFailed);
}

TEST_F(SettingsStoreTest, CommittedTransactionLandsWhole) {
  ASSERT_EQ(store_->BeginTransaction(), kStoreOk);
  StoreKey key = Create("T\\Deep");
  Set(key, "a", kRegSz, "1");
  ASSERT_EQ(store_->CommitTransaction(&err_), kStoreOk) << err_;
  std::unique_ptr<SettingsStore> other = Reopen();
  StoreKey seen;
  ASSERT_EQ(other->OpenKey(Hive::LocalMachine, "T\\Deep", &seen), kStoreOk);
  EXPECT_EQ(ValueNames(other.get(), seen), (std::vector<std::string>{"a"}));
}

TEST_F(SettingsStoreTest, ReadTransactionSeesOneStateAndRefusesWrites) {
  StoreKey key = Create("Mappings");
  Set(key, "a", kRegSz, "1");
  ASSERT_EQ(store_->BeginReadTransaction(&err_), kStoreOk) << err_;
  uint32_t count = 0;
  // This read comes before the other connection's writes, so the transaction has already looked at
  // the old state when they are committed.
  ASSERT_EQ(store_->CountValues(key, &count), kStoreOk);
  {
    // Another writer replaces the key meanwhile.
    std::unique_ptr<SettingsStore> other = Reopen();
    // Has to succeed while the read transaction is still open: a reader must not hold up a writer.
    ASSERT_EQ(other->DeleteKeyTree(Hive::LocalMachine, "Mappings", &err_), kStoreOk) << err_;
    StoreKey fresh;
    ASSERT_EQ(other->CreateKey(Hive::LocalMachine, "Mappings", &fresh), kStoreOk);
    ASSERT_EQ(other->SetValue(fresh, "b", StoreValue{kRegSz, "2"}), kStoreOk);
  }
  StoreValue value;
  // For the other connection this key is already gone, yet the old handle still reads its value
  // inside the transaction.
  EXPECT_EQ(store_->QueryValue(key, "a", &value), kStoreOk);
  EXPECT_EQ(value.data, "1");
  EXPECT_EQ(store_->SetValue(key, "c", StoreValue{kRegSz, "3"}, &err_), kStoreFailed);
  EXPECT_EQ(store_->BeginTransaction(), kStoreFailed);
  EXPECT_EQ(store_->CommitTransaction(&err_), kStoreOk) << err_;

  // The handle has to be opened again: the key it referred to was deleted, and the one now at this
  // path is a new key.
  ASSERT_EQ(store_->OpenKey(Hive::LocalMachine, "Mappings", &key), kStoreOk);
  EXPECT_EQ(ValueNames(store_.get(), key), (std::vector<std::string>{"b"}));
}

TEST_F(SettingsStoreTest, UnopenableFileIsAccessDenied) {
  std::unique_ptr<SettingsStore> other;
  // A regular file where the directory should be.
  std::string blocker = scratch_ + "/file";
  FILE* f = fopen(blocker.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // The parent of this path is a regular file, so the directory cannot be created whatever rights
  // the user running the test has.
  EXPECT_EQ(SettingsStore::Open(blocker + "/registry.db", &other, &err_), kStoreAccessDenied);
  EXPECT_NE(err_.find(blocker), std::string::npos) << err_;
  EXPECT_EQ(other, nullptr);
}

TEST(SplitFullKeyPathTest, HiveNamesAndAbbreviations) {
  struct Case {
    const char* full;
    bool ok;
    Hive hive;
    const char* path;
  };
  // HKLMX checks that a hive name must match the whole first component and not just its beginning.
  // In rows that expect false, the hive and path columns are fillers and are not compared.
  const Case cases[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\x", true, Hive::LocalMachine, "SOFTWARE\\x"},
      {"hklm\\SOFTWARE", true, Hive::LocalMachine, "SOFTWARE"},
      {"HKCR", true, Hive::ClassesRoot, ""},
      {"HKEY_CLASSES_ROOT\\AppID", true, Hive::ClassesRoot, "AppID"},
      {"HKEY_CURRENT_USER\\x", false, Hive::LocalMachine, ""},
      {"HKLMX\\x", false, Hive::LocalMachine, ""},
      {"", false, Hive::LocalMachine, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full);
    Hive hive = Hive::LocalMachine;
    std::string path;
    ASSERT_EQ(SplitFullKeyPath(c.full, &hive, &path), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(hive, c.hive);
    EXPECT_EQ(path, c.path);
  }
}

// Children of the process tests: open the store themselves and end with _exit.
[[noreturn]] void WriteValuesAndExit(const std::string& path, const std::string& prefix,
                                     int count) {
  // An SQLite connection must not be carried across a fork, hence the child's own. The exit codes
  // tell the failing step apart: 2 for opening, 3 for the key, 4 for a value. The parent prints
  // the raw wait status, in which Linux shows exit code 2 as 512.
  std::unique_ptr<SettingsStore> store;
  if (SettingsStore::Open(path, &store, nullptr) != kStoreOk) _exit(2);
  StoreKey key;
  if (store->CreateKey(Hive::LocalMachine, "Shared", &key) != kStoreOk) _exit(3);
  for (int i = 0; i < count; ++i) {
    // With no surrounding transaction each value is a transaction of its own, so the two writers
    // can interleave and each has to wait out the other's lock.
    if (store->SetValue(key, prefix + std::to_string(i), StoreValue{kRegSz, prefix}) != kStoreOk)
      _exit(4);
  }
  // Ends the child without running the test framework's exit handlers or flushing output buffers
  // copied from the parent.
  _exit(0);
}

TEST_F(SettingsStoreTest, TwoProcessesWritingAtOnceBothLand) {
  constexpr int kPerProcess = 300;
  store_.reset();
  pid_t children[2];
  const char* prefixes[2] = {"first", "second"};
  for (int i = 0; i < 2; ++i) {
    children[i] = fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) WriteValuesAndExit(path_, prefixes[i], kPerProcess);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  store_ = Reopen();
  StoreKey key;
  ASSERT_EQ(store_->OpenKey(Hive::LocalMachine, "Shared", &key), kStoreOk);
  std::vector<StoreNamedValue> values;
  ASSERT_EQ(store_->ListValues(key, &values), kStoreOk);
  // The prefixes keep the names apart, so 300 values from each child make 600. A lost write, or a
  // second Shared key made in the race to create it, would leave fewer here.
  EXPECT_EQ(values.size(), 2u * kPerProcess);
}

TEST_F(SettingsStoreTest, ProcessKilledMidWriteLeavesBeforeOrAfter) {
  // The child commits rounds of kBatch values plus a "rounds" counter, each round one
  // transaction. Whenever it is killed, the store must hold whole rounds only.
  constexpr int kBatch = 400;
  store_.reset();
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(attempt);
    // The child sends one byte after its first commit. Without that signal the kill could arrive
    // before the key "Killed" exists, and the checks below would have nothing to open.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      std::unique_ptr<SettingsStore> store;
      if (SettingsStore::Open(path_, &store, nullptr) != kStoreOk) _exit(2);
      // Runs until the parent kills it; the child leaves by itself only through an error exit.
      for (uint32_t round = 1;; ++round) {
        if (store->BeginTransaction() != kStoreOk) _exit(3);
        StoreKey key;
        if (store->CreateKey(Hive::LocalMachine, "Killed\\R" + std::to_string(round), &key) !=
            kStoreOk)
          _exit(4);
        for (int i = 0; i < kBatch; ++i) {
          // Results are not checked here, since a missing value shows up in the parent's count for
          // that round. 400 values of 200 bytes make 80,000 bytes a round, which gives the kill a
          // good chance to land inside a transaction.
          store->SetValue(key, "v" + std::to_string(i), StoreValue{kRegSz, std::string(200, 'x')});
        }
        StoreKey top;
        store->CreateKey(Hive::LocalMachine, "Killed", &top);
        // The counter is stored in the machine's own byte order, and the parent copies it back the
        // same way.
        std::string counter(reinterpret_cast<const char*>(&round), 4);
        store->SetValue(top, "rounds", StoreValue{kRegDword, counter});
        if (store->CommitTransaction() != kStoreOk) _exit(5);
        if (round == 1) (void)!write(ready[1], "r", 1);
      }
    }
    // With the parent's copy of the write end closed, the read below returns 0 if the child dies
    // early, where otherwise it would block forever.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // Waits 3, 10, 17 and 24 ms over the four attempts, so that the kills fall at different points
    // of a round.
    std::this_thread::sleep_for(std::chrono::milliseconds(7 * attempt + 3));
    // SIGKILL cannot be caught, so no rollback or destructor runs in the child. Dropping the
    // unfinished round is left to the next connection.
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Fails if the child had already ended through one of its error exits instead of being killed.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;

    std::unique_ptr<SettingsStore> store = Reopen();
    ASSERT_NE(store, nullptr);
    StoreKey top;
    ASSERT_EQ(store->OpenKey(Hive::LocalMachine, "Killed", &top), kStoreOk);
    StoreValue counter;
    ASSERT_EQ(store->QueryValue(top, "rounds", &counter), kStoreOk);
    ASSERT_EQ(counter.data.size(), 4u);
    uint32_t rounds = 0;
    memcpy(&rounds, counter.data.data(), 4);
    std::vector<std::string> subkeys;
    ASSERT_EQ(store->ListSubkeys(top, &subkeys), kStoreOk);
    // A kill during round 7 must leave 6 subkeys and a counter of 6, or 7 and 7 if the commit had
    // gone through. Any difference means that part of a round survived.
    EXPECT_EQ(subkeys.size(), rounds);
    for (const std::string& name : subkeys) {
      StoreKey round_key;
      ASSERT_EQ(store->OpenKey(Hive::LocalMachine, "Killed\\" + name, &round_key), kStoreOk);
      std::vector<StoreNamedValue> values;
      ASSERT_EQ(store->ListValues(round_key, &values), kStoreOk);
      EXPECT_EQ(values.size(), static_cast<size_t>(kBatch)) << name;
    }
    // The next child counts from 1 again. Subkeys left from a longer run, say 9, would not match
    // its counter if it got only to round 2.
    ASSERT_EQ(store->DeleteKeyTree(Hive::LocalMachine, "Killed"), kStoreOk);
  }
}

}  // namespace
}  // namespace envoy
