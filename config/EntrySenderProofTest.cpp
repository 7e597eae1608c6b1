/*
 * Tests how the sender-proof settings of an entry are parsed from named values, checked for
 * usability, kept in the settings store and summed up as text. Parsing and checking are tested
 * apart: SenderProofFromValues turns stored values into settings, and UsableSenderProof then
 * judges whether those settings can work. The store test writes sender-proof and sign-in settings
 * into the same subkey by turns, so it also covers the rule that neither writer disturbs the
 * other's values or removes a subkey still in use. Its steps build on each other and must stay in
 * order.
 */
#include "config/EntrySenderProof.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigTestRoot.h"
#include "config/EntrySignIn.h"
#include "platform/SettingsStore.h"

namespace envoy {
namespace {

// Builds values in their stored form, so tests can call the parser without opening a store.
std::vector<StoreNamedValue> Values(
    std::initializer_list<std::pair<const char*, const char*>> pairs) {
  std::vector<StoreNamedValue> values;
  for (const auto& [name, text] : pairs) {
    // The NUL is added to the data because stored REG_SZ text carries its terminator: "dkim"
    // becomes five bytes. A parser that forgot to cut it would fail the comparisons below.
    values.push_back({name, StoreValue{kRegSz, std::string(text) + '\0'}});
  }
  return values;
}

class EntrySenderProofTest : public ScratchRootTest {};

TEST_F(EntrySenderProofTest, ValuesReadAsChoicesAndTexts) {
  SenderProofSettings s;
  std::string err;
  // The odd letter case is deliberate: "senderproof" and "AUTHRESREQUIRE" must match their value
  // names, and "AuthRes" its choice, ignoring case. SmtpUser shares the subkey but belongs to the
  // sign-in settings, so it must be passed over without an error.
  ASSERT_TRUE(SenderProofFromValues(Values({{"senderproof", "AuthRes"},
                                            {"AuthServId", "mx.gw.test"},
                                            {"AUTHRESREQUIRE", "dkim"},
                                            {"RefusalReply", "proven"},
                                            {"AllowedSenders", "@alice.test"},
                                            {"SmtpUser", "not ours"}}),
                                    &s, &err))
      << err;
  EXPECT_EQ(s.method, SenderProofMethod::kAuthRes);
  EXPECT_EQ(s.authserv_ids, "mx.gw.test");
  EXPECT_EQ(s.require, AuthResRequirement::kDkim);
  EXPECT_EQ(s.refusal_reply, RefusalReplyMode::kProven);
  EXPECT_EQ(s.allowed_senders, "@alice.test");

  // A rejected value must leave the earlier result in place, so the copy is compared after the
  // failed parse into the same object.
  SenderProofSettings before = s;
  // The message must quote the text as given and list each accepted choice, since an administrator
  // has nothing else to correct the value by.
  EXPECT_FALSE(SenderProofFromValues(Values({{"SenderProof", "pgp"}}), &s, &err));
  EXPECT_EQ(err, "SenderProof is 'pgp'; it must be none, authres, dkim or smime");
  EXPECT_EQ(s.authserv_ids, before.authserv_ids);
  EXPECT_FALSE(SenderProofFromValues(Values({{"AuthResRequire", "spf"}}), &s, &err));
  EXPECT_EQ(err, "AuthResRequire is 'spf'; it must be dmarc or dkim");
}

TEST_F(EntrySenderProofTest, UnusableSettingsAreNamed) {
  // A CA made here, as an administrator would make one.
  const std::string ca = root_ + "/ca.pem";
  // The options keep openssl from asking anything: -nodes leaves the key without a passphrase and
  // -subj supplies the name. The paths go into the shell command unquoted, so root_ must hold no
  // blanks or shell characters.
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                              "-nodes -subj /CN=test-ca -days 1 -keyout " +
                              root_ + "/ca.key -out " + ca + " 2>/dev/null";
  // The later smime rows depend on this file, so the test stops here when openssl is missing or
  // fails; its own messages are discarded by the redirect.
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string not_pem = root_ + "/not.pem";
  std::ofstream(not_pem) << "hello\n";
  // One row of the table: the settings to judge, the expected outcome and the reason, which
  // doubles as the trace label.
  struct Case {
    SenderProofSettings settings;
    const char* want;  // the start of the error; "" for usable
    const char* why;
  };
  // Each row sets just the fields it is about and leaves the others at their defaults. The
  // AllowedSenders and DkimResolver rows therefore run with method kNone, which shows that a
  // malformed list or resolver is refused even when the chosen method would not need it.
  // Designated initializers must follow the declaration order of the fields.
  const Case cases[] = {
      {.settings = {}, .want = "", .why = "the defaults are today's behaviour"},
      {.settings = {.method = SenderProofMethod::kAuthRes},
       .want = "SenderProof is authres, so AuthServId must name",
       .why = "authres needs the ids it trusts"},
      {.settings = {.method = SenderProofMethod::kAuthRes, .authserv_ids = " , "},
       .want = "SenderProof is authres, so AuthServId must name",
       .why = "a list of empty items names nobody"},
      {.settings = {.method = SenderProofMethod::kAuthRes, .authserv_ids = "mx.gw.test, mx2"},
       .want = "",
       .why = "two ids"},
      {.settings = {.method = SenderProofMethod::kAuthRes, .authserv_ids = "mx gw"},
       .want = "AuthServId holds 'mx gw'",
       .why = "an id is one word"},
      {.settings = {.method = SenderProofMethod::kSmime},
       .want = "SenderProof is smime, so SmimeCaFile must name",
       .why = "smime needs its CAs"},
      {.settings = {.method = SenderProofMethod::kSmime, .smime_ca_file = "/nonexistent/ca.pem"},
       .want = "SenderProof is smime, so SmimeCaFile must name",
       .why = "a file that is not there"},
      {.settings = {.method = SenderProofMethod::kSmime, .smime_ca_file = ca},
       .want = "",
       .why = "a PEM file of one CA"},
      {.settings = {.method = SenderProofMethod::kSmime, .smime_ca_file = not_pem},
       .want = "SenderProof is smime, so SmimeCaFile must name",
       .why = "a file without a certificate"},
      {.settings = {.allowed_senders = "alice@alice.test, @bob.test,@.corp.test"},
       .want = "",
       .why = "the three kinds of item"},
      {.settings = {.allowed_senders = "alice.test"},
       .want = "AllowedSenders holds 'alice.test'",
       .why = "a domain without its @"},
      {.settings = {.allowed_senders = "@"},
       .want = "AllowedSenders holds '@'",
       .why = "no domain"},
      {.settings = {.allowed_senders = "a b@x.test"},
       .want = "AllowedSenders holds 'a b@x.test'",
       .why = "a blank in the local part"},
      {.settings = {.method = SenderProofMethod::kDkim}, .want = "", .why = "dkim, system DNS"},
      {.settings = {.dkim_resolver = "127.0.0.77:5353"}, .want = "", .why = "IPv4 and port"},
      {.settings = {.dkim_resolver = "[::1]:53"}, .want = "", .why = "IPv6 and port"},
      {.settings = {.dkim_resolver = "System"}, .want = "", .why = "a word in any case"},
      {.settings = {.dkim_resolver = "dns.example"},
       .want = "DkimResolver is 'dns.example'",
       .why = "a name would need a resolver to find the resolver"},
      {.settings = {.dkim_resolver = "127.0.0.1:0"},
       .want = "DkimResolver is '127.0.0.1:0'",
       .why = "port 0"},
  };
  std::string err;
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share the same expectations.
    SCOPED_TRACE(c.why);
    // err is shared by all rows; clearing it keeps one row's message from satisfying the next.
    err.clear();
    const bool usable = UsableSenderProof(c.settings, &err);
    if (*c.want == '\0') {
      EXPECT_TRUE(usable) << err;
    } else {
      EXPECT_FALSE(usable);
      // Only the start is compared, so the rest of a message can change without touching the
      // table.
      EXPECT_TRUE(err.starts_with(c.want)) << err;
    }
  }
}

TEST_F(EntrySenderProofTest, WrittenValuesReadBackBesideTheSignIn) {
  std::unique_ptr<SettingsStore> store;
  ASSERT_EQ(SettingsStore::Open(SettingsStore::DefaultPath(), &store, nullptr), kStoreOk);
  std::string err;
  EntrySignIn sign_in;
  // One non-default sign-in value is enough to create the subkey and to show later whether the
  // other writer left it alone.
  sign_in.smtp_user = "relay";
  ASSERT_TRUE(WriteEntrySignIn(*store, "box", sign_in, &err)) << err;
  // Three fields differ from their defaults, so the read below has to bring back a choice and two
  // free texts.
  SenderProofSettings s{.method = SenderProofMethod::kDkim,
                        .allowed_senders = "@alice.test",
                        .dkim_resolver = "127.0.0.77:5353"};
  ASSERT_TRUE(WriteEntrySenderProof(*store, "box", s, &err)) << err;

  SenderProofSettings read;
  ASSERT_TRUE(ReadEntrySenderProof(*store, "box", &read, &err)) << err;
  EXPECT_EQ(read.method, SenderProofMethod::kDkim);
  EXPECT_EQ(read.allowed_senders, "@alice.test");
  EXPECT_EQ(read.dkim_resolver, "127.0.0.77:5353");
  EntrySignIn sign_in_read;
  ASSERT_TRUE(ReadEntrySignIn(*store, "box", &sign_in_read, &err)) << err;
  EXPECT_EQ(sign_in_read.smtp_user, "relay");

  // Back to the defaults: the values go, the sign-in stays; clearing the sign-in keeps the
  // subkey while a sender value is in it.
  ASSERT_TRUE(WriteEntrySenderProof(*store, "box", SenderProofSettings{}, &err)) << err;
  StoreKey key;
  // The key must still open: SmtpUser remains in it, so resetting the sender proof may not remove
  // the subkey.
  ASSERT_EQ(store->OpenKey(Hive::LocalMachine, EntrySignInKeyPath("box"), &key), kStoreOk);
  StoreValue value;
  // A default is stored as no value at all, hence not found rather than an empty text.
  EXPECT_EQ(store->QueryValue(key, kSenderProofValue, &value), kStoreNotFound);
  ASSERT_TRUE(ReadEntrySignIn(*store, "box", &sign_in_read, &err)) << err;
  EXPECT_EQ(sign_in_read.smtp_user, "relay");
  ASSERT_TRUE(WriteEntrySenderProof(*store, "box", s, &err)) << err;
  // The reverse case: this deletes SmtpUser, but the sender-proof values keep the value count
  // above zero, so WriteEntrySignIn leaves the subkey standing.
  ASSERT_TRUE(WriteEntrySignIn(*store, "box", EntrySignIn{}, &err)) << err;
  ASSERT_TRUE(ReadEntrySenderProof(*store, "box", &read, &err)) << err;
  EXPECT_EQ(read.method, SenderProofMethod::kDkim);

  // No subkey at all: the defaults.
  ASSERT_TRUE(ReadEntrySenderProof(*store, "other", &read, &err)) << err;
  // read still held kDkim from the step before, so kNone proves that a missing subkey resets the
  // output instead of leaving it as it was.
  EXPECT_EQ(read.method, SenderProofMethod::kNone);
}

TEST(SenderProofSummaryTest, NoneCarriesTheWarning) {
  EXPECT_EQ(SenderProofSummary({}),
            "sender proof: none - anyone who can mail this mailbox can call its service");
  // require is not set here, so "dmarc" in the expected text also pins the default requirement.
  EXPECT_EQ(SenderProofSummary({.method = SenderProofMethod::kAuthRes,
                                .allowed_senders = "@alice.test",
                                .authserv_ids = "mx.gw.test"}),
            "sender proof: authres (dmarc from mx.gw.test), allowed: @alice.test");
}

}  // namespace
}  // namespace envoy
