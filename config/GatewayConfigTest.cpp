#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "config/ConfigTestRoot.h"
#include "config/GatewayConfig.h"
#include "platform/LogEvent.h"

namespace envoy {
namespace {

const std::string kMappingsPath = std::string(kProductKeyPath) + "\\" + kMappingsKeyName;

// Opens the store once the base class has set up its root. A test may reset store_ early, and
// TearDown copes with that.
class GatewayConfigTest : public ScratchRootTest {
 protected:
  void SetUp() override {
    ScratchRootTest::SetUp();
    std::string err;
    ASSERT_EQ(SettingsStore::Open(SettingsStore::DefaultPath(), &store_, &err), kStoreOk) << err;
  }
  void TearDown() override {
    // Closes the connection before the base class tears down; resetting a pointer that is already
    // null does nothing.
    store_.reset();
    ScratchRootTest::TearDown();
  }

  StoreKey Key(const std::string& path) {
    // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns one.
    StoreKey key;
    EXPECT_EQ(store_->CreateKey(Hive::LocalMachine, path, &key), kStoreOk);
    return key;
  }
  // Creates the key when needed and replaces a value of the same name. The data goes in as given,
  // without an added NUL.
  void Set(const std::string& path, std::string_view name, uint32_t type, std::string data) {
    StoreKey key = Key(path);
    ASSERT_EQ(store_->SetValue(key, name, StoreValue{type, std::move(data)}), kStoreOk);
  }

  std::unique_ptr<SettingsStore> store_;
};

TEST_F(GatewayConfigTest, MissingKeysAreCreatedAndDefaultsUsed) {
  GatewayConfig config;
  // Stale contents, to show that a read overwrites numbers with their defaults and empties the
  // table instead of adding to it.
  config.PollingInterval = 1;
  config.Entries["stale"] = "x";
  ASSERT_TRUE(config.ReadSettings(store_.get()));
  EXPECT_EQ(config.PollingInterval, 600u);
  EXPECT_EQ(config.PollingTimeout, 90u);
  EXPECT_TRUE(config.Entries.empty());
  StoreKey key;
  // OpenKey does not create, so its success proves that the read made the key.
  EXPECT_EQ(store_->OpenKey(Hive::LocalMachine, kMappingsPath, &key), kStoreOk);

  // Then an existing, empty "Mappings".
  ASSERT_TRUE(config.ReadSettings(store_.get()));
  EXPECT_TRUE(config.Entries.empty());
}

TEST_F(GatewayConfigTest, ReadsTheDefaultStoreOfTheRoot) {
  // The explicit length is needed, as a plain C string would end at the first zero byte. The bytes
  // are 0x012c in little-endian order, 300.
  Set(kProductKeyPath, "PollingInterval", kRegDword, std::string("\x2c\x01\0\0", 4));
  Set(kMappingsPath, "one", kRegSz, "h;110;box");
  store_.reset();
  GatewayConfig config;
  ASSERT_TRUE(config.ReadSettings());
  EXPECT_EQ(config.PollingInterval, 300u);
  EXPECT_EQ(config.Entries, (ServiceMapTable{{"one", "h;110;box"}}));
}

TEST_F(GatewayConfigTest, TlsCaFileIsReadWhenPresent) {
  GatewayConfig config;
  // An absent value has to replace this by the empty text, not leave it standing.
  config.TlsCaFile = "stale";
  ASSERT_TRUE(config.ReadSettings(store_.get()));
  EXPECT_EQ(config.TlsCaFile, "");
  // 17 characters and the NUL, which must not show up in the setting.
  Set(kProductKeyPath, "TlsCaFile", kRegSz, std::string("/etc/envoy/ca.pem\0", 18));
  ASSERT_TRUE(config.ReadSettings(store_.get()));
  EXPECT_EQ(config.TlsCaFile, "/etc/envoy/ca.pem");
}

// How many workers, how many connections to one server and how many replies per SMTP
// conversation, and whether SOAP connections are kept: 0 and missing values give the defaults
// (1 reply for 0, not kept for 0), and a worker count beyond what makes sense is cut down.
TEST_F(GatewayConfigTest, WorkerThreadsAndServerShareAreReadWithTheirDefaults) {
  auto dword = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  struct Case {
    const char* why;
    std::optional<uint32_t> workers, share, replies, keep_alive;
    uint32_t want_workers, want_share, want_replies;
    bool want_keep_alive;
  } cases[] = {
      {"missing: from the machine, 10, 100, kept", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, 0, 10, 100, true},
      {"set", 3, 25, 7, 1, 3, 25, 7, true},
      {"0: the defaults; SOAP connections not kept", 0, 0, 0, 0, 0, 10, 1, false},
      {"too many workers; any keep-alive but 0 keeps", 100000, 1, 1, 7, kMaxWorkerThreads, 1, 1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    StoreKey product = Key(kProductKeyPath);
    store_->DeleteValue(product, kWorkerThreadsValueName);
    store_->DeleteValue(product, kMaxConnectionsPerServerValueName);
    store_->DeleteValue(product, kSmtpRepliesPerConversationValueName);
    store_->DeleteValue(product, kSoapKeepAliveValueName);
    if (c.keep_alive) Set(kProductKeyPath, kSoapKeepAliveValueName, kRegDword, dword(*c.keep_alive));
    if (c.workers) Set(kProductKeyPath, kWorkerThreadsValueName, kRegDword, dword(*c.workers));
    if (c.share) Set(kProductKeyPath, kMaxConnectionsPerServerValueName, kRegDword, dword(*c.share));
    if (c.replies) {
      Set(kProductKeyPath, kSmtpRepliesPerConversationValueName, kRegDword, dword(*c.replies));
    }
    GatewayConfig config;
    ASSERT_TRUE(config.ReadSettings(store_.get()));
    EXPECT_EQ(config.WorkerThreads, c.want_workers);
    EXPECT_EQ(config.MaxConnectionsPerServer, c.want_share);
    EXPECT_EQ(config.SmtpRepliesPerConversation, c.want_replies);
    EXPECT_EQ(config.SoapKeepAlive, c.want_keep_alive);
  }
}

TEST_F(GatewayConfigTest, StoreThatCannotBeOpenedFails) {
  store_.reset();
  std::filesystem::remove_all(root_ + "/var");
  // A plain file now stands where the store's path needs a directory, so the store can be neither
  // found nor created. The connection was closed before its files were removed.
  std::ofstream(root_ + "/var") << "not a directory";
  GatewayConfig config;
  EXPECT_FALSE(config.ReadSettings());
  EXPECT_TRUE(config.Entries.empty());
}

TEST_F(GatewayConfigTest, EntriesInAscendingByteOrderOfNames) {
  for (const char* name : {"beta", "Alpha", "alpha2", "ALPHA", "\xc3\xa9t\xc3\xa9", "Z"}) {
    Set(kMappingsPath, name, kRegSz, std::string("record of ") + name);
  }
  GatewayConfig config;
  ASSERT_TRUE(config.ReadSettings(store_.get()));
  std::vector<std::string> names;
  for (const auto& [name, record] : config.Entries) names.push_back(name);
  // Six names give five entries, since "ALPHA" falls together with "Alpha". Byte order puts
  // capitals before small letters and the name starting with byte c3 last: 41, 5a, 61, 62, c3.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Z", "alpha2", "beta", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(config.Entries["alpha2"], "record of alpha2");
  // A name matching an existing one ignoring case replaces its data and keeps its spelling.
  EXPECT_EQ(config.Entries["Alpha"], "record of ALPHA");
}

// Data of the wrong length counts as absent and gives 600, while the stored type plays no part:
// the text "abcd" reads as 0x64636261.
TEST_F(GatewayConfigTest, NumberSettingsNeedExactlyFourBytes) {
  struct Case {
    const char* why;
    uint32_t type;
    std::string data;
    uint32_t expected;
  };
  const Case cases[] = {
      {"DWORD of 4 bytes", kRegDword, std::string("\x10\x0e\0\0", 4), 3600},
      {"little-endian, high byte set", kRegDword, "\x01\x02\x03\xff", 0xff030201u},
      {"2 bytes", kRegDword, std::string("\x2c\x01", 2), 600},
      {"8 bytes", kRegQword, std::string("\x2c\x01\0\0\0\0\0\0", 8), 600},
      {"empty", kRegDword, "", 600},
      {"4 bytes of another type still count", kRegSz, "abcd", 0x64636261u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Set(kProductKeyPath, "PollingInterval", c.type, c.data);
    // A fresh object per case, so that a 600 cannot be left over from an earlier read.
    GatewayConfig config;
    ASSERT_TRUE(config.ReadSettings(store_.get()));
    EXPECT_EQ(config.PollingInterval, c.expected);
    EXPECT_EQ(config.PollingTimeout, 90u);
  }
}

TEST_F(GatewayConfigTest, TextSettingsEndAtTheFirstNul) {
  struct Case {
    const char* why;
    std::string data;
    std::string expected;
  };
  const Case cases[] = {
      {"with its NUL", std::string("a;b\0", 4), "a;b"},
      {"without a NUL", "a;b", "a;b"},
      {"embedded NUL", std::string("a\0b", 3), "a"},
      {"empty", "", ""},
      {"long", std::string(100000, 'x'), std::string(100000, 'x')},
  };
  // Any key will do, because the helpers take an open key and know nothing of the product's path.
  StoreKey key = Key("T");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(store_->SetValue(key, "v", StoreValue{kRegSz, c.data}), kStoreOk);
    EXPECT_EQ(ReadTextSetting(store_.get(), key, "v", "default"), c.expected);
  }
  EXPECT_EQ(ReadTextSetting(store_.get(), key, "absent", "default"), "default");
  EXPECT_EQ(ReadNumberSetting(store_.get(), key, "absent", 7), 7u);
}

// Covers both sides of the limit: 511 bytes are read, 512 are skipped, and a name of 70000 is
// skipped the same way. The skipped entries must neither fail the read nor hide the others.
TEST_F(GatewayConfigTest, AnEntryWhoseNameIsTooLongIsSkippedAndReported) {
  struct Sink : LogSink {
    void Write(std::string_view text) override { texts.emplace_back(text); }
    std::vector<std::string> texts;
  } sink;
  LogSink* previous = SetLogSink(&sink);
  const std::string longest(511, 'n');
  const std::string too_long = "long-" + std::string(507, 'm');  // 512
  Set(kMappingsPath, "good", kRegSz, "g;110;box");
  Set(kMappingsPath, too_long, kRegSz, "too long");
  Set(kMappingsPath, longest, kRegSz, "fits");
  Set(kMappingsPath, std::string(70000, 'x'), kRegSz, "far too long");
  GatewayConfig config;
  const bool read = config.ReadSettings(store_.get());
  // The earlier sink is put back before the first fatal check. An ASSERT that returned sooner
  // would leave the log pointing at a local that is gone, which is why the result is kept in a
  // variable.
  SetLogSink(previous);
  ASSERT_TRUE(read);
  EXPECT_EQ(config.Entries, (ServiceMapTable{{"good", "g;110;box"}, {longest, "fits"}}));
  ASSERT_EQ(sink.texts.size(), 2u);
  std::sort(sink.texts.begin(), sink.texts.end());  // the store's order is its own
  // The message shows at most 120 characters of the name: "long-" and 115 of the m's. After
  // sorting, the text with 512 comes before the one with 70000, as '5' is less than '7'.
  EXPECT_EQ(sink.texts[0],
            "Error: Service map entry skipped: its name has 512 characters, more than the 511 "
            "that can be read: <long-" +
                std::string(115, 'm') + "...>");
  EXPECT_EQ(sink.texts[1].substr(0, 58),
            "Error: Service map entry skipped: its name has 70000 chara");
}

}  // namespace
}  // namespace envoy
