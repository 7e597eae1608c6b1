#include "tool/ToolSettings.h"

#include "platform/AsciiCase.h"

namespace envoy {

namespace {

// Whether the key at `path` below "Mappings" is the subkey of entry `name`, or below it.
bool IsKeyOfEntry(const std::string& path, const std::string& name) {
  const std::string folded_path = AsciiLowered(path);
  const std::string folded_name = AsciiLowered(name);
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
    const std::string path = stored.path;
    keys->push_back(std::move(stored));
    if (!LoadKeysBelow(store, child, path, keys, err)) return false;
  }
  return true;
}

// A value the tool can show and save back as it is: a string value with no NUL except an
// optional terminating one.
bool IsShownText(const StoreValue& value) {
  if (value.type != kRegSz) return false;
  const size_t nul = value.data.find('\0');
  return nul == std::string::npos || nul + 1 == value.data.size();
}

StoreValue DwordValue(uint32_t number) {
  StoreValue value;
  value.type = kRegDword;
  for (int shift = 0; shift < 32; shift += 8) {
    value.data.push_back(static_cast<char>((number >> shift) & 0xff));
  }
  return value;
}

}  // namespace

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
  if (created) return true;
  std::vector<StoreNamedValue> values;
  if (store->ListValues(mappings, &values, &err) != kStoreOk) {
    *problem = "cannot read the entries of \"Mappings\": " + err;
    return false;
  }
  for (StoreNamedValue& value : values) {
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

void DropEntrySignIn(ToolSettings* settings, const std::string& name) {
  settings->sign_in_edits.erase(name);
  if (!CanHaveSignInKey(name)) return;
  std::erase_if(settings->keys,
                [&name](const StoredKey& key) { return IsKeyOfEntry(key.path, name); });
}

bool SaveToolSettings(SettingsStore* store, const ToolSettings& settings, std::string* err) {
  if (store->BeginTransaction(err) != kStoreOk) return false;
  const std::string mappings_path = std::string(kProductKeyPath) + "\\" + kMappingsKeyName;
  auto write_all = [&]() {
    StoreKey product;
    if (store->CreateKey(Hive::LocalMachine, kProductKeyPath, &product, nullptr, err) != kStoreOk ||
        store->SetValue(product, kPollingTimeoutValueName, DwordValue(settings.polling_timeout),
                        err) != kStoreOk ||
        store->SetValue(product, kPollingIntervalValueName, DwordValue(settings.polling_interval),
                        err) != kStoreOk) {
      return false;
    }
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
      text.data.push_back('\0');
      if (store->SetValue(mappings, name, text, err) != kStoreOk) return false;
    }
    for (const StoreNamedValue& kept : settings.kept_values) {
      if (store->SetValue(mappings, kept.name, kept.value, err) != kStoreOk) return false;
    }
    for (const StoredKey& stored : settings.keys) {
      StoreKey key;
      if (store->CreateKey(Hive::LocalMachine, mappings_path + "\\" + stored.path, &key, nullptr,
                           err) != kStoreOk) {
        return false;
      }
      for (const StoreNamedValue& value : stored.values) {
        if (store->SetValue(key, value.name, value.value, err) != kStoreOk) return false;
      }
    }
    // In the same transaction as the records.
    for (const auto& [name, sign_in] : settings.sign_in_edits) {
      if (!WriteEntrySignIn(*store, name, sign_in, err)) return false;
    }
    return true;
  };
  if (!write_all()) {
    store->RollbackTransaction();
    return false;
  }
  if (store->CommitTransaction(err) != kStoreOk) {
    store->RollbackTransaction();
    return false;
  }
  return true;
}

}  // namespace envoy
