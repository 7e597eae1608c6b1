/*
 * Builds configurations in a scratch settings store, sound and broken ones, and compares the
 * findings of CheckConfiguration with the lines expected. Fresh opens an empty store and keeps
 * handles to its two keys, Entry and SignIn fill it, and Findings runs the check and returns its
 * findings as printed lines. The broken configurations form one table run inside a single test, so
 * Fresh has to run before each case, or the values of one case would add findings to the next. The
 * name lookup is tested apart from the fixture, as it needs no store.
 */
#include "config/ConfigCheck.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigTestRoot.h"
#include "config/EntrySignIn.h"
#include "config/GatewayConfig.h"
#include "gtest/gtest.h"
#include "platform/FileSystem.h"
#include "platform/SettingsStore.h"

namespace envoy {
namespace {

// Findings print a path with the hive in front, whereas the store takes the hive as an argument of
// its own and kProductKeyPath without it. These two strings therefore serve only the expected
// texts, not the store calls.
const std::string kProduct = std::string("HKEY_LOCAL_MACHINE\\") + kProductKeyPath;
const std::string kMappings = kProduct + "\\Mappings";

// The closing NUL counts as stored data: Sz("30") holds 3 bytes, the length quoted in the finding
// for a number stored as text.
StoreValue Sz(const std::string& text) { return {kRegSz, text + '\0'}; }
StoreValue Dword(uint32_t n) {
  std::string data(4, '\0');
  // Lowest byte first, as a REG_DWORD is laid out: 5000 is 0x1388 and becomes the bytes 88 13 00
  // 00.
  for (int i = 0; i < 4; ++i) data[i] = static_cast<char>(n >> (8 * i));
  return {kRegDword, data};
}

// A record of 16 fields for mailbox `mailbox` on `host`, enabled, with the given filters.
std::string Record(const std::string& host, const std::string& mailbox,
                   const std::string& input_filter = "") {
  // Fifteen semicolons make the 16 fields. The eleventh is the 1 after the mail address, which the
  // clean test turns into 0 to disable an entry; the fifteenth takes the input filter and the last
  // stays empty.
  return host + ";110;" + mailbox + ";pw;http://127.0.0.1/s;;127.0.0.1;25;gw;gw@example.org;1;;0;0;" +
         input_filter + ";";
}

class ConfigCheckTest : public ScratchRootTest {
 public:  // the table's makers reach the store
  void SetUp() override {
    // The base class goes first: it sets ENVOY_ROOT to the scratch directory, and Fresh works on
    // the store file below that root.
    ScratchRootTest::SetUp();
    Fresh();
  }

  // An empty store with the product key and Mappings.
  void Fresh() {
    // The old store object is let go before its file is removed and a new one opened. On the first
    // call there is neither, which reset and remove both accept.
    store_.reset();
    std::filesystem::remove(SettingsStore::DefaultPath());
    ASSERT_EQ(SettingsStore::Open(SettingsStore::DefaultPath(), &store_, nullptr), kStoreOk);
    ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, kProductKeyPath, &product_), kStoreOk);
    ASSERT_EQ(store_->CreateKey(Hive::LocalMachine,
                                std::string(kProductKeyPath) + "\\" + kMappingsKeyName, &mappings_),
              kStoreOk);
    // Written below the scratch root, so it goes away with the directory. One opening line is
    // content enough: the clean test names this file as CA, certificate and key and expects no
    // finding.
    readable_ = root_ + "/ca.pem";
    std::ofstream(readable_) << "-----BEGIN CERTIFICATE-----\n";
  }

  void Entry(const std::string& name, const std::string& record) {
    ASSERT_EQ(store_->SetValue(mappings_, name, Sz(record)), kStoreOk);
  }
  // Writes only the subkey, not the record in Mappings, so a test can have sign-in values without
  // an entry, as the case of the deleted entry does. Calls for the same name add values to the
  // same subkey.
  void SignIn(const std::string& name, const std::string& value, const std::string& text) {
    StoreKey key;
    ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, EntrySignInKeyPath(name), &key), kStoreOk);
    ASSERT_EQ(store_->SetValue(key, value, Sz(text)), kStoreOk);
  }

  std::vector<std::string> Findings() {
    std::vector<ConfigFinding> findings;
    std::string err;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function that returns a vector.
    EXPECT_TRUE(CheckConfiguration(store_.get(), PosixFileSystem(), &findings, &err)) << err;
    std::vector<std::string> lines;
    for (const ConfigFinding& finding : findings) lines.push_back(FormatConfigFinding(finding));
    return lines;
  }

  std::unique_ptr<SettingsStore> store_;
  // Both handles belong to the store Fresh opened last and are set again together with it.
  StoreKey product_;
  StoreKey mappings_;
  std::string readable_;
};

TEST_F(ConfigCheckTest, ACleanConfigurationHasNoFindings) {
  ASSERT_EQ(store_->SetValue(product_, "PollingInterval", Dword(30)), kStoreOk);
  ASSERT_EQ(store_->SetValue(product_, "SoapTimeoutSeconds", Dword(20)), kStoreOk);
  ASSERT_EQ(store_->SetValue(product_, "SoapKeepAlive", Dword(0)), kStoreOk);
  // The name is in lower case on purpose: names match ignoring case, so it must not be reported as
  // unknown.
  ASSERT_EQ(store_->SetValue(product_, "tlscafile", Sz(readable_)), kStoreOk);  // any case
  ASSERT_EQ(store_->SetValue(product_, "MetricsListen", Sz("127.0.0.1:9469")), kStoreOk);
  Entry("Orders", Record("pop.example", "orders"));
  Entry("Billing", Record("pop.example", "billing"));
  // Same host, port and mailbox as Orders, but the search for ";1;;" hits the enabled field and
  // makes it 0. Only enabled entries count as sharing a mailbox, so this one must stay silent.
  Entry("Off twin", Record("pop.example", "orders").replace(
                        Record("pop.example", "orders").find(";1;;"), 4, ";0;;"));
  // User with password and certificate with key: each pair is complete, since half a pair is a
  // finding of its own.
  SignIn("Orders", "SmtpUser", "gw");
  SignIn("Orders", "SmtpPassword", "secret");
  SignIn("Orders", "TlsClientCertFile", readable_);
  SignIn("Orders", "TlsClientKeyFile", readable_);
  EXPECT_EQ(Findings(), std::vector<std::string>{});
}

// Each broken configuration is found, at its path, with what envoyd does about it.
TEST_F(ConfigCheckTest, EachBrokenSettingIsFoundAtItsPath) {
  // Each maker breaks exactly one thing and leaves the rest sound. `finding` is the start of the
  // expected line, not all of it, because some lines end in a reason whose wording the table
  // leaves open.
  const struct {
    const char* why;
    std::function<void(ConfigCheckTest*)> make;
    std::string finding;
  } cases[] = {
      {"a misspelt product value, with the nearest name",
       [](ConfigCheckTest* t) {
         ASSERT_EQ(t->store_->SetValue(t->product_, "PollingIntervall", Dword(30)), kStoreOk);
       },
       kProduct + "\\PollingIntervall: envoyd reads no value of this name (did you mean "
                  "PollingInterval?); it is ignored"},
      {"a name far from any",
       [](ConfigCheckTest* t) {
         ASSERT_EQ(t->store_->SetValue(t->product_, "Colour", Sz("blue")), kStoreOk);
       },
       kProduct + "\\Colour: envoyd reads no value of this name; it is ignored"},
      {"a number stored as text",
       [](ConfigCheckTest* t) {
         ASSERT_EQ(t->store_->SetValue(t->product_, "PollingInterval", Sz("30")), kStoreOk);
       },
       kProduct + "\\PollingInterval: not a REG_DWORD of 4 bytes (type 1, 3 bytes); envoyd uses "
                  "the default"},
      {"a number out of range",
       [](ConfigCheckTest* t) {
         ASSERT_EQ(t->store_->SetValue(t->product_, "WorkerThreads", Dword(5000)), kStoreOk);
       },
       kProduct + "\\WorkerThreads: 5000 is out of range: more than 1024 is taken as 1024"},
      {"a keep-alive neither 0 nor 1",
       [](ConfigCheckTest* t) {
         ASSERT_EQ(t->store_->SetValue(t->product_, "SoapKeepAlive", Dword(2)), kStoreOk);
       },
       kProduct + "\\SoapKeepAlive: 2 is out of range: any value but 0 keeps connections"},
      {"a zero interval",
       [](ConfigCheckTest* t) {
         ASSERT_EQ(t->store_->SetValue(t->product_, "PollingInterval", Dword(0)), kStoreOk);
       },
       kProduct + "\\PollingInterval: 0 is out of range: 0 is not usable: envoyd polls every 600 "
                  "seconds"},
      {"an unreadable CA file",
       [](ConfigCheckTest* t) {
         ASSERT_EQ(t->store_->SetValue(t->product_, "TlsCaFile", Sz("/nonexistent/ca.pem")),
                   kStoreOk);
       },
       kProduct + "\\TlsCaFile: the file /nonexistent/ca.pem cannot be read: "},
      {"a listen address without a port",
       [](ConfigCheckTest* t) {
         ASSERT_EQ(t->store_->SetValue(t->product_, "MetricsListen", Sz("localhost")), kStoreOk);
       },
       kProduct + "\\MetricsListen: 'localhost' is not host:port ("},
      {"a record of 15 fields",
       [](ConfigCheckTest* t) { t->Entry("Short", "h;110;m;pw;u;;h;25;c;a;1;;0;0;"); },
       kMappings + "\\Short: the record has 15 fields, not 16; envoyd reads it field by field "
                   "as it stands"},
      {"a record that is not text",
       [](ConfigCheckTest* t) {
         // Only the wrong type is expected here; a second finding about the number of fields in
         // "x" would fail the case.
         ASSERT_EQ(t->store_->SetValue(t->mappings_, "Bin", StoreValue{kRegBinary, "x"}),
                   kStoreOk);
       },
       kMappings + "\\Bin: not a REG_SZ record; envoyd reads its bytes as text"},
      {"a filter that is not registered",
       [](ConfigCheckTest* t) { t->Entry("Filtered", Record("h", "f", "No.Such.Filter")); },
       kMappings + "\\Filtered: the filter No.Such.Filter is not registered (no key "
                   "HKEY_CLASSES_ROOT\\No.Such.Filter); its requests get the error reply"},
      {"a filter whose program is missing",
       [](ConfigCheckTest* t) {
         StoreKey key;
         // The key with a LocalServer value makes the filter count as registered, so the check
         // gets past that test and on to the program file.
         ASSERT_EQ(t->store_->CreateKey(Hive::ClassesRoot, "Gone.Filter", &key), kStoreOk);
         ASSERT_EQ(t->store_->SetValue(key, "LocalServer", Sz("/nonexistent/filter")), kStoreOk);
         t->Entry("Filtered", Record("h", "f", "Gone.Filter"));
       },
       kMappings + "\\Filtered: the program /nonexistent/filter of filter Gone.Filter cannot be "
                   "read: "},
      {"two entries on one mailbox, told apart only by case",
       [](ConfigCheckTest* t) {
         // The finding falls on B, the later entry by name, and quotes the host and mailbox as B
         // spells them.
         t->Entry("A", Record("pop.example", "orders"));
         t->Entry("B", Record("POP.example", "Orders"));
       },
       kMappings + "\\B: polls the same mailbox Orders on POP.example as the entry A; the two "
                   "answer each other's mail"},
      {"a misspelt sign-in value",
       [](ConfigCheckTest* t) {
         // The entry is written first, here and in the sign-in cases below; without it the subkey
         // would also be reported as belonging to no entry.
         t->Entry("E", Record("h", "e"));
         t->SignIn("E", "SmtpUsr", "gw");
       },
       std::string("HKEY_LOCAL_MACHINE\\") + EntrySignInKeyPath("E") +
           "\\SmtpUsr: envoyd reads no value of this name (did you mean SmtpUser?); it is "
           "ignored"},
      {"a sign-in choice that is no word of its own",
       [](ConfigCheckTest* t) {
         t->Entry("E", Record("h", "e"));
         t->SignIn("E", "MailboxSignIn", "kerberos");
       },
       std::string("HKEY_LOCAL_MACHINE\\") + EntrySignInKeyPath("E") + ": MailboxSignIn is"},
      {"OAuth without a token endpoint",
       [](ConfigCheckTest* t) {
         t->Entry("E", Record("h", "e"));
         t->SignIn("E", "MailboxSignIn", "oauth2");
       },
       std::string("HKEY_LOCAL_MACHINE\\") + EntrySignInKeyPath("E") +
           ": a sign-in with OAuth needs OAuthTokenUrl and OAuthClientId; no access token can "
           "be had"},
      {"an SMTP user without a password",
       [](ConfigCheckTest* t) {
         t->Entry("E", Record("h", "e"));
         t->SignIn("E", "SmtpUser", "gw");
       },
       std::string("HKEY_LOCAL_MACHINE\\") + EntrySignInKeyPath("E") +
           "\\SmtpUser: an SMTP user without SmtpPassword; the SMTP server will refuse the "
           "sign-in"},
      {"basic SOAP sign-in without a user",
       [](ConfigCheckTest* t) {
         t->Entry("E", Record("h", "e"));
         t->SignIn("E", "SoapAuth", "basic");
       },
       std::string("HKEY_LOCAL_MACHINE\\") + EntrySignInKeyPath("E") +
           "\\SoapAuth: basic sign-in without SoapUser; the SOAP service gets no credentials it "
           "can take"},
      {"a client certificate that cannot be read",
       [](ConfigCheckTest* t) {
         t->Entry("E", Record("h", "e"));
         t->SignIn("E", "TlsClientCertFile", "/nonexistent/cert.pem");
         // A readable key file completes the pair, leaving the unreadable certificate as the one
         // problem.
         t->SignIn("E", "TlsClientKeyFile", t->readable_);
       },
       std::string("HKEY_LOCAL_MACHINE\\") + EntrySignInKeyPath("E") +
           "\\TlsClientCertFile: the file /nonexistent/cert.pem cannot be read: "},
      {"sign-in settings of a deleted entry",
       [](ConfigCheckTest* t) { t->SignIn("Gone", "SmtpUser", "gw"); },
       std::string("HKEY_LOCAL_MACHINE\\") + EntrySignInKeyPath("Gone") +
           ": sign-in settings of no entry (there is no value Gone in Mappings); they are not "
           "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    c.make(this);
    const std::vector<std::string> findings = Findings();
    // Exactly one finding also proves that the check reports nothing beyond the broken setting.
    // ASSERT stops the test here, as findings[0] below needs an element.
    ASSERT_EQ(findings.size(), 1u) << ::testing::PrintToString(findings);
    EXPECT_TRUE(findings[0].starts_with(c.finding)) << findings[0];
  }
}

// Covers a letter too many, a letter missing and a difference in case alone, which gives back the
// proper spelling. The last row shows that areas are kept apart: PollingInterval is a product
// value, so it is not suggested for an entry.
TEST(ConfigCheckNamesTest, TheNearestNameIsATypingSlipAway) {
  const struct {
    ConfigArea area;
    const char* name;
    const char* nearest;
  } cases[] = {
      {ConfigArea::kProduct, "PollingIntervall", "PollingInterval"},
      {ConfigArea::kProduct, "pollinginterval", "PollingInterval"},
      {ConfigArea::kProduct, "SoapTimeoutSecond", "SoapTimeoutSeconds"},
      {ConfigArea::kProduct, "Frobnicate", ""},
      {ConfigArea::kEntry, "OAuthClientID", "OAuthClientId"},
      {ConfigArea::kEntry, "PollingInterval", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NearestKnownValueName(c.area, c.name), c.nearest);
  }
  // One name in two spellings, known under the product key and unknown in an entry's subkey.
  EXPECT_TRUE(IsKnownValueName(ConfigArea::kProduct, "maxrequestsize"));
  EXPECT_FALSE(IsKnownValueName(ConfigArea::kEntry, "MaxRequestSize"));
}

}  // namespace
}  // namespace envoy
