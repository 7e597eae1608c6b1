#include "tool/ToolSettings.h"

namespace envoy {

namespace {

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
  return true;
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
