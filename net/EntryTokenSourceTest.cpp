// The token source envoyd makes for an entry from its stored sign-in settings.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/ConfigTestRoot.h"
#include "config/EntrySignIn.h"
#include "net/OAuthTokenSource.h"
#include "net/testing/CapturingLogSink.h"
#include "net/testing/ScriptedServer.h"
#include "platform/SettingsStore.h"

namespace envoy {
namespace {

using testing::CapturingLogSink;
using testing::ScriptedConnection;
using testing::ScriptedServer;

// Each test gets a store opened at the default path, the same path it passes to
// MakeEntryTokenSource, so both sides work on the same settings.
class EntryTokenSourceTest : public ScratchRootTest {
 protected:
  void SetUp() override {
    ScratchRootTest::SetUp();
    ASSERT_EQ(SettingsStore::Open(SettingsStore::DefaultPath(), &store_, nullptr), kStoreOk);
  }
  // Writes a single raw value under the entry's key without going through WriteEntrySignIn, which
  // lets a test store a text that is no valid setting. The closing NUL is added here as part of
  // the stored string.
  void Put(const std::string& entry, const char* name, const std::string& text) {
    StoreKey key;
    ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, EntrySignInKeyPath(entry), &key), kStoreOk);
    ASSERT_EQ(store_->SetValue(key, name, StoreValue{kRegSz, text + '\0'}), kStoreOk);
  }
  std::unique_ptr<SettingsStore> store_;
};

TEST_F(EntryTokenSourceTest, AnEntryWithoutOAuthHasNoSource) {
  EntrySignIn sign_in;
  // Starts from the opposite value, so the check below proves that the call overwrites what the
  // caller passed in.
  sign_in.mailbox = SignInMethod::kOAuth2;
  EXPECT_EQ(MakeEntryTokenSource(SettingsStore::DefaultPath(), "plain", &sign_in), nullptr);
  EXPECT_EQ(sign_in.mailbox, SignInMethod::kPassword);
}

TEST_F(EntryTokenSourceTest, RotatedRefreshTokensGoBackToTheStore) {
  // Plays the token endpoint for one request: it reads to the end of the headers, then on to the
  // client id in the body, and only then answers with a new refresh token.
  ScriptedServer server([](ScriptedConnection& c) {
    c.ReadUntil("\r\n\r\n");
    c.ReadUntil("client_id=app");
    c.Send(
        "HTTP/1.0 200 OK\r\n\r\n{\"access_token\":\"tok\",\"token_type\":\"Bearer\","
        "\"expires_in\":3600,\"refresh_token\":\"rotated-r2\"}");
    c.Close();
  });
  EntrySignIn settings;
  settings.mailbox = SignInMethod::kOAuth2;
  settings.oauth.token_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/token";
  settings.oauth.client_id = "app";
  settings.oauth.refresh_token = "first-r1";
  std::string err;
  ASSERT_TRUE(WriteEntrySignIn(*store_, "box", settings, &err)) << err;

  // A fresh object, so the method checked below can only have come from the store.
  EntrySignIn sign_in;
  auto source = MakeEntryTokenSource(SettingsStore::DefaultPath(), "box", &sign_in);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(sign_in.mailbox, SignInMethod::kOAuth2);
  std::string token;
  // This call makes the request; the rotated token in the answer goes through the
  // store_refresh_token callback before the settings are read again below.
  ASSERT_TRUE(source->Token("", nullptr, &token, &err)) << err;
  EXPECT_EQ(token, "tok");
  // Read back through the fixture's own store: first-r1 must have given way to rotated-r2.
  EntrySignIn stored;
  ASSERT_TRUE(ReadEntrySignIn(*store_, "box", &stored, &err)) << err;
  EXPECT_EQ(stored.oauth.refresh_token, "rotated-r2");
}

// Settings that cannot be read: reported, and the mailbox logs in nowhere (no password either).
TEST_F(EntryTokenSourceTest, UnreadableSettingsCostOnlyTheirEntry) {
  // The value exists but names no known sign-in method, so the read fails; an entry with no
  // settings at all would count as a password entry instead.
  Put("box", kMailboxSignInValue, "kerberos");
  CapturingLogSink log;
  EntrySignIn sign_in;
  auto source = MakeEntryTokenSource(SettingsStore::DefaultPath(), "box", &sign_in);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(sign_in.mailbox, SignInMethod::kOAuth2);
  ASSERT_EQ(log.Texts().size(), 1u);
  // rfind with position 0 matches only at the start of the text, so the reason inside the
  // parentheses is left open.
  EXPECT_EQ(log.Texts()[0].rfind("Error: the sign-in settings of entry <box> cannot be read (", 0),
            0u)
      << log.Texts()[0];
  std::string token, err;
  // The source is not null, yet it hands out no token, and its error is the fixed text without the
  // detail that went to the log.
  EXPECT_FALSE(source->Token("", nullptr, &token, &err));
  EXPECT_EQ(err, "the sign-in settings of the entry cannot be read");
}

}  // namespace
}  // namespace envoy
