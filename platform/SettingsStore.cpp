/*
 * Keeps a tree of named keys with typed values, split into two hives, in one SQLite file. Open
 * prepares the file, the connection and the schema; OpenKey and CreateKey then turn a path into a
 * row id, which the value methods work on. Each write runs between BeginWrite and EndWrite, as a
 * transaction of its own or as a savepoint inside the caller's transaction. The caller's read and
 * write transactions share the flags in Impl, so one must end before another begins. The
 * connection is opened without SQLite's own mutex, so two threads must not use one store at the
 * same time.
 */
#include "platform/SettingsStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "platform/AsciiCase.h"
#include "platform/Paths.h"

namespace envoy {

namespace {

constexpr const char* kStoreRelativePath = "/var/lib/envoy/registry.db";
constexpr unsigned kStoreDirectoryMode = 0755;
constexpr mode_t kStoreFileMode = 0600;
constexpr int kBusyTimeoutMs = 10000;
constexpr int kSchemaVersion = 1;
// Up to 64 MiB of pages in memory: a store of 100,000 entries (about 20 MB) is read without
// going back to the file for each value.
constexpr const char* kCacheSizePragma = "PRAGMA cache_size = -65536";

// Row ids of the two hives' root keys.
constexpr int64_t kLocalMachineRootId = 1;
// The INSERT at the end of kSchema writes these ids as the literals 1 and 2, so both places must
// change together. The two root rows can share an empty folded name because a unique index treats
// NULL parents as different.
constexpr int64_t kClassesRootRootId = 2;

// Keys form a tree by `parent` (NULL for the two hive roots). Names are kept as stored in
// `name` and matched through `folded`, their ASCII lower-case copy, under a unique index.
// Values are clustered by (key, folded name), so that a lookup is one search; `seq` numbers
// them in creation order within their key (a replaced value keeps its number), and an index on
// it lists the names in that order without touching the data.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS store_keys("
    "  id INTEGER PRIMARY KEY,"
    "  parent INTEGER,"
    "  hive INTEGER NOT NULL,"
    "  name BLOB NOT NULL,"
    "  folded BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS store_keys_by_name ON store_keys(parent, folded);"
    "CREATE TABLE IF NOT EXISTS store_values("
    "  key_id INTEGER NOT NULL REFERENCES store_keys(id) ON DELETE CASCADE,"
    "  folded BLOB NOT NULL,"
    "  seq INTEGER NOT NULL,"
    "  name BLOB NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key_id, folded)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS store_values_in_order ON store_values(key_id, seq, name);"
    "INSERT OR IGNORE INTO store_keys(id, parent, hive, name, folded) VALUES"
    "  (1, NULL, 0, X'', X''), (2, NULL, 1, X'', X'');";

// The unique index on (parent, folded) means this returns one row at most.
constexpr const char* kFindSubkey =
    "SELECT id, name FROM store_keys WHERE parent = ?1 AND folded = ?2";
constexpr const char* kInsertKey =
    "INSERT INTO store_keys(parent, hive, name, folded) VALUES (?1, ?2, ?3, ?4)";
// Collects the key and all its descendants level by level, then deletes them in one statement.
// Their values go through ON DELETE CASCADE, which works only with foreign_keys switched on, as
// Open does.
constexpr const char* kDeleteTree =
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
    "  SELECT k.id FROM store_keys k JOIN tree t ON k.parent = t.id) "
    "DELETE FROM store_keys WHERE id IN (SELECT id FROM tree)";
// Sorting by the folded name puts "alpha" before "Beta"; by stored bytes the capital B would come
// first.
constexpr const char* kListSubkeys =
    "SELECT name FROM store_keys WHERE parent = ?1 ORDER BY folded, name";
constexpr const char* kQueryValue =
    "SELECT type, data FROM store_values WHERE key_id = ?1 AND folded = ?2";
// With numbers 1, 2 and 3 in the key, a new value gets 4. In an empty key MAX is NULL and the
// value gets 1, as an aggregate gives one row even when nothing matches. That row also appears for
// a deleted key, so the insert is attempted and fails on the foreign key, which SetValue relies
// on. A replaced value keeps its number and its first spelling.
constexpr const char* kSetValue =
    "INSERT INTO store_values(key_id, folded, seq, name, type, data) "
    "SELECT ?1, ?3, IFNULL(MAX(seq), 0) + 1, ?2, ?4, ?5 FROM store_values WHERE key_id = ?1 "
    "ON CONFLICT(key_id, folded) DO UPDATE SET type = excluded.type, data = excluded.data";
constexpr const char* kDeleteValue = "DELETE FROM store_values WHERE key_id = ?1 AND folded = ?2";
constexpr const char* kValueNames = "SELECT name FROM store_values WHERE key_id = ?1 ORDER BY seq";
constexpr const char* kListValues =
    "SELECT name, type, data FROM store_values WHERE key_id = ?1 ORDER BY seq";
constexpr const char* kKeyExists = "SELECT 1 FROM store_keys WHERE id = ?1";

// Stored rows hold the result of this function, so a change to the folding would make existing
// names unreachable.
std::string FoldCase(std::string_view text) { return AsciiLowered(text); }

int64_t RootId(Hive hive) {
  return hive == Hive::LocalMachine ? kLocalMachineRootId : kClassesRootRootId;
}

// Splits a key path into its components. false when a component is empty.
bool SplitKeyPath(std::string_view path, std::vector<std::string_view>* components) {
  // The components are views into `path`, so its text must outlive them. An empty path gives no
  // components and stands for the hive's root.
  components->clear();
  if (path.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t sep = path.find('\\', start);
    std::string_view part =
        path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    // "Software\App" gives two components. "\App" and "App\" each have an empty part at one end
    // and are refused.
    if (part.empty()) return false;
    components->push_back(part);
    if (sep == std::string_view::npos) return true;
    start = sep + 1;
  }
}

std::string FullKeyName(Hive hive, std::string_view path) {
  std::string name = HiveName(hive);
  if (!path.empty()) {
    name += '\\';
    name += path;
  }
  return name;
}

void SetError(std::string* err, std::string text) {
  if (err) *err = std::move(text);
}

std::string ColumnBytes(sqlite3_stmt* stmt, int column) {
  // The pointer belongs to SQLite and lasts only until the statement is stepped or reset, so the
  // bytes are copied. A zero-length blob comes back as a null pointer and gives an empty string.
  const void* bytes = sqlite3_column_blob(stmt, column);
  int size = sqlite3_column_bytes(stmt, column);
  if (!bytes || size <= 0) return std::string();
  return std::string(static_cast<const char*>(bytes), static_cast<size_t>(size));
}

void BindBytes(sqlite3_stmt* stmt, int index, std::string_view bytes) {
  // A null pointer would bind SQL NULL; an empty blob needs a real pointer.
  static const char kEmpty[1] = {0};
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once. Callers pass temporaries such as
  // FoldCase(name), which are gone before the statement is stepped.
  sqlite3_bind_blob64(stmt, index, bytes.empty() ? kEmpty : bytes.data(), bytes.size(),
                      SQLITE_TRANSIENT);
}

// Resets a cached statement when the caller is done with it, however it leaves.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~StatementUse() {
    if (stmt_) {
      // A SELECT left on a row would hold its read snapshot open, and a cached statement must be
      // reset before it is bound again. Clearing the bindings frees the copied bytes, which can be
      // a whole value.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

}  // namespace

struct SettingsStore::Impl {
  sqlite3* db = nullptr;
  std::string path;
  // Keyed by the address of the SQL text, not by its content. This works because the queries
  // passed in are constants of this file; text built at run time must not be used as a key.
  std::unordered_map<const char*, sqlite3_stmt*> statements;
  // True only for a transaction the caller began, not for the short ones BeginWrite opens by
  // itself.
  bool in_transaction = false;
  bool read_only = false;
  // The database ended the caller's transaction on its own (an I/O error, a full disk): every
  // write until the caller ends it fails, so that its writes stay all-or-nothing.
  bool transaction_lost = false;

  ~Impl() {
    if (!db) return;
    // The order matters: an unfinished transaction is rolled back, then the statements are
    // finalized, since sqlite3_close refuses a connection that still has any.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    for (auto& entry : statements) sqlite3_finalize(entry.second);
    sqlite3_close(db);
  }

  std::string DbError(const char* what) const {
    return std::string(what) + " in settings store " + path + ": " + sqlite3_errmsg(db);
  }

  // The cache owns the statement: callers wrap it in StatementUse and never finalize it. One query
  // has one statement, so a use must end before the same query is started again.
  sqlite3_stmt* Statement(const char* sql, std::string* err) {
    auto found = statements.find(sql);
    if (found != statements.end()) return found->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      SetError(err, DbError("cannot prepare a query"));
      sqlite3_finalize(stmt);
      return nullptr;
    }
    statements.emplace(sql, stmt);
    return stmt;
  }

  bool Exec(const char* sql, std::string* err) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    SetError(err, DbError("cannot run a statement"));
    return false;
  }

  // Starts one write: a transaction of its own, or a savepoint inside the caller's
  // transaction so that a failed write undoes only itself.
  int BeginWrite(std::string* err) {
    if (in_transaction && read_only) {
      SetError(err, "a read transaction is running on settings store " + path);
      return kStoreFailed;
    }
    if (in_transaction) {
      // Autocommit being on means that SQLite is outside any transaction, although the caller's
      // has not ended. A write let through here would be committed by itself, apart from the lost
      // ones.
      if (transaction_lost || sqlite3_get_autocommit(db)) {
        transaction_lost = true;
        SetError(err, "the transaction of settings store " + path + " was rolled back");
        return kStoreFailed;
      }
      return Exec("SAVEPOINT store_write", err) ? kStoreOk : kStoreFailed;
    }
    // IMMEDIATE takes the write lock at once and waits up to kBusyTimeoutMs (10 seconds) for
    // another writer. After kStoreOk from this method, EndWrite must follow on every path.
    return Exec("BEGIN IMMEDIATE", err) ? kStoreOk : kStoreFailed;
  }

  // Takes the result of the write and returns the final one. A failed write is undone and keeps
  // its own code, so kStoreNotFound reaches the caller as it is; a success can still turn into
  // kStoreFailed.
  int EndWrite(int result, std::string* err) {
    if (in_transaction) {
      // SQLite rolled back the whole transaction during this write, savepoint included, so even a
      // write that seemed to succeed is gone.
      if (sqlite3_get_autocommit(db)) {
        transaction_lost = true;
        return result == kStoreOk ? kStoreFailed : result;
      }
      // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE below is
      // needed after success and failure alike.
      if (result != kStoreOk)
        sqlite3_exec(db, "ROLLBACK TO store_write", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "RELEASE store_write", nullptr, nullptr, nullptr);
      return result;
    }
    if (result != kStoreOk) {
      if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return result;
    }
    if (!Exec("COMMIT", err)) {
      // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail.
      if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return kStoreFailed;
    }
    return kStoreOk;
  }

  // Finds the direct subkey `name` of `parent`. kStoreOk with *id, kStoreNotFound, or
  // kStoreFailed.
  int FindSubkey(int64_t parent, std::string_view name, int64_t* id, std::string* stored_name,
                 std::string* err) {
    sqlite3_stmt* raw = Statement(kFindSubkey, err);
    if (!raw) return kStoreFailed;
    StatementUse stmt(raw);
    sqlite3_bind_int64(raw, 1, parent);
    BindBytes(raw, 2, FoldCase(name));
    int rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW) {
      *id = sqlite3_column_int64(raw, 0);
      // The name as it was first created, which may differ in case from the one asked for.
      if (stored_name) *stored_name = ColumnBytes(raw, 1);
      return kStoreOk;
    }
    // No error text here: Resolve either creates the key or reports the full path.
    if (rc == SQLITE_DONE) return kStoreNotFound;
    SetError(err, DbError("cannot look up a key"));
    return kStoreFailed;
  }

  int InsertSubkey(int64_t parent, Hive hive, std::string_view name, int64_t* id,
                   std::string* err) {
    sqlite3_stmt* raw = Statement(kInsertKey, err);
    if (!raw) return kStoreFailed;
    StatementUse stmt(raw);
    sqlite3_bind_int64(raw, 1, parent);
    // The same hive numbers as in the root rows of kSchema: 0 for the first, 1 for the second.
    sqlite3_bind_int(raw, 2, hive == Hive::LocalMachine ? 0 : 1);
    BindBytes(raw, 3, name);
    BindBytes(raw, 4, FoldCase(name));
    if (sqlite3_step(raw) != SQLITE_DONE) {
      SetError(err, DbError("cannot create a key"));
      return kStoreFailed;
    }
    *id = sqlite3_last_insert_rowid(db);
    return kStoreOk;
  }

  // Takes the value names of a key once; later calls on the same handle reuse them.
  int LoadValueNames(int64_t id, std::shared_ptr<std::vector<std::string>>* names,
                     std::string* err) {
    sqlite3_stmt* raw = Statement(kValueNames, err);
    if (!raw) return kStoreFailed;
    StatementUse stmt(raw);
    sqlite3_bind_int64(raw, 1, id);
    // Filled on the side and handed over only when complete, so a failure leaves *names as it was.
    auto result = std::make_shared<std::vector<std::string>>();
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) result->push_back(ColumnBytes(raw, 0));
    if (rc != SQLITE_DONE) {
      SetError(err, DbError("cannot list values"));
      return kStoreFailed;
    }
    if (result->empty()) {
      // An empty list also stands for a key deleted under the handle: say which it is.
      sqlite3_stmt* exists = Statement(kKeyExists, err);
      if (!exists) return kStoreFailed;
      StatementUse use(exists);
      sqlite3_bind_int64(exists, 1, id);
      rc = sqlite3_step(exists);
      if (rc == SQLITE_DONE) {
        SetError(err, "the key was deleted");
        return kStoreNotFound;
      }
      if (rc != SQLITE_ROW) {
        SetError(err, DbError("cannot look up a key"));
        return kStoreFailed;
      }
    }
    *names = std::move(result);
    return kStoreOk;
  }

  // Walks `path` from the hive's root. With `create`, missing keys are inserted (the caller
  // runs this inside a write). *created tells whether the last component was inserted.
  int Resolve(Hive hive, std::string_view path, bool create, int64_t* id, std::string* stored,
              bool* created, std::string* err) {
    std::vector<std::string_view> components;
    if (!SplitKeyPath(path, &components)) {
      SetError(err, "invalid key name: " + FullKeyName(hive, path));
      return kStoreInvalidName;
    }
    // An empty path skips the loop, so the result is the root's id with an empty stored path.
    int64_t current = RootId(hive);
    std::string stored_path;
    bool made = false;
    for (std::string_view component : components) {
      std::string stored_name;
      int64_t next = 0;
      int rc = FindSubkey(current, component, &next, &stored_name, err);
      // Reset for each component, so that it ends up telling about the last one. Creating "A\B"
      // where only A exists gives false after A and true after B.
      made = false;
      if (rc == kStoreNotFound) {
        if (!create) {
          SetError(err, "no such key: " + FullKeyName(hive, path));
          return kStoreNotFound;
        }
        rc = InsertSubkey(current, hive, component, &next, err);
        stored_name = std::string(component);
        made = true;
      }
      if (rc != kStoreOk) return rc;
      // Built from the stored spellings: asking for "software\app" when "Software" and "App" exist
      // gives "Software\App".
      if (!stored_path.empty()) stored_path += '\\';
      stored_path += stored_name;
      current = next;
    }
    *id = current;
    *stored = std::move(stored_path);
    if (created) *created = made;
    return kStoreOk;
  }
};

std::string SettingsStore::DefaultPath() { return RootedPath(kStoreRelativePath); }

int SettingsStore::Open(const std::string& path, std::unique_ptr<SettingsStore>* store,
                        std::string* err) {
  // "/a/b/x.db" needs the directory "/a/b". "/x.db" (slash at 0) and "x.db" (no slash) need none
  // created.
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // MakeDirectories writes to its error string without a null check, while `err` may be null
    // here, so it gets a local one.
    std::string dir_err;
    if (!MakeDirectories(path.substr(0, slash), kStoreDirectoryMode, &dir_err)) {
      SetError(err, "cannot open settings store " + path + ": " + dir_err);
      return kStoreAccessDenied;
    }
  }
  // The file is made here, not by SQLite, so that it never exists with a wider mode.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kStoreFileMode);
  if (fd >= 0) {
    GiveNewFileToDirectoryOwner(fd, slash == std::string::npos ? "." : path.substr(0, slash));
  } else if (errno == EEXIST) {
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) {
    SetError(err, "cannot open settings store " + path + ": " + std::strerror(errno));
    return kStoreAccessDenied;
  }
  // Closed before SQLite opens the file, because closing any descriptor of a file drops the
  // process's POSIX locks on it, SQLite's own included.
  close(fd);

  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // Opened without SQLITE_OPEN_CREATE, as the file exists by now; SQLite takes a zero-length file
  // as an empty database.
  int rc = sqlite3_open_v2(path.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // SQLite usually returns a handle even when the open fails, and the message comes from it.
  // Impl's destructor closes that handle.
  if (rc != SQLITE_OK) {
    SetError(err, "cannot open settings store " + path + ": " +
                      (impl->db ? sqlite3_errmsg(impl->db) : sqlite3_errstr(rc)));
    return kStoreAccessDenied;
  }
  // SetValue compares with SQLITE_CONSTRAINT_FOREIGNKEY, an extended code. Without this call it
  // would see only the general SQLITE_CONSTRAINT.
  sqlite3_extended_result_codes(impl->db, 1);
  sqlite3_busy_timeout(impl->db, kBusyTimeoutMs);
  // WAL keeps readers and the one writer out of each other's way; FULL syncs every commit, so
  // that a committed write survives a crash of the machine too.
  if (!impl->Exec("PRAGMA journal_mode = WAL", err) ||
      !impl->Exec("PRAGMA synchronous = FULL", err) ||
      !impl->Exec("PRAGMA foreign_keys = ON", err) || !impl->Exec(kCacheSizePragma, err)) {
    return kStoreFailed;
  }
  sqlite3_stmt* version_stmt = nullptr;
  // A new database has user_version 0, which leads to the schema step below.
  int version = 0;
  if (sqlite3_prepare_v2(impl->db, "PRAGMA user_version", -1, &version_stmt, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(version_stmt) == SQLITE_ROW) {
    version = sqlite3_column_int(version_stmt, 0);
  } else {
    SetError(err, impl->DbError("cannot read the schema version"));
    sqlite3_finalize(version_stmt);
    return kStoreFailed;
  }
  sqlite3_finalize(version_stmt);
  if (version > kSchemaVersion) {
    SetError(err, "settings store " + path + " has a newer format (" + std::to_string(version) +
                      ") than this program knows");
    return kStoreFailed;
  }
  if (version < kSchemaVersion) {
    // One transaction covers tables, roots and version, so another process sees all of them or
    // none. If two processes both read version 0, the second waits at BEGIN IMMEDIATE and then
    // finds everything in place. After a failure partway, Impl's destructor rolls back.
    std::string schema = std::string("BEGIN IMMEDIATE;") + kSchema +
                         "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";COMMIT;";
    if (!impl->Exec(schema.c_str(), err)) return kStoreFailed;
  }
  store->reset(new SettingsStore(std::move(impl)));
  return kStoreOk;
}

SettingsStore::SettingsStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SettingsStore::~SettingsStore() = default;

const std::string& SettingsStore::file_path() const { return impl_->path; }

int SettingsStore::OpenKey(Hive hive, std::string_view path, StoreKey* key, std::string* err) {
  int64_t id = 0;
  std::string stored;
  int rc = impl_->Resolve(hive, path, false, &id, &stored, nullptr, err);
  if (rc != kStoreOk) return rc;
  // Filled separately and assigned at the end, so *key is unchanged when the lookup fails.
  StoreKey result;
  result.id_ = id;
  result.hive_ = hive;
  result.path_ = std::move(stored);
  *key = std::move(result);
  return kStoreOk;
}

int SettingsStore::CreateKey(Hive hive, std::string_view path, StoreKey* key, bool* created,
                             std::string* err) {
  // Most opens find the key: look first without taking the write lock.
  int rc = OpenKey(hive, path, key, err);
  if (rc == kStoreOk) {
    if (created) *created = false;
    return kStoreOk;
  }
  if (rc != kStoreNotFound) return rc;
  // `err` may already hold the "no such key" text of the first look, even if the key is then
  // created, so callers must go by the return code.
  rc = impl_->BeginWrite(err);
  if (rc != kStoreOk) return rc;
  int64_t id = 0;
  std::string stored;
  bool made = false;
  // Walks from the root again under the write lock, since another process may have created the key
  // after the first look; `made` is then false. If a deeper level fails, EndWrite also undoes the
  // levels inserted before it.
  rc = impl_->Resolve(hive, path, true, &id, &stored, &made, err);
  rc = impl_->EndWrite(rc, err);
  if (rc != kStoreOk) return rc;
  StoreKey result;
  result.id_ = id;
  result.hive_ = hive;
  result.path_ = std::move(stored);
  *key = std::move(result);
  if (created) *created = made;
  return kStoreOk;
}

int SettingsStore::DeleteKeyTree(Hive hive, std::string_view path, std::string* err) {
  std::vector<std::string_view> components;
  // An empty path would name the hive's root, which must stay, so it is refused like a malformed
  // one.
  if (!SplitKeyPath(path, &components) || components.empty()) {
    SetError(err, "invalid key name: " + FullKeyName(hive, path));
    return kStoreInvalidName;
  }
  int rc = impl_->BeginWrite(err);
  if (rc != kStoreOk) return rc;
  int64_t id = 0;
  std::string stored;
  // Looked up inside the write, so no other writer can remove or replace the key between finding
  // and deleting it.
  rc = impl_->Resolve(hive, path, false, &id, &stored, nullptr, err);
  if (rc == kStoreOk) {
    sqlite3_stmt* raw = impl_->Statement(kDeleteTree, err);
    if (!raw) {
      rc = kStoreFailed;
    } else {
      StatementUse stmt(raw);
      sqlite3_bind_int64(raw, 1, id);
      if (sqlite3_step(raw) != SQLITE_DONE) {
        SetError(err, impl_->DbError("cannot delete a key"));
        rc = kStoreFailed;
      }
    }
  }
  // Reached on every path after a successful BeginWrite; a lookup that found nothing passes its
  // kStoreNotFound through here.
  return impl_->EndWrite(rc, err);
}

int SettingsStore::ListSubkeys(const StoreKey& key, std::vector<std::string>* names,
                               std::string* err) {
  // A key deleted under its handle gives an empty list and kStoreOk here, unlike CountValues,
  // which checks that the key still exists.
  sqlite3_stmt* raw = impl_->Statement(kListSubkeys, err);
  if (!raw) return kStoreFailed;
  StatementUse stmt(raw);
  sqlite3_bind_int64(raw, 1, key.id_);
  std::vector<std::string> result;
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) result.push_back(ColumnBytes(raw, 0));
  if (rc != SQLITE_DONE) {
    SetError(err, impl_->DbError("cannot list subkeys"));
    return kStoreFailed;
  }
  *names = std::move(result);
  return kStoreOk;
}

int SettingsStore::QueryValue(const StoreKey& key, std::string_view name, StoreValue* value,
                              std::string* err) {
  sqlite3_stmt* raw = impl_->Statement(kQueryValue, err);
  if (!raw) return kStoreFailed;
  StatementUse stmt(raw);
  sqlite3_bind_int64(raw, 1, key.id_);
  BindBytes(raw, 2, FoldCase(name));
  int rc = sqlite3_step(raw);
  if (rc == SQLITE_ROW) {
    // Read and written as 64 bits, so that a type above 2147483647 keeps its value: 0xFFFFFFFF is
    // stored as 4294967295, not as -1.
    value->type = static_cast<uint32_t>(sqlite3_column_int64(raw, 0));
    value->data = ColumnBytes(raw, 1);
    return kStoreOk;
  }
  if (rc == SQLITE_DONE) {
    // "@" stands for the value with the empty name in messages.
    SetError(err, "no such value: " + (name.empty() ? std::string("@") : std::string(name)));
    return kStoreNotFound;
  }
  SetError(err, impl_->DbError("cannot read a value"));
  return kStoreFailed;
}

int SettingsStore::SetValue(StoreKey& key, std::string_view name, const StoreValue& value,
                            std::string* err) {
  // Dropped before the write, whatever its outcome; after a failure this costs only one more read
  // of the names.
  key.value_names_.reset();
  int rc = impl_->BeginWrite(err);
  if (rc != kStoreOk) return rc;
  sqlite3_stmt* raw = impl_->Statement(kSetValue, err);
  if (!raw) {
    rc = kStoreFailed;
  } else {
    // The inner scope ends the statement's use before EndWrite commits or rolls back.
    StatementUse stmt(raw);
    sqlite3_bind_int64(raw, 1, key.id_);
    BindBytes(raw, 2, name);
    BindBytes(raw, 3, FoldCase(name));
    sqlite3_bind_int64(raw, 4, value.type);
    BindBytes(raw, 5, value.data);
    int step = sqlite3_step(raw);
    // The key's row is gone although the handle still holds its id, so this is reported as not
    // found and not as a database failure.
    if (step == SQLITE_CONSTRAINT_FOREIGNKEY) {
      SetError(err, "the key " + FullKeyName(key.hive_, key.path_) + " was deleted");
      rc = kStoreNotFound;
    } else if (step != SQLITE_DONE) {
      SetError(err, impl_->DbError("cannot write a value"));
      rc = kStoreFailed;
    }
  }
  return impl_->EndWrite(rc, err);
}

int SettingsStore::DeleteValue(StoreKey& key, std::string_view name, std::string* err) {
  key.value_names_.reset();
  int rc = impl_->BeginWrite(err);
  if (rc != kStoreOk) return rc;
  sqlite3_stmt* raw = impl_->Statement(kDeleteValue, err);
  if (!raw) {
    rc = kStoreFailed;
  } else {
    StatementUse stmt(raw);
    sqlite3_bind_int64(raw, 1, key.id_);
    BindBytes(raw, 2, FoldCase(name));
    if (sqlite3_step(raw) != SQLITE_DONE) {
      SetError(err, impl_->DbError("cannot delete a value"));
      rc = kStoreFailed;
    } else if (sqlite3_changes(impl_->db) == 0) {
      SetError(err, "no such value: " + (name.empty() ? std::string("@") : std::string(name)));
      rc = kStoreNotFound;
    }
  }
  return impl_->EndWrite(rc, err);
}

int SettingsStore::CountValues(StoreKey& key, uint32_t* count, std::string* err) {
  // The names are read once and kept in the handle, so the count and the indexes of EnumValueName
  // agree. Values changed through another handle or process do not show while this list is kept.
  if (!key.value_names_) {
    int rc = impl_->LoadValueNames(key.id_, &key.value_names_, err);
    if (rc != kStoreOk) return rc;
  }
  *count = static_cast<uint32_t>(key.value_names_->size());
  return kStoreOk;
}

int SettingsStore::EnumValueName(StoreKey& key, uint32_t index, std::string* name,
                                 std::string* err) {
  if (!key.value_names_) {
    int rc = impl_->LoadValueNames(key.id_, &key.value_names_, err);
    if (rc != kStoreOk) return rc;
  }
  // With three values, indexes 0 to 2 are valid and 3 ends the enumeration. SetValue and
  // DeleteValue on this handle drop the list, so indexes can shift: after deleting the first of a,
  // b, c, index 0 is b.
  if (index >= key.value_names_->size()) {
    SetError(err, "no more values");
    return kStoreNoMoreItems;
  }
  *name = (*key.value_names_)[index];
  return kStoreOk;
}

int SettingsStore::ListValues(const StoreKey& key, std::vector<StoreNamedValue>* values,
                              std::string* err) {
  sqlite3_stmt* raw = impl_->Statement(kListValues, err);
  if (!raw) return kStoreFailed;
  StatementUse stmt(raw);
  sqlite3_bind_int64(raw, 1, key.id_);
  std::vector<StoreNamedValue> result;
  int rc;
  // Type and data come with each name from one query, so the entries belong to one state of the
  // key, in creation order.
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    StoreNamedValue entry;
    entry.name = ColumnBytes(raw, 0);
    entry.value.type = static_cast<uint32_t>(sqlite3_column_int64(raw, 1));
    entry.value.data = ColumnBytes(raw, 2);
    result.push_back(std::move(entry));
  }
  if (rc != SQLITE_DONE) {
    SetError(err, impl_->DbError("cannot list values"));
    return kStoreFailed;
  }
  *values = std::move(result);
  return kStoreOk;
}

int SettingsStore::BeginTransaction(std::string* err) {
  // Caller transactions do not nest; this covers a running read transaction too.
  if (impl_->in_transaction) {
    SetError(err, "a transaction is already running on settings store " + impl_->path);
    return kStoreFailed;
  }
  // IMMEDIATE takes the write lock now (waiting out another writer), so that no write inside
  // the transaction can fail for want of it.
  if (!impl_->Exec("BEGIN IMMEDIATE", err)) return kStoreFailed;
  impl_->in_transaction = true;
  impl_->transaction_lost = false;
  return kStoreOk;
}

int SettingsStore::BeginReadTransaction(std::string* err) {
  if (impl_->in_transaction) {
    SetError(err, "a transaction is already running on settings store " + impl_->path);
    return kStoreFailed;
  }
  // A deferred transaction takes its snapshot at its first read and never the write lock.
  if (!impl_->Exec("BEGIN DEFERRED", err)) return kStoreFailed;
  impl_->in_transaction = true;
  // Makes BeginWrite refuse writes until the transaction ends.
  impl_->read_only = true;
  impl_->transaction_lost = false;
  return kStoreOk;
}

int SettingsStore::CommitTransaction(std::string* err) {
  if (!impl_->in_transaction) {
    SetError(err, "no transaction is running on settings store " + impl_->path);
    return kStoreFailed;
  }
  // Cleared before anything can fail: whatever this call returns from here on, the transaction is
  // over and the caller need not roll back.
  impl_->in_transaction = false;
  if (impl_->read_only) {
    impl_->read_only = false;
    // SQLite may already have ended the transaction after an error, and a COMMIT would then fail.
    // A read transaction has no changes to lose, so its result is not checked.
    if (!sqlite3_get_autocommit(impl_->db)) {
      sqlite3_exec(impl_->db, "COMMIT", nullptr, nullptr, nullptr);
    }
    return kStoreOk;
  }
  // The earlier writes are gone, and the caller learns it here even if it ignored the failed
  // write.
  if (impl_->transaction_lost || sqlite3_get_autocommit(impl_->db)) {
    impl_->transaction_lost = false;
    SetError(err, "the transaction of settings store " + impl_->path + " was rolled back");
    return kStoreFailed;
  }
  if (!impl_->Exec("COMMIT", err)) {
    if (!sqlite3_get_autocommit(impl_->db)) {
      sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return kStoreFailed;
  }
  return kStoreOk;
}

bool SettingsStore::InTransaction() const { return impl_->in_transaction; }

void SettingsStore::RollbackTransaction() {
  // Does nothing when no transaction runs, so cleanup code can call it after a commit, failed or
  // not.
  if (!impl_->in_transaction) return;
  impl_->in_transaction = false;
  impl_->read_only = false;
  impl_->transaction_lost = false;
  if (!sqlite3_get_autocommit(impl_->db)) {
    sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

const char* HiveName(Hive hive) {
  return hive == Hive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CLASSES_ROOT";
}

bool SplitFullKeyPath(std::string_view full_path, Hive* hive, std::string* path) {
  struct HiveAlias {
    const char* name;
    Hive hive;
  };
  static constexpr HiveAlias kHives[] = {
      {"HKEY_LOCAL_MACHINE", Hive::LocalMachine},
      {"HKLM", Hive::LocalMachine},
      {"HKEY_CLASSES_ROOT", Hive::ClassesRoot},
      {"HKCR", Hive::ClassesRoot},
  };
  // "hklm\Software\App" gives the first hive and "Software\App"; "HKCR" alone gives the other hive
  // and an empty path, its root. The rest of the path is not checked here; Resolve does that.
  size_t sep = full_path.find('\\');
  std::string_view head = full_path.substr(0, sep);
  for (const HiveAlias& alias : kHives) {
    if (FoldCase(head) == FoldCase(alias.name)) {
      *hive = alias.hive;
      *path =
          sep == std::string_view::npos ? std::string() : std::string(full_path.substr(sep + 1));
      return true;
    }
  }
  // For an unknown hive name, *hive and *path are left untouched.
  return false;
}

}  // namespace envoy
