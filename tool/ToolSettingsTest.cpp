/*
 * Runs loading and saving against a store opened in a scratch directory. Each test seeds raw
 * values through the store, loads them into a ToolSettings and checks the result; the saving tests
 * then edit that object, save it and read the store back. The fixture's one open store serves the
 * seeding, the load and save calls and the checks, so a test sees its own earlier writes.
 * ENVOY_ROOT has to point at the scratch directory before the default path is asked for, and has
 * to stay set for as long as a test uses that path.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/testing/ScratchDirectory.h"
#include "config/EntrySignIn.h"
#include "tool/ToolSettings.h"

namespace envoy {
namespace {

const std::string kMappingsPath = std::string(kProductKeyPath) + "\\" + kMappingsKeyName;

class ToolSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Made());
    // The default path lies below ENVOY_ROOT, so this comes before Open; otherwise the test would
    // work on the machine's own store.
    setenv("ENVOY_ROOT", scratch_.path().c_str(), 1);
    std::string err;
    ASSERT_EQ(SettingsStore::Open(SettingsStore::DefaultPath(), &store_, &err), kStoreOk) << err;
  }
  void TearDown() override {
    // The store is closed while its directory still exists; scratch_ goes only with the fixture
    // object.
    store_.reset();
    unsetenv("ENVOY_ROOT");
  }

  // Also used on keys that exist: creating one again opens it with its values kept. The check is
  // an EXPECT because ASSERT cannot be used in a function that returns a value.
  StoreKey Key(const std::string& path) {
    StoreKey key;
    EXPECT_EQ(store_->CreateKey(Hive::LocalMachine, path, &key), kStoreOk);
    return key;
  }
  // Stores `data` byte for byte, so a caller that wants a terminating NUL passes it. A failed
  // ASSERT here leaves only this helper; the test goes on.
  void Set(const std::string& path, const std::string& name, uint32_t type, std::string data) {
    StoreKey key = Key(path);
    ASSERT_EQ(store_->SetValue(key, name, StoreValue{type, std::move(data)}), kStoreOk);
  }
  // Opens the key instead of creating it, so a save that lost "Mappings" fails here.
  std::vector<StoreNamedValue> Mappings() {
    StoreKey key;
    std::vector<StoreNamedValue> values;
    EXPECT_EQ(store_->OpenKey(Hive::LocalMachine, kMappingsPath, &key), kStoreOk);
    EXPECT_EQ(store_->ListValues(key, &values), kStoreOk);
    return values;
  }

  testing::ScratchDirectory scratch_;
  std::unique_ptr<SettingsStore> store_;
};

TEST_F(ToolSettingsTest, EmptyStoreGetsBothKeysAndTheDefaultsButNoValues) {
  ToolSettings settings;
  std::string problem;
  ASSERT_TRUE(LoadToolSettings(store_.get(), &settings, &problem)) << problem;
  EXPECT_EQ(settings.polling_interval, 600u);
  EXPECT_EQ(settings.polling_timeout, 90u);
  EXPECT_TRUE(settings.entries.empty());
  StoreKey product, mappings;
  ASSERT_EQ(store_->OpenKey(Hive::LocalMachine, kProductKeyPath, &product), kStoreOk);
  ASSERT_EQ(store_->OpenKey(Hive::LocalMachine, kMappingsPath, &mappings), kStoreOk);
  StoreValue value;
  // The defaults exist only in the loaded object; loading creates the keys but writes neither
  // number.
  EXPECT_EQ(store_->QueryValue(product, kPollingIntervalValueName, &value), kStoreNotFound);
  EXPECT_EQ(store_->QueryValue(product, kPollingTimeoutValueName, &value), kStoreNotFound);
}

TEST_F(ToolSettingsTest, NumbersCountOnlyWithExactlyFourBytes) {
  // The bytes are little-endian: 01 01 00 00 is 1 + 256 = 257. Lengths are passed explicitly
  // because a plain literal would end at its first NUL. Only the size decides, not the type; any
  // other size gives the default 600.
  struct Case {
    uint32_t type;
    std::string data;
    uint32_t expected;
    const char* why;
  } cases[] = {
      {kRegDword, std::string("\x0f\x00\x00\x00", 4), 15, "a DWORD"},
      {kRegBinary, std::string("\x01\x01\x00\x00", 4), 257, "four bytes of another type"},
      {kRegDword, std::string("\x0f\x00", 2), 600, "two bytes"},
      {kRegQword, std::string(8, '\0'), 600, "eight bytes"},
      {kRegSz, std::string("15\0", 3), 600, "a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Set(kProductKeyPath, kPollingIntervalValueName, c.type, c.data);
    ToolSettings settings;
    std::string problem;
    ASSERT_TRUE(LoadToolSettings(store_.get(), &settings, &problem)) << problem;
    EXPECT_EQ(settings.polling_interval, c.expected);
    EXPECT_EQ(settings.polling_timeout, 90u);
  }
}

TEST_F(ToolSettingsTest, SaveRebuildsMappingsAndKeepsWhatCannotBeShown) {
  // 600 bytes is over the 511-byte limit for names, so this string value is kept aside although
  // its data is plain text.
  const std::string long_name(600, 'L');
  Set(kMappingsPath, long_name, kRegSz, "long;record");
  Set(kMappingsPath, "binary", kRegBinary, std::string("\x01\x00\x02", 3));
  Set(kMappingsPath, "inner nul", kRegSz, std::string("a\0b", 3));
  Set(kMappingsPath, "dropped", kRegSz, "old");
  Set(kMappingsPath, "plain", kRegSz, "no nul");
  // Nine bytes: eight of text and the terminator. A NUL at the end does not make a value
  // unshowable, unlike the one inside "inner nul".
  Set(kMappingsPath, "terminated", kRegSz, std::string("with nul\0", 9));

  ToolSettings settings;
  std::string problem;
  ASSERT_TRUE(LoadToolSettings(store_.get(), &settings, &problem)) << problem;
  EXPECT_EQ(settings.entries,
            (std::map<std::string, std::string>{
                {"dropped", "old"}, {"plain", "no nul"}, {"terminated", "with nul"}}));
  ASSERT_EQ(settings.kept_values.size(), 3u);

  settings.entries.erase("dropped");
  settings.entries[""] = "default;value";
  settings.polling_interval = 15;
  settings.polling_timeout = 0;
  std::string err;
  ASSERT_TRUE(SaveToolSettings(store_.get(), settings, &err)) << err;

  std::map<std::string, StoreValue> stored;
  for (StoreNamedValue& v : Mappings()) stored[v.name] = v.value;
  // Three kept values, the entries "plain" and "terminated", and the new one with the empty name.
  ASSERT_EQ(stored.size(), 6u);
  EXPECT_EQ(stored.count("dropped"), 0u);
  EXPECT_EQ(stored[long_name].data, "long;record");
  EXPECT_EQ(stored["binary"].type, kRegBinary);
  EXPECT_EQ(stored["binary"].data, std::string("\x01\x00\x02", 3));
  EXPECT_EQ(stored["inner nul"].data, std::string("a\0b", 3));
  EXPECT_EQ(stored[""].type, kRegSz);
  // Compared as text, so the check holds with or without a stored terminator; the kept values
  // above are compared byte for byte.
  EXPECT_EQ(TextOfStoredValue(stored[""]), "default;value");
  EXPECT_EQ(TextOfStoredValue(stored["plain"]), "no nul");

  StoreKey product = Key(kProductKeyPath);
  StoreValue value;
  ASSERT_EQ(store_->QueryValue(product, kPollingIntervalValueName, &value), kStoreOk);
  EXPECT_EQ(value.type, kRegDword);
  EXPECT_EQ(value.data, std::string("\x0f\x00\x00\x00", 4));
  ASSERT_EQ(store_->QueryValue(product, kPollingTimeoutValueName, &value), kStoreOk);
  // A timeout of 0 is written as a number of its own, not left out or replaced by the default 90.
  EXPECT_EQ(value.data, std::string(4, '\0'));

  ToolSettings again;
  ASSERT_TRUE(LoadToolSettings(store_.get(), &again, &problem)) << problem;
  EXPECT_EQ(again.entries, settings.entries);
  EXPECT_EQ(again.kept_values.size(), 3u);
}

// envoyd stores a rotated refresh token, and envoyreg authorize a first one, while the tool is
// open; a save keeps the token stored at that moment unless the dialog changed it.
TEST_F(ToolSettingsTest, ASaveKeepsTheRefreshTokensStoredMeanwhile) {
  std::string err;
  for (const char* name : {"edited", "untouched", "changed", "late"}) {
    Set(kMappingsPath, name, kRegSz, std::string("a;b\0", 4));
  }
  EntrySignIn sign_in;
  sign_in.mailbox = SignInMethod::kOAuth2;
  sign_in.oauth.refresh_token = "first";
  for (const char* name : {"edited", "untouched", "changed"}) {
    ASSERT_TRUE(WriteEntrySignIn(*store_, name, sign_in, &err)) << err;
  }
  // A value outside the sign-in settings, to show that the rebuilt subkey carries everything that
  // was loaded.
  Set(EntrySignInKeyPath("untouched"), "Other", kRegBinary, "\x01");
  ToolSettings settings;
  ASSERT_TRUE(LoadToolSettings(store_.get(), &settings, &err)) << err;

  // Runs after the load, so `settings` still holds "first", and no subkey for "late", while the
  // store already has the rotated tokens.
  for (const char* name : {"edited", "untouched", "changed", "late"}) {
    ASSERT_TRUE(StoreRefreshToken(SettingsStore::DefaultPath(), name,
                                  std::string("rotated-") + name, &err))
        << err;
  }
  EntrySignIn edited = sign_in;  // the token as the dialog showed it, left alone
  edited.smtp_user = "relay";
  settings.sign_in_edits["edited"] = edited;
  EntrySignIn changed = sign_in;
  // Differs from the loaded "first", so it counts as a change and wins over "rotated-changed".
  changed.oauth.refresh_token = "typed";
  settings.sign_in_edits["changed"] = changed;
  ASSERT_TRUE(SaveToolSettings(store_.get(), settings, &err)) << err;

  const struct {
    const char* name;
    const char* token;
  } want[] = {{"edited", "rotated-edited"},
              {"untouched", "rotated-untouched"},
              {"changed", "typed"},
              {"late", "rotated-late"}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    EntrySignIn read;
    ASSERT_TRUE(ReadEntrySignIn(*store_, w.name, &read, &err)) << err;
    EXPECT_EQ(read.oauth.refresh_token, w.token);
  }
  EntrySignIn read;
  ASSERT_TRUE(ReadEntrySignIn(*store_, "edited", &read, &err)) << err;
  EXPECT_EQ(read.smtp_user, "relay");
  StoreKey key;
  StoreValue other;
  ASSERT_EQ(store_->OpenKey(Hive::LocalMachine, EntrySignInKeyPath("untouched"), &key), kStoreOk);
  ASSERT_EQ(store_->QueryValue(key, "Other", &other), kStoreOk);
  EXPECT_EQ(other.data, "\x01");
}

}  // namespace
}  // namespace envoy
