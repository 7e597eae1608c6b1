#include "config/GatewayConfig.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/LogEvent.h"

namespace envoy {

bool GatewayConfig::ReadSettings() {
  std::unique_ptr<SettingsStore> store;
  if (SettingsStore::Open(SettingsStore::DefaultPath(), &store, nullptr) != kStoreOk) {
    Entries.clear();
    return false;
  }
  return ReadSettings(store.get());
}

bool GatewayConfig::ReadSettings(SettingsStore* store) {
  Entries.clear();
  StoreKey product;
  if (store->CreateKey(Hive::LocalMachine, kProductKeyPath, &product) != kStoreOk) return false;

  PollingTimeout =
      ReadNumberSetting(store, product, kPollingTimeoutValueName, kDefaultPollingTimeout);
  PollingInterval =
      ReadNumberSetting(store, product, kPollingIntervalValueName, kDefaultPollingInterval);
  ReplyGiveUpSeconds =
      ReadNumberSetting(store, product, kReplyGiveUpValueName, kDefaultReplyGiveUp);
  ReplyMaxBackoffSeconds =
      ReadNumberSetting(store, product, kReplyMaxBackoffValueName, kDefaultReplyMaxBackoff);
  TlsCaFile = ReadTextSetting(store, product, kTlsCaFileValueName, "");
  MetricsListen = ReadTextSetting(store, product, kMetricsListenValueName, "");
  MaxRequestSize =
      ReadNumberSetting(store, product, kMaxRequestSizeValueName, kDefaultMaxRequestSize);
  if (MaxRequestSize == 0) MaxRequestSize = kDefaultMaxRequestSize;
  WorkerThreads =
      std::min(ReadNumberSetting(store, product, kWorkerThreadsValueName, 0), kMaxWorkerThreads);
  MaxConnectionsPerServer = ReadNumberSetting(store, product, kMaxConnectionsPerServerValueName,
                                              kDefaultMaxConnectionsPerServer);
  if (MaxConnectionsPerServer == 0) MaxConnectionsPerServer = kDefaultMaxConnectionsPerServer;
  SoapTimeoutSeconds =
      ReadNumberSetting(store, product, kSoapTimeoutValueName, kDefaultSoapTimeout);
  if (SoapTimeoutSeconds == 0) SoapTimeoutSeconds = kDefaultSoapTimeout;
  SmtpRepliesPerConversation =
      std::max<uint32_t>(ReadNumberSetting(store, product, kSmtpRepliesPerConversationValueName,
                                           kDefaultSmtpRepliesPerConversation),
                         1);
  SoapKeepAlive = ReadNumberSetting(store, product, kSoapKeepAliveValueName, 1) != 0;

  StoreKey mappings;
  bool created = false;
  std::string mappings_path = std::string(kProductKeyPath) + "\\" + kMappingsKeyName;
  if (store->CreateKey(Hive::LocalMachine, mappings_path, &mappings, &created) != kStoreOk) {
    return false;
  }
  if (created) return true;

  // One snapshot for the count, the names and the records, so that a save by the
  // configuration tool meanwhile is seen either whole or not at all.
  if (store->BeginReadTransaction() != kStoreOk) return false;
  uint32_t count = 0;
  if (store->CountValues(mappings, &count) != kStoreOk) {
    store->RollbackTransaction();
    return false;
  }
  // Built aside, so that a failure part way leaves no entries behind.
  std::vector<std::pair<std::string, std::string>> read;
  read.reserve(count);
  for (uint32_t index = 0; index < count; ++index) {
    std::string name;
    if (store->EnumValueName(mappings, index, &name) != kStoreOk) {
      store->RollbackTransaction();
      return false;
    }
    // A name that is too long stops only its own entry; the others are served.
    if (name.size() > kMaxEntryNameLength) {
      LogEvent(kLongEntryNameSkippedText, name.size(), kMaxEntryNameLength, name.c_str());
      continue;
    }
    std::string record = ReadTextSetting(store, mappings, name, "");
    read.emplace_back(std::move(name), std::move(record));
  }
  // Sorted aside and then filled from the end, the table is built without a search per entry.
  auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(read.begin(), read.end(), by_name)) {
    std::sort(read.begin(), read.end(), by_name);
  }
  ServiceMapTable entries;
  for (auto& [name, record] : read) {
    entries.emplace_hint(entries.end(), std::move(name), std::move(record));
  }
  store->RollbackTransaction();
  Entries = std::move(entries);
  return true;
}

uint32_t ReadNumberSetting(SettingsStore* store, const StoreKey& key, std::string_view name,
                           uint32_t default_value) {
  StoreValue value;
  // The size test also guards the four byte reads below.
  if (store->QueryValue(key, name, &value) != kStoreOk || value.data.size() != 4) {
    return default_value;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data.data());
  // Put together byte by byte, the result does not depend on the machine's byte order: 2c 01 00 00
  // gives 44 + 256 = 300. Unsigned bytes keep values from 0x80 up from being sign-extended.
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

std::string ReadTextSetting(SettingsStore* store, const StoreKey& key, std::string_view name,
                            std::string_view default_text) {
  StoreValue value;
  if (store->QueryValue(key, name, &value) != kStoreOk) return std::string(default_text);
  size_t nul = value.data.find('\0');
  if (nul != std::string::npos) value.data.resize(nul);
  // A member of a local is not moved implicitly on return, so without std::move the text would be
  // copied.
  return std::move(value.data);
}

}  // namespace envoy
