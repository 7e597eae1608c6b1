/*
 * Exercises the reading and writing of one entry's sign-in settings against a real settings store.
 * The tests write with WriteEntrySignIn, StoreRefreshToken or the fixture's raw Put, then check
 * the outcome in two ways: through ReadEntrySignIn as settings, and through Raw and SubkeyExists
 * as the bytes and keys that are stored. The second way matters because a secret that does not
 * unprotect is read as it stands, so a successful read alone would not prove that it was stored
 * sealed. The tests share the store connection that SetUp opens, which StoreRefreshToken goes
 * round by taking the store's path.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigTestRoot.h"
#include "config/EntrySignIn.h"
#include "config/GatewayConfig.h"
#include "platform/DataProtection.h"
#include "platform/SettingsStore.h"

namespace envoy {
namespace {

using namespace std::string_literals;

// Holds one open store per test and the helpers that reach below the functions under test. The
// helpers use gtest assertions: a failed ASSERT in Put ends only Put, and the test that called it
// goes on.
class EntrySignInTest : public ScratchRootTest {
 protected:
  void SetUp() override {
    ScratchRootTest::SetUp();
    // The base class is set up first because the default path is taken here. A fatal failure in
    // SetUp makes gtest skip the test body, so the tests can use store_ without checking it for
    // null.
    ASSERT_EQ(SettingsStore::Open(SettingsStore::DefaultPath(), &store_, nullptr), kStoreOk);
  }

  // Stores the raw value `data` as `name` below the subkey of `entry`.
  void Put(const std::string& entry, const std::string& name, const std::string& data) {
    StoreKey key;
    // CreateKey also serves when the subkey exists, so Put can be called repeatedly for one entry
    // and adds to the values already there.
    ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, EntrySignInKeyPath(entry), &key), kStoreOk);
    // The data is stored exactly as given, with no NUL added; a test that wants the terminator
    // writes it into the literal, as in "x\0"s.
    ASSERT_EQ(store_->SetValue(key, name, StoreValue{kRegSz, data}), kStoreOk);
  }

  // The raw data of value `name` of the subkey; "(none)" when it or the subkey is absent.
  std::string Raw(const std::string& entry, const std::string& name) {
    StoreKey key;
    // OpenKey rather than CreateKey, so that looking at a value never makes the subkey whose
    // absence a later check may rely on.
    if (store_->OpenKey(Hive::LocalMachine, EntrySignInKeyPath(entry), &key) != kStoreOk) {
      return "(none)";
    }
    StoreValue value;
    if (store_->QueryValue(key, name, &value) != kStoreOk) return "(none)";
    return value.data;
  }

  // Tells an absent subkey from one that exists without values, which Raw reports alike as
  // "(none)".
  bool SubkeyExists(const std::string& entry) {
    StoreKey key;
    return store_->OpenKey(Hive::LocalMachine, EntrySignInKeyPath(entry), &key) == kStoreOk;
  }

  // A full set of settings to write and compare. The four secrets all contain "s3cret", so one
  // search for that text in stored bytes or in an error message finds a leak of any of them.
  static EntrySignIn Everything() {
    EntrySignIn s;
    s.mailbox = SignInMethod::kOAuth2;
    s.smtp_user = "relay-user";
    s.smtp_password = "smtp-s3cret";
    s.smtp = SignInMethod::kOAuth2;
    // Designated initializers must follow the order in which the members are declared, so
    // reordering the struct breaks this list at compile time.
    s.oauth = {.token_url = "https://login.example/token",
               .client_id = "client-1",
               .client_secret = "client-s3cret",
               .scope = "mail.read offline_access",
               .refresh_token = "refresh-s3cret",
               .device_url = "https://login.example/device"};
    s.soap_auth = SoapAuthMethod::kBearer;
    s.soap_user = "soap-user";
    s.soap_password = "soap-s3cret";
    s.soap_scope = "api://soap/.default";
    s.tls_client_cert_file = "/etc/envoy/client.pem";
    s.tls_client_key_file = "/etc/envoy/client.key";
    return s;
  }

  // Compares field by field with EXPECT, so one run reports every field that differs. A field
  // added to EntrySignIn has to be added here and in Everything, or the round-trip tests pass
  // without covering it.
  static void ExpectSame(const EntrySignIn& a, const EntrySignIn& b) {
    EXPECT_EQ(a.mailbox, b.mailbox);
    EXPECT_EQ(a.smtp_user, b.smtp_user);
    EXPECT_EQ(a.smtp_password, b.smtp_password);
    EXPECT_EQ(a.smtp, b.smtp);
    EXPECT_EQ(a.oauth.token_url, b.oauth.token_url);
    EXPECT_EQ(a.oauth.client_id, b.oauth.client_id);
    EXPECT_EQ(a.oauth.client_secret, b.oauth.client_secret);
    EXPECT_EQ(a.oauth.scope, b.oauth.scope);
    EXPECT_EQ(a.oauth.refresh_token, b.oauth.refresh_token);
    EXPECT_EQ(a.oauth.device_url, b.oauth.device_url);
    EXPECT_EQ(a.soap_auth, b.soap_auth);
    EXPECT_EQ(a.soap_user, b.soap_user);
    EXPECT_EQ(a.soap_password, b.soap_password);
    EXPECT_EQ(a.soap_scope, b.soap_scope);
    EXPECT_EQ(a.tls_client_cert_file, b.tls_client_cert_file);
    EXPECT_EQ(a.tls_client_key_file, b.tls_client_key_file);
  }

  std::unique_ptr<SettingsStore> store_;
};

// Table of raw stored values and what they read as. A case has either a check of the settings or
// an expected error text; an empty err also means that the read must succeed.
TEST_F(EntrySignInTest, ChoicesAndDefaultsAsRead) {
  struct Case {
    std::string why;
    std::vector<std::pair<std::string, std::string>> values;  // stored below Mappings\box
    std::function<void(const EntrySignIn&)> check = {};
    std::string err = {};
  };
  const Case cases[] = {
      {.why = "a missing subkey is every default",
       .values = {},
       .check = [](const EntrySignIn& s) { ExpectSame(s, EntrySignIn()); }},
      {.why = "a subkey with values the settings do not name is the defaults",
       .values = {{"Unrelated", "x\0"s}},
       .check = [](const EntrySignIn& s) { ExpectSame(s, EntrySignIn()); }},
      {.why = "oauth2 for the mailbox and SMTP, names and choices ignoring case",
       .values = {{"mailboxsignin", "OAuth2\0"s}, {"SMTPSIGNIN", "oauth2"}},
       .check =
           [](const EntrySignIn& s) {
             // The value names were stored as "mailboxsignin" and "SMTPSIGNIN", and the two
             // choices differ in case and in having a NUL; none of this changes the result.
             EXPECT_EQ(s.mailbox, SignInMethod::kOAuth2);
             EXPECT_EQ(s.smtp, SignInMethod::kOAuth2);
           }},
      {.why = "password and an empty text are the password",
       .values = {{"MailboxSignIn", "password\0"s}, {"SmtpSignIn", "\0"s}},
       .check =
           [](const EntrySignIn& s) {
             // The literal "\0"s is one byte long, so SmtpSignIn exists but its text is empty,
             // which counts as the password choice rather than as an error.
             EXPECT_EQ(s.mailbox, SignInMethod::kPassword);
             EXPECT_EQ(s.smtp, SignInMethod::kPassword);
           }},
      {.why = "basic",
       .values = {{"SoapAuth", "basic\0"s}},
       .check = [](const EntrySignIn& s) { EXPECT_EQ(s.soap_auth, SoapAuthMethod::kBasic); }},
      {.why = "bearer, and SoapScope defaulting to OAuthScope",
       .values = {{"SoapAuth", "Bearer\0"s}, {"OAuthScope", "s1\0"s}},
       .check =
           [](const EntrySignIn& s) {
             EXPECT_EQ(s.soap_auth, SoapAuthMethod::kBearer);
             // SoapScope is not stored in this case, so the scope comes from OAuthScope. UsesOAuth
             // is true through the SOAP choice alone, since neither the mailbox nor the SMTP
             // choice is stored.
             EXPECT_EQ(s.SoapBearerScope(), "s1");
             EXPECT_TRUE(s.UsesOAuth());
           }},
      {.why = "texts end at their first NUL, and are kept with their blanks",
       .values = {{"SmtpUser", " u \0tail"s}, {"OAuthTokenUrl", "http://127.0.0.1:1/t"}},
       .check =
           [](const EntrySignIn& s) {
             // The s suffix keeps the NUL inside the literal: 8 bytes are stored and the first 3,
             // blanks included, are read. The token URL has no NUL and is taken whole.
             EXPECT_EQ(s.smtp_user, " u ");
             EXPECT_EQ(s.oauth.token_url, "http://127.0.0.1:1/t");
           }},
      {.why = "a secret that does not unprotect is the secret itself",
       .values = {{"SmtpPassword", "clear;pw\0"s}, {"SoapPassword", "QUJD\0"s}},
       .check =
           [](const EntrySignIn& s) {
             EXPECT_EQ(s.smtp_password, "clear;pw");
             EXPECT_EQ(s.soap_password, "QUJD") << "base64 that is not a sealed form";
           }},
      {.why = "a bad sign-in choice",
       .values = {{"MailboxSignIn", "kerberos\0"s}},
       .err = "the sign-in settings of 'box': MailboxSignIn is 'kerberos'; it must be password "
              "or oauth2"},
      {.why = "a bad SOAP choice",
       .values = {{"SoapAuth", "digest"}},
       .err = "the sign-in settings of 'box': SoapAuth is 'digest'; it must be empty, basic or "
              "bearer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case starts without the subkey, so values of the case before cannot leak in. The result
    // is ignored because there is nothing to delete the first time round. With no values to put,
    // the first case really reads a missing subkey.
    store_->DeleteKeyTree(Hive::LocalMachine, EntrySignInKeyPath("box"));
    for (const auto& [name, data] : c.values) Put("box", name, data);
    EntrySignIn read;
    // A marker with two uses: a failed read must leave it in place, while a successful one must
    // overwrite it, or the comparisons with the defaults would fail.
    read.soap_user = "left alone on failure";
    std::string err;
    EXPECT_EQ(ReadEntrySignIn(*store_, "box", &read, &err), c.err.empty());
    // Checked for the good cases too: a successful read must leave the error text empty.
    EXPECT_EQ(err, c.err);
    if (c.check) c.check(read);
    if (!c.err.empty()) {
      EXPECT_EQ(read.soap_user, "left alone on failure");
    }
  }
}

// Follows one full write down to the stored bytes, then reads it back.
TEST_F(EntrySignInTest, SecretsStoredProtectedAndReadBack) {
  const EntrySignIn written = Everything();
  std::string err;
  ASSERT_TRUE(WriteEntrySignIn(*store_, "box", written, &err)) << err;

  const std::pair<const char*, std::string> secrets[] = {
      {kSmtpPasswordValue, written.smtp_password},
      {kOAuthClientSecretValue, written.oauth.client_secret},
      {kOAuthRefreshTokenValue, written.oauth.refresh_token},
      {kSoapPasswordValue, written.soap_password},
  };
  for (const auto& [name, clear] : secrets) {
    SCOPED_TRACE(name);
    std::string raw = Raw("box", name);
    ASSERT_NE(raw, "(none)");
    EXPECT_EQ(raw.find("s3cret"), std::string::npos) << "stored in the clear";
    // Has to be fatal: back() on an empty string is undefined, and size() - 1 below would wrap
    // round.
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.back(), '\0');
    std::string opened;
    // The sealed form is stored as text with a closing NUL, which is not part of what
    // UnprotectSecret takes, so the last byte is cut off first.
    ASSERT_TRUE(UnprotectSecret(raw.substr(0, raw.size() - 1), &opened));
    EXPECT_EQ(opened, clear);
  }
  // Settings that are not secret are stored readable, in lower case for the choices, and each with
  // its NUL.
  EXPECT_EQ(Raw("box", kMailboxSignInValue), "oauth2\0"s);
  EXPECT_EQ(Raw("box", kSoapAuthValue), "bearer\0"s);
  EXPECT_EQ(Raw("box", kOAuthScopeValue), "mail.read offline_access\0"s);

  // The record's key is untouched: Mappings has no value but what was there.
  StoreKey mappings;
  ASSERT_EQ(store_->OpenKey(Hive::LocalMachine,
                            std::string(kProductKeyPath) + "\\" + kMappingsKeyName, &mappings),
            kStoreOk);
  // Starts at a number other than the expected one, so that the 0 below must come from
  // CountValues.
  uint32_t count = 99;
  ASSERT_EQ(store_->CountValues(mappings, &count), kStoreOk);
  EXPECT_EQ(count, 0u);

  EntrySignIn read;
  ASSERT_TRUE(ReadEntrySignIn(*store_, "BOX", &read, &err)) << "key names ignore case: " << err;
  ExpectSame(read, written);
}

// A write compares each setting by its meaning with what is stored and touches only those that
// differ. The test plants stored forms that WriteEntrySignIn would not produce itself and checks
// that they survive.
TEST_F(EntrySignInTest, UnchangedValuesKeepTheirBytesAndDefaultsAreRemoved) {
  std::string err;
  ASSERT_TRUE(WriteEntrySignIn(*store_, "box", Everything(), &err)) << err;
  Put("box", kSoapPasswordValue, "typed-in-clear\0"s);  // as envoyreg set would leave it
  Put("box", kMailboxSignInValue, "OAuth2");  // another case, no NUL: the same choice
  Put("box", kSmtpUserValue, "relay-user");   // the same text without its NUL
  Put("box", "Unrelated", "kept\0"s);
  // Taken before the second write, as the stored bytes and not the opened password, for the
  // comparison after it.
  const std::string smtp_stored = Raw("box", kSmtpPasswordValue);

  EntrySignIn changed = Everything();
  changed.soap_password = "typed-in-clear";  // unchanged: its clear form stays as it is
  // The only setting that differs from what is stored by now, so the only one that the next write
  // has to replace.
  changed.oauth.client_secret = "new-s3cret";
  ASSERT_TRUE(WriteEntrySignIn(*store_, "box", changed, &err)) << err;
  EXPECT_EQ(Raw("box", kSmtpPasswordValue), smtp_stored) << "unchanged: the same sealed bytes";
  EXPECT_EQ(Raw("box", kSoapPasswordValue), "typed-in-clear\0"s);
  EXPECT_EQ(Raw("box", kMailboxSignInValue), "OAuth2");
  EXPECT_EQ(Raw("box", kSmtpUserValue), "relay-user");
  std::string opened;
  std::string raw = Raw("box", kOAuthClientSecretValue);
  ASSERT_TRUE(UnprotectSecret(raw.substr(0, raw.size() - 1), &opened));
  EXPECT_EQ(opened, "new-s3cret");

  // Back to the defaults: every setting goes, the value that is not one of them stays.
  ASSERT_TRUE(WriteEntrySignIn(*store_, "box", EntrySignIn(), &err)) << err;
  // A setting at its default is represented by the absence of its value, not by a stored default.
  EXPECT_EQ(Raw("box", kSmtpPasswordValue), "(none)");
  EXPECT_EQ(Raw("box", kMailboxSignInValue), "(none)");
  EXPECT_EQ(Raw("box", "Unrelated"), "kept\0"s);
  // Without it, the subkey itself goes.
  StoreKey key;
  ASSERT_EQ(store_->OpenKey(Hive::LocalMachine, EntrySignInKeyPath("box"), &key), kStoreOk);
  // Removes the one value that kept the subkey alive. The write that follows has no setting left
  // to change, yet must still drop the now empty subkey.
  ASSERT_EQ(store_->DeleteValue(key, "Unrelated"), kStoreOk);
  ASSERT_TRUE(WriteEntrySignIn(*store_, "box", EntrySignIn(), &err)) << err;
  EXPECT_FALSE(SubkeyExists("box"));
  // Defaults for an entry that never had the subkey create nothing.
  ASSERT_TRUE(WriteEntrySignIn(*store_, "other", EntrySignIn(), &err)) << err;
  EXPECT_FALSE(SubkeyExists("other"));
}

// An entry name becomes one key name, so an empty name or one with a backslash has no subkey of
// its own. Reading such an entry gives the defaults, writing the defaults succeeds as there is
// nothing to store, and anything else is refused.
TEST_F(EntrySignInTest, NamesThatCannotBeKeys) {
  for (const std::string name : {"a\\b", "\\", ""}) {
    SCOPED_TRACE(name);
    std::string err;
    // Starts full, so that equality with the defaults proves that the read reset every compared
    // field.
    EntrySignIn read = Everything();
    ASSERT_TRUE(ReadEntrySignIn(*store_, name, &read, &err)) << err;
    ExpectSame(read, EntrySignIn());
    EXPECT_TRUE(WriteEntrySignIn(*store_, name, EntrySignIn(), &err)) << "nothing to write";
    EXPECT_FALSE(WriteEntrySignIn(*store_, name, Everything(), &err));
    EXPECT_EQ(err, "the entry '" + name + "' cannot have sign-in settings: " +
                       (name.empty() ? "its name is empty" : "its name holds a backslash"));
    EXPECT_EQ(err.find("s3cret"), std::string::npos);
    // The refused write has left its message in err; without clearing it, the check that
    // StoreRefreshToken reports something would pass by itself.
    err.clear();
    EXPECT_FALSE(StoreRefreshToken(SettingsStore::DefaultPath(), name, "refresh-s3cret", &err));
    EXPECT_FALSE(err.empty());
  }
  EXPECT_FALSE(SubkeyExists("a")) << "no key was made for the part before the backslash";
}

// WriteEntrySignIn must join a transaction that is already open and leave its end to the caller.
// The rollback shows it: had the write committed, the subkey would still be there.
TEST_F(EntrySignInTest, WritesInTheCallersTransaction) {
  std::string err;
  ASSERT_EQ(store_->BeginTransaction(), kStoreOk);
  ASSERT_TRUE(WriteEntrySignIn(*store_, "box", Everything(), &err)) << err;
  EXPECT_TRUE(store_->InTransaction()) << "the caller's transaction is still open";
  store_->RollbackTransaction();
  EXPECT_FALSE(SubkeyExists("box"));
}

TEST_F(EntrySignInTest, RefreshTokenStoredAtOnceBesideTheOtherSettings) {
  std::string err;
  ASSERT_TRUE(WriteEntrySignIn(*store_, "box", Everything(), &err)) << err;
  // Another connection to the store, as the service's token source has.
  ASSERT_TRUE(StoreRefreshToken(SettingsStore::DefaultPath(), "box", "rotated-s3cret", &err))
      << err;
  std::string raw = Raw("box", kOAuthRefreshTokenValue);
  // The token written on its own is sealed just as in a full write.
  EXPECT_EQ(raw.find("s3cret"), std::string::npos);
  EntrySignIn read;
  ASSERT_TRUE(ReadEntrySignIn(*store_, "box", &read, &err)) << err;
  // The expected result is the full set with one field changed, so the comparison also shows that
  // storing the token left the other settings alone.
  EntrySignIn want = Everything();
  want.oauth.refresh_token = "rotated-s3cret";
  ExpectSame(read, want);
  // An entry without the subkey gets one.
  ASSERT_TRUE(StoreRefreshToken(SettingsStore::DefaultPath(), "new", "first-s3cret", &err));
  ASSERT_TRUE(ReadEntrySignIn(*store_, "new", &read, &err)) << err;
  EXPECT_EQ(read.oauth.refresh_token, "first-s3cret");
}

}  // namespace
}  // namespace envoy
