/*
 * Loads the polling numbers and the tree below "Mappings" into a ToolSettings, answers questions
 * about one entry's settings, and writes everything back. Loading sorts the values of "Mappings"
 * into shown entries and kept ones, then walks the subkeys recursively into a flat list. The
 * per-entry lookups consult the edits first and that list second. Saving deletes the tree and
 * rebuilds it inside one transaction, so whatever must survive has to be in the ToolSettings or be
 * read from the store before the deletion.
 */
#include "tool/ToolSettings.h"

#include "platform/AsciiCase.h"

namespace envoy {

namespace {

// Whether the key at `path` below "Mappings" is the subkey of entry `name`, or below it.
bool IsKeyOfEntry(const std::string& path, const std::string& name) {
  const std::string folded_path = AsciiLowered(path);
  const std::string folded_name = AsciiLowered(name);
  // The backslash added to the name keeps a longer sibling out: for entry "box", the paths "Box"
  // and "box\sub" match, while "boxes" does not.
  return folded_path == folded_name || folded_path.rfind(folded_name + "\\", 0) == 0;
}

// Appends the keys below `key` (path `below` under "Mappings"), parents first.
bool LoadKeysBelow(SettingsStore* store, const StoreKey& key, const std::string& below,
                   std::vector<StoredKey>* keys, std::string* err) {
  std::vector<std::string> names;
  if (store->ListSubkeys(key, &names, err) != kStoreOk) return false;
  for (const std::string& name : names) {
    StoredKey stored;
    stored.path = below.empty() ? name : below + "\\" + name;
    StoreKey child;
    if (store->OpenKey(key.hive(), key.path() + "\\" + name, &child, err) != kStoreOk ||
        store->ListValues(child, &stored.values, err) != kStoreOk) {
      return false;
    }
    // Copied because the next line moves `stored` away, and the recursion still needs the path. A
    // reference into `keys` would not do either, since the recursion grows that vector.
    const std::string path = stored.path;
    // Appending before the recursion is what puts a parent ahead of its subkeys.
    keys->push_back(std::move(stored));
    if (!LoadKeysBelow(store, child, path, keys, err)) return false;
  }
  return true;
}

// A value the tool can show and save back as it is: a string value with no NUL except an
// optional terminating one.
bool IsShownText(const StoreValue& value) {
  if (value.type != kRegSz) return false;
  // For the four bytes "abc" plus NUL, the NUL is at 3 and 3 + 1 equals the size, so the value is
  // shown. For "a", NUL, "b", NUL the first NUL is at 1, and 2 is not 4, so it is kept aside.
  // Empty data has no NUL and counts as shown text.
  const size_t nul = value.data.find('\0');
  return nul == std::string::npos || nul + 1 == value.data.size();
}

// Lays the number out as four bytes, lowest first, whatever the byte order of the machine: 300
// (0x12c) becomes 2c 01 00 00.
StoreValue DwordValue(uint32_t number) {
  StoreValue value;
  value.type = kRegDword;
  for (int shift = 0; shift < 32; shift += 8) {
    value.data.push_back(static_cast<char>((number >> shift) & 0xff));
  }
  return value;
}

bool IsRefreshTokenName(const std::string& name) {
  return AsciiLowered(name) == AsciiLowered(kOAuthRefreshTokenValue);
}

// The stored OAuthRefreshToken of every key below "Mappings" now, by folded path.
using RefreshTokens = std::map<std::string, StoreValue>;

// Walks the whole tree again through LoadKeysBelow and picks out the tokens. A key without one
// gets no element in the map, which KeysToSave takes to mean that no token is stored there now.
bool ReadRefreshTokens(SettingsStore* store, const StoreKey& mappings, RefreshTokens* tokens,
                       std::string* err) {
  std::vector<StoredKey> keys;
  if (!LoadKeysBelow(store, mappings, "", &keys, err)) return false;
  for (const StoredKey& key : keys) {
    for (const StoreNamedValue& value : key.values) {
      if (IsRefreshTokenName(value.name)) (*tokens)[AsciiLowered(key.path)] = value.value;
    }
  }
  return true;
}

// The keys to write back: those loaded, each with the refresh token stored now in place of the
// one loaded (the service stores a rotated one at once, envoyreg authorize a first one, while
// the window is open), and a key the service or envoyreg made since the load for an entry that
// is still there.
std::vector<StoredKey> KeysToSave(const ToolSettings& settings, const RefreshTokens& now) {
  std::vector<StoredKey> keys;
  std::map<std::string, bool> loaded;
  for (const StoredKey& stored : settings.keys) {
    const std::string folded = AsciiLowered(stored.path);
    loaded[folded] = true;
    // When this finds nothing, the loop below copies the other values and leaves out the loaded
    // token, so a token removed from the store since the load does not come back.
    auto current = now.find(folded);
    StoredKey key{stored.path, {}};
    bool placed = false;
    for (const StoreNamedValue& value : stored.values) {
      if (!IsRefreshTokenName(value.name)) {
        key.values.push_back(value);
      } else if (current != now.end()) {
        key.values.push_back({value.name, current->second});
        placed = true;
      }
    }
    // Covers a key that was loaded without a token and has received one since.
    if (!placed && current != now.end()) {
      key.values.push_back({kOAuthRefreshTokenValue, current->second});
    }
    keys.push_back(std::move(key));
  }
  // Going through the entries, not through the tokens found, keeps the subkey of an entry that is
  // no longer listed from being created again. Keys already handled above are skipped by their
  // folded path, so none is listed twice.
  for (const auto& [name, record] : settings.entries) {
    const std::string folded = AsciiLowered(name);
    auto current = now.find(folded);
    if (current == now.end() || loaded.count(folded) || !CanHaveSignInKey(name)) continue;
    keys.push_back({name, {{kOAuthRefreshTokenValue, current->second}}});
  }
  return keys;
}

}  // namespace

// Undoes the terminating NUL that SaveToolSettings appends to each record; data without a NUL
// comes back whole.
std::string TextOfStoredValue(const StoreValue& value) {
  const size_t nul = value.data.find('\0');
  return nul == std::string::npos ? value.data : value.data.substr(0, nul);
}

bool LoadToolSettings(SettingsStore* store, ToolSettings* settings, std::string* problem) {
  std::string err;
  StoreKey product;
  if (store->CreateKey(Hive::LocalMachine, kProductKeyPath, &product, nullptr, &err) != kStoreOk) {
    *problem = "cannot open the product key: " + err;
    return false;
  }
  settings->polling_timeout =
      ReadNumberSetting(store, product, kPollingTimeoutValueName, kDefaultPollingTimeout);
  settings->polling_interval =
      ReadNumberSetting(store, product, kPollingIntervalValueName, kDefaultPollingInterval);
  const std::string mappings_path = std::string(kProductKeyPath) + "\\" + kMappingsKeyName;
  StoreKey mappings;
  bool created = false;
  if (store->CreateKey(Hive::LocalMachine, mappings_path, &mappings, &created, &err) != kStoreOk) {
    *problem = "cannot open \"Mappings\": " + err;
    return false;
  }
  // A "Mappings" key made just now has neither values nor subkeys, so there is nothing further to
  // read.
  if (created) return true;
  std::vector<StoreNamedValue> values;
  if (store->ListValues(mappings, &values, &err) != kStoreOk) {
    *problem = "cannot read the entries of \"Mappings\": " + err;
    return false;
  }
  for (StoreNamedValue& value : values) {
    // The length limit is inclusive: a name of exactly kMaxEntryNameLength bytes is still shown,
    // one byte more sends the value to the kept ones.
    if (value.name.size() > kMaxEntryNameLength || !IsShownText(value.value)) {
      settings->kept_values.push_back(std::move(value));
    } else {
      settings->entries.emplace(value.name, TextOfStoredValue(value.value));
    }
  }
  if (!LoadKeysBelow(store, mappings, "", &settings->keys, &err)) {
    *problem = "cannot read the keys below \"Mappings\": " + err;
    return false;
  }
  return true;
}

bool ToolSignInOf(const ToolSettings& settings, const std::string& name, EntrySignIn* sign_in,
                  std::string* err) {
  // Edits are looked up by the exact name, whereas the stored keys below are compared with ASCII
  // case ignored.
  auto edited = settings.sign_in_edits.find(name);
  if (edited != settings.sign_in_edits.end()) {
    *sign_in = edited->second;
    return true;
  }
  if (CanHaveSignInKey(name)) {
    const std::string folded = AsciiLowered(name);
    for (const StoredKey& key : settings.keys) {
      if (AsciiLowered(key.path) != folded) continue;
      std::string why;
      if (!EntrySignInFromValues(key.values, sign_in, &why)) {
        *err = "the sign-in settings of '" + name + "': " + why;
        return false;
      }
      return true;
    }
  }
  *sign_in = EntrySignIn();
  return true;
}

bool ToolSenderProofOf(const ToolSettings& settings, const std::string& name,
                       SenderProofSettings* sender_proof, std::string* err) {
  auto edited = settings.sender_edits.find(name);
  if (edited != settings.sender_edits.end()) {
    *sender_proof = edited->second;
    return true;
  }
  *sender_proof = SenderProofSettings();
  // The output was reset just before, so a name that cannot have a subkey, and one for which the
  // loop finds none, both succeed with the defaults.
  if (!CanHaveSignInKey(name)) return true;
  const std::string folded = AsciiLowered(name);
  for (const StoredKey& key : settings.keys) {
    if (AsciiLowered(key.path) != folded) continue;
    std::string why;
    if (!SenderProofFromValues(key.values, sender_proof, &why)) {
      *err = "the sender settings of '" + name + "': " + why;
      return false;
    }
    return true;
  }
  return true;
}

void DropEntrySignIn(ToolSettings* settings, const std::string& name) {
  // The edits go first, ahead of the check on the name: an edit left behind would be written by
  // the next save even though the entry is gone.
  settings->sign_in_edits.erase(name);
  settings->sender_edits.erase(name);
  if (!CanHaveSignInKey(name)) return;
  std::erase_if(settings->keys,
                [&name](const StoredKey& key) { return IsKeyOfEntry(key.path, name); });
}

bool SaveToolSettings(SettingsStore* store, const ToolSettings& settings, std::string* err) {
  if (store->BeginTransaction(err) != kStoreOk) return false;
  const std::string mappings_path = std::string(kProductKeyPath) + "\\" + kMappingsKeyName;
  // Gathers all the writing in one lambda so that every early return inside it ends at the single
  // rollback below.
  auto write_all = [&]() {
    StoreKey product;
    if (store->CreateKey(Hive::LocalMachine, kProductKeyPath, &product, nullptr, err) != kStoreOk ||
        store->SetValue(product, kPollingTimeoutValueName, DwordValue(settings.polling_timeout),
                        err) != kStoreOk ||
        store->SetValue(product, kPollingIntervalValueName, DwordValue(settings.polling_interval),
                        err) != kStoreOk) {
      return false;
    }
    // Read inside the transaction, which holds the write lock: no token can come in between.
    RefreshTokens tokens;
    StoreKey old_mappings;
    // A missing "Mappings" is no failure: the token map stays empty and the key is created further
    // down. Any other error must stop here, because the deletion that follows would lose tokens
    // that had not been read.
    const int opened = store->OpenKey(Hive::LocalMachine, mappings_path, &old_mappings, err);
    if (opened == kStoreOk && !ReadRefreshTokens(store, old_mappings, &tokens, err)) return false;
    if (opened != kStoreOk && opened != kStoreNotFound) return false;
    // Deleting the whole tree is how removed entries and dropped subkeys disappear from the store;
    // nothing below deletes them one by one.
    const int deleted = store->DeleteKeyTree(Hive::LocalMachine, mappings_path, err);
    if (deleted != kStoreOk && deleted != kStoreNotFound) return false;
    StoreKey mappings;
    if (store->CreateKey(Hive::LocalMachine, mappings_path, &mappings, nullptr, err) != kStoreOk) {
      return false;
    }
    StoreValue text;
    text.type = kRegSz;
    for (const auto& [name, record] : settings.entries) {
      text.data = record;
      // The record is stored with its terminator, so "abc" takes four bytes. Assigning `text.data`
      // anew for each entry clears the previous one.
      text.data.push_back('\0');
      if (store->SetValue(mappings, name, text, err) != kStoreOk) return false;
    }
    for (const StoreNamedValue& kept : settings.kept_values) {
      if (store->SetValue(mappings, kept.name, kept.value, err) != kStoreOk) return false;
    }
    for (const StoredKey& stored : KeysToSave(settings, tokens)) {
      StoreKey key;
      if (store->CreateKey(Hive::LocalMachine, mappings_path + "\\" + stored.path, &key, nullptr,
                           err) != kStoreOk) {
        return false;
      }
      for (const StoreNamedValue& value : stored.values) {
        if (store->SetValue(key, value.name, value.value, err) != kStoreOk) return false;
      }
    }
    // In the same transaction as the records. A refresh token the dialog left as it was loaded
    // is the one stored now.
    for (const auto& [name, edited] : settings.sign_in_edits) {
      EntrySignIn sign_in = edited;
      // Holds only the loaded keys and no edits, so ToolSignInOf returns the settings as they were
      // loaded and not the edit being saved.
      ToolSettings loaded_only;
      loaded_only.keys = settings.keys;
      EntrySignIn loaded;
      std::string ignored;
      // Suppose "A" was loaded and the store now has "B". An edit still holding "A" is written
      // with "B", while an edit holding "C" keeps "C". If the loaded settings cannot be read,
      // there is nothing to compare and the edit's own token is written.
      if (ToolSignInOf(loaded_only, name, &loaded, &ignored) &&
          loaded.oauth.refresh_token == sign_in.oauth.refresh_token) {
        EntrySignIn now;
        // Reads back the subkey the loop over KeysToSave has just written in this transaction, so
        // that loop must run before this one.
        if (!ReadEntrySignIn(*store, name, &now, err)) return false;
        sign_in.oauth.refresh_token = now.oauth.refresh_token;
      }
      if (!WriteEntrySignIn(*store, name, sign_in, err)) return false;
    }
    for (const auto& [name, edited] : settings.sender_edits) {
      if (!WriteEntrySenderProof(*store, name, edited, err)) return false;
    }
    return true;
  };
  if (!write_all()) {
    store->RollbackTransaction();
    return false;
  }
  // A refused commit is rolled back as well, so no path out of this function leaves the
  // transaction open.
  if (store->CommitTransaction(err) != kStoreOk) {
    store->RollbackTransaction();
    return false;
  }
  return true;
}

}  // namespace envoy
