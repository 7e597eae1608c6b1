/*
 * Reads the stored settings and reports, as a path with a sentence, values that envoyd would
 * ignore, replace or fail on. One pass goes from the product key's values to the entry records in
 * name order, and then to the sign-in subkeys, which are matched against the entry names gathered
 * just before. The tables of known names serve both this pass and the spelling hints, which can
 * also be had for a single name without opening a store. Findings are not failures: a false result
 * means that the store could not be read.
 */
#include "config/ConfigCheck.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <unordered_map>
#include <utility>

#include "config/EntrySenderProof.h"
#include "config/EntrySignIn.h"
#include "config/FilterRegistration.h"
#include "config/GatewayConfig.h"
#include "config/ServiceMapEntry.h"
#include "platform/AsciiCase.h"
#include "platform/FileSystem.h"
#include "platform/MetricsListener.h"
#include "platform/SettingsStore.h"

namespace envoy {

namespace {

// The two prefixes appear only in the paths and texts shown to the user. Store calls take the hive
// as a separate argument, so a prefixed path must not be passed to them.
constexpr char kLocalMachinePrefix[] = "HKEY_LOCAL_MACHINE\\";
constexpr char kClassesRootPrefix[] = "HKEY_CLASSES_ROOT\\";

// The numbers of the product key: their name, the lowest and highest value envoyd takes as
// given, and what it does with a number outside that range.
struct NumberSetting {
  const char* name;
  uint32_t least;
  uint32_t most;
  // Completes the sentence "<n> is out of range: ". It is empty where least and most span the
  // whole of uint32_t, because no number can then fall outside.
  const char* outside;
};

// clang-format off
const NumberSetting kNumberSettings[] = {
  {kPollingIntervalValueName,         1, UINT32_MAX,        "0 is not usable: envoyd polls every 600 seconds"},
  {kPollingTimeoutValueName,          0, UINT32_MAX,        ""},
  {kReplyGiveUpValueName,             0, UINT32_MAX,        ""},
  {kReplyMaxBackoffValueName,         0, UINT32_MAX,        ""},
  {kMaxRequestSizeValueName,          1, UINT32_MAX,        "0 is taken as the default, 64 MiB"},
  {kWorkerThreadsValueName,           0, kMaxWorkerThreads, "more than 1024 is taken as 1024"},
  {kMaxConnectionsPerServerValueName, 1, UINT32_MAX,        "0 is taken as the default, 10"},
  {kSoapTimeoutValueName,             1, UINT32_MAX,        "0 is taken as the default, 10"},
  {kSmtpRepliesPerConversationValueName, 1, UINT32_MAX,     "0 is taken as 1"},
  {kSoapKeepAliveValueName,           0, 1,                 "any value but 0 keeps connections"},
};
// clang-format on

const char* const kTextSettings[] = {kTlsCaFileValueName, kMetricsListenValueName};

// A value name that the entry settings reader accepts has to be listed here as well, or
// CheckSignIn reports it as one that envoyd does not read.
const char* const kEntryValues[] = {
    kMailboxSignInValue,     kSmtpUserValue,      kSmtpPasswordValue,      kSmtpSignInValue,
    kOAuthTokenUrlValue,     kOAuthClientIdValue, kOAuthClientSecretValue, kOAuthScopeValue,
    kOAuthRefreshTokenValue, kOAuthDeviceUrlValue, kSoapAuthValue,         kSoapUserValue,
    kSoapPasswordValue,      kSoapScopeValue,     kTlsClientCertFileValue, kTlsClientKeyFileValue,
    kSenderProofValue,       kAllowedSendersValue, kAuthServIdValue,       kAuthResRequireValue,
    kDkimResolverValue,      kSmimeCaFileValue,   kRefusalReplyValue,
};

// The views point at the name constants and not into the vector, so a caller may keep one after
// the vector is gone, as NearestKnownValueName does.
std::vector<std::string_view> KnownNames(ConfigArea area) {
  std::vector<std::string_view> names;
  if (area == ConfigArea::kProduct) {
    for (const NumberSetting& setting : kNumberSettings) names.emplace_back(setting.name);
    for (const char* name : kTextSettings) names.emplace_back(name);
  } else {
    for (const char* name : kEntryValues) names.emplace_back(name);
  }
  return names;
}

// The edit distance of a and b, ignoring ASCII case.
size_t Distance(std::string_view a, std::string_view b) {
  // A single row of the usual edit distance table is kept and overwritten for each letter of a.
  // Before round i, row[j] is the distance between the first i-1 letters of a and the first j of
  // b. For "ab" and "b" the row goes from 0 1 to 1 1 to 2 1, which gives 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // row[j] is about to be overwritten, but its old value is the diagonal neighbour of the next
      // column, so it is saved first.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (AsciiLower(a[i - 1]) == AsciiLower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Stored strings may carry a terminating NUL, which must not end up in file names or comparisons.
// The text ends at the first NUL, so "a", NUL, "b" gives "a"; data without a NUL is taken whole.
std::string Text(const StoreValue& value) {
  std::string text = value.data;
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

bool IsText(const StoreValue& value) { return value.type == kRegSz || value.type == kRegExpandSz; }

// Holds the state of one pass. The store, file system and findings are borrowed and must outlive
// it. Run is meant for one call per object: mailboxes_ is not emptied, so a second call would
// report enabled entries as sharing a mailbox with themselves.
class Checker {
 public:
  Checker(SettingsStore* store, FileSystem* fs, std::vector<ConfigFinding>* findings)
      : store_(store), fs_(fs), findings_(findings) {}

  bool Run(std::string* err);

 private:
  void Add(std::string path, std::string text) {
    findings_->push_back({std::move(path), std::move(text)});
  }
  void Unknown(ConfigArea area, const std::string& path, const std::string& name);
  void CheckProduct(const std::vector<StoreNamedValue>& values, const std::string& key_path);
  void CheckEntry(const std::string& name, const std::string& record, const std::string& path);
  void CheckSignIn(const std::string& name, const std::vector<StoreNamedValue>& values);
  void CheckFilter(const std::string& prog_id, const std::string& path);
  // Reports `file` (named by the value at `path`) when it cannot be read.
  void CheckFile(const std::string& file, const std::string& path);

  SettingsStore* store_;
  FileSystem* fs_;
  std::vector<ConfigFinding>* findings_;
  std::unordered_map<std::string, std::string> file_errors_;  // path -> why ("" readable)
  // Filter ProgID -> why it cannot be used, "" when nothing was found wrong. As with the files, a
  // result is kept for the whole pass, so a filter shared by many entries is looked up once but
  // reported at each entry that names it.
  std::unordered_map<std::string, std::string> filter_errors_;
  // host NUL port NUL mailbox, lower case -> the first enabled entry on it
  std::map<std::string, std::string> mailboxes_;
};

void Checker::Unknown(ConfigArea area, const std::string& path, const std::string& name) {
  const std::string nearest = NearestKnownValueName(area, name);
  Add(path, nearest.empty() ? "envoyd reads no value of this name; it is ignored"
                            : "envoyd reads no value of this name (did you mean " + nearest +
                                  "?); it is ignored");
}

void Checker::CheckFile(const std::string& file, const std::string& path) {
  auto found = file_errors_.find(file);
  // The file is opened only the first time it is named; later calls reuse the stored reason and
  // add a finding for their own path.
  if (found == file_errors_.end()) {
    std::unique_ptr<File> opened;
    std::string why;
    if (fs_->OpenFile(file, FileSystem::OpenMode::kReadOnly, 0, &opened, &why)) {
      opened->Close(&why);
      // Close is handed the same string and may have written to it. An empty string is what marks
      // the file as readable, so it is cleared.
      why.clear();
    } else if (why.empty()) {
      // A failed open has to leave some text, because an empty reason would be stored as success.
      why = "it cannot be opened";
    }
    found = file_errors_.emplace(file, why).first;
  }
  if (!found->second.empty()) Add(path, "the file " + file + " cannot be read: " + found->second);
}

void Checker::CheckProduct(const std::vector<StoreNamedValue>& values,
                           const std::string& key_path) {
  for (const StoreNamedValue& value : values) {
    const std::string path = key_path + "\\" + value.name;
    if (value.name.empty()) continue;  // the key's default value: nothing reads it
    const NumberSetting* number = nullptr;
    for (const NumberSetting& setting : kNumberSettings) {
      if (EqualsIgnoringAsciiCase(value.name, setting.name)) number = &setting;
    }
    if (number != nullptr) {
      // The size test also guards the reading of four bytes below.
      if (value.value.type != kRegDword || value.value.data.size() != 4) {
        Add(path, "not a REG_DWORD of 4 bytes (type " + std::to_string(value.value.type) + ", " +
                      std::to_string(value.value.data.size()) +
                      " bytes); envoyd uses the default");
        continue;
      }
      // The number is stored lowest byte first and is put together by hand, so the result does not
      // depend on the machine's byte order. The bytes 58 02 00 00 (hex) give 88 + 2 * 256 = 600.
      // Going through unsigned char keeps bytes from 0x80 up from turning negative.
      const auto* bytes = reinterpret_cast<const unsigned char*>(value.value.data.data());
      const uint32_t n = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                         static_cast<uint32_t>(bytes[2]) << 16 |
                         static_cast<uint32_t>(bytes[3]) << 24;
      if (n < number->least || n > number->most) {
        Add(path, std::to_string(n) + " is out of range: " + number->outside);
      }
      continue;
    }
    // Text settings are told apart by name here, unlike the numbers, which need only a table row.
    // A name added to kTextSettings without a branch here would fall through to Unknown and be
    // suggested as its own correction.
    if (EqualsIgnoringAsciiCase(value.name, kTlsCaFileValueName) ||
        EqualsIgnoringAsciiCase(value.name, kMetricsListenValueName)) {
      if (!IsText(value.value)) {
        Add(path, "not a REG_SZ; envoyd reads its bytes as text");
        continue;
      }
      const std::string text = Text(value.value);
      // An empty text counts as not set, so there is no file or address to check.
      if (text.empty()) continue;
      if (EqualsIgnoringAsciiCase(value.name, kTlsCaFileValueName)) {
        CheckFile(text, path);
      } else {
        std::string host;
        uint16_t port = 0;
        std::string why;
        if (!MetricsListener::ParseListenAddress(text, &host, &port, &why)) {
          Add(path, "'" + text + "' is not host:port (" + why + "); no metrics are served");
        }
      }
      continue;
    }
    Unknown(ConfigArea::kProduct, path, value.name);
  }
}

void Checker::CheckFilter(const std::string& prog_id, const std::string& path) {
  // The lookup is by the exact spelling of the ProgID, so two spellings that differ in case are
  // examined separately.
  auto found = filter_errors_.find(prog_id);
  if (found == filter_errors_.end()) {
    std::string why;
    StoreKey key;
    StoreValue value;
    std::string program;
    if (store_->OpenKey(Hive::ClassesRoot, prog_id, &key) != kStoreOk) {
      why = "the filter " + prog_id + " is not registered (no key " + kClassesRootPrefix +
            prog_id + ")";
    } else if (store_->QueryValue(key, kFilterInprocServerValue, &value) == kStoreOk ||
               store_->QueryValue(key, kFilterLocalServerValue, &value) == kStoreOk) {
      program = Text(value);
      if (program.empty() || program[0] != '/') {
        why = "the filter " + prog_id + " names no absolute path";
      } else {
        std::unique_ptr<File> opened;
        std::string open_error;
        if (fs_->OpenFile(program, FileSystem::OpenMode::kReadOnly, 0, &opened, &open_error)) {
          opened->Close(&open_error);
        } else {
          why = "the program " + program + " of filter " + prog_id + " cannot be read: " +
                open_error;
        }
      }
    } else {
      why = "the filter " + prog_id + " has neither " + kFilterInprocServerValue + " nor " +
            kFilterLocalServerValue;
    }
    found = filter_errors_.emplace(prog_id, why).first;
  }
  if (!found->second.empty()) Add(path, found->second + "; its requests get the error reply");
}

void Checker::CheckEntry(const std::string& name, const std::string& record,
                         const std::string& path) {
  // The fields as views, without unprotecting the password.
  std::vector<std::string_view> fields;
  std::string_view rest = record;
  // Each separator ends one field and the remainder after the last one is a field too, so n
  // separators give n + 1 fields and an empty record gives one empty field.
  for (size_t separator; (separator = rest.find(kServiceMapSeparator)) != std::string_view::npos;) {
    fields.push_back(rest.substr(0, separator));
    rest.remove_prefix(separator + 1);
  }
  fields.push_back(rest);
  if (fields.size() != kServiceMapFieldCount) {
    Add(path, "the record has " + std::to_string(fields.size()) + " fields, not " +
                  std::to_string(kServiceMapFieldCount) +
                  "; envoyd reads it field by field as it stands");
    // With a different number of fields, a position no longer tells which field it holds, so the
    // checks below would report on the wrong text.
    return;
  }
  ServiceMapEntry entry;
  for (size_t i = 0; i < kServiceMapFieldCount; ++i) {
    ServiceMapField(entry, i) = std::string(fields[i]);
  }
  // A disabled entry leaves before its filters are examined and before it claims its mailbox. It
  // is therefore neither reported as a duplicate nor named as the first user of a mailbox.
  if (!FlagFromText(entry.EnabledText)) return;
  for (const std::string* prog_id : {&entry.InputFilterProgId, &entry.OutputFilterProgId}) {
    if (!prog_id->empty()) CheckFilter(*prog_id, path);
  }
  std::string key;
  for (const std::string* part : {&entry.PopServerHost, &entry.PopServerPort, &entry.MailboxName}) {
    // The NUL after each part keeps neighbouring parts from running together: host "a" with port
    // "11" would otherwise equal host "a1" with port "1". The parts cannot contain a NUL
    // themselves, since Text cut the record at the first one.
    key += AsciiLowered(*part) + '\0';
  }
  // emplace leaves an existing element alone, so a third entry on the same mailbox is also
  // reported against the first one, not the second.
  auto [first, inserted] = mailboxes_.emplace(key, name);
  if (!inserted) {
    Add(path, "polls the same mailbox " + entry.MailboxName + " on " + entry.PopServerHost +
                  " as the entry " + first->second + "; the two answer each other's mail");
  }
}

void Checker::CheckSignIn(const std::string& name, const std::vector<StoreNamedValue>& values) {
  const std::string key_path = kLocalMachinePrefix + EntrySignInKeyPath(name);
  for (const StoreNamedValue& value : values) {
    if (!value.name.empty() && !IsKnownValueName(ConfigArea::kEntry, value.name)) {
      Unknown(ConfigArea::kEntry, key_path + "\\" + value.name, value.name);
    }
  }
  EntrySignIn sign_in;
  std::string why;
  SenderProofSettings proof;
  // The second test runs only on settings that could be parsed, and either one leaves its reason
  // in why. A failure here does not end the check, because the sign-in settings are read
  // separately; why is emptied for them.
  if (!SenderProofFromValues(values, &proof, &why) || !UsableSenderProof(proof, &why)) {
    Add(key_path, "sender settings: " + why + "; none of the entry's requests are served");
    why.clear();
  }
  if (!EntrySignInFromValues(values, &sign_in, &why)) {
    Add(key_path, why + "; the entry is not started");
    // The checks below rely on a completely read sign_in, so they are left out when reading it
    // fails.
    return;
  }
  auto at = [&key_path](const char* value) { return key_path + "\\" + value; };
  if (sign_in.UsesOAuth() &&
      (sign_in.oauth.token_url.empty() || sign_in.oauth.client_id.empty())) {
    Add(key_path, std::string("a sign-in with OAuth needs ") + kOAuthTokenUrlValue + " and " +
                      kOAuthClientIdValue + "; no access token can be had");
  }
  // A missing password matters only for the password method; with another sign-in method a user
  // name alone is not reported here.
  if (!sign_in.smtp_user.empty() && sign_in.smtp == SignInMethod::kPassword &&
      sign_in.smtp_password.empty()) {
    Add(at(kSmtpUserValue), std::string("an SMTP user without ") + kSmtpPasswordValue +
                                "; the SMTP server will refuse the sign-in");
  }
  if (sign_in.smtp_user.empty() && !sign_in.smtp_password.empty()) {
    Add(at(kSmtpPasswordValue), std::string("an SMTP password without ") + kSmtpUserValue +
                                    "; replies are sent without a sign-in");
  }
  if (sign_in.soap_auth == SoapAuthMethod::kBasic && sign_in.soap_user.empty()) {
    Add(at(kSoapAuthValue), std::string("basic sign-in without ") + kSoapUserValue +
                                "; the SOAP service gets no credentials it can take");
  }
  // True when exactly one of the two is set. Whichever file is named is still opened below, so a
  // missing partner and an unreadable file can both be reported in one pass.
  if (sign_in.tls_client_cert_file.empty() != sign_in.tls_client_key_file.empty()) {
    Add(key_path, std::string(kTlsClientCertFileValue) + " and " + kTlsClientKeyFileValue +
                      " go together; neither is presented");
  }
  if (!sign_in.tls_client_cert_file.empty()) {
    CheckFile(sign_in.tls_client_cert_file, at(kTlsClientCertFileValue));
  }
  if (!sign_in.tls_client_key_file.empty()) {
    CheckFile(sign_in.tls_client_key_file, at(kTlsClientKeyFileValue));
  }
}

// Returns false only when listing values or subkeys, or opening a listed subkey, fails. Problems
// in the settings themselves go to the findings and leave the result true.
bool Checker::Run(std::string* err) {
  const std::string product_path = std::string(kLocalMachinePrefix) + kProductKeyPath;
  StoreKey product;
  if (store_->OpenKey(Hive::LocalMachine, kProductKeyPath, &product) != kStoreOk) {
    return true;  // nothing set yet: envoyd makes the key, with no entries
  }
  std::vector<StoreNamedValue> values;
  if (store_->ListValues(product, &values, err) != kStoreOk) return false;
  CheckProduct(values, product_path);

  const std::string mappings_path = product_path + "\\" + kMappingsKeyName;
  StoreKey mappings;
  if (store_->OpenKey(Hive::LocalMachine, std::string(kProductKeyPath) + "\\" + kMappingsKeyName,
                      &mappings) != kStoreOk) {
    return true;  // no entries
  }
  values.clear();
  std::vector<std::string> subkeys;
  if (store_->ListValues(mappings, &values, err) != kStoreOk ||
      store_->ListSubkeys(mappings, &subkeys, err) != kStoreOk) {
    return false;
  }
  // Sorting makes the output independent of the order in which the store lists values. It also
  // settles which of two entries on one mailbox counts as the first: the one whose name sorts
  // lower by bytes.
  std::sort(values.begin(), values.end(),
            [](const StoreNamedValue& a, const StoreNamedValue& b) { return a.name < b.name; });
  std::set<std::string> entry_names;  // lower case
  for (const StoreNamedValue& value : values) {
    if (value.name.empty()) continue;
    const std::string path = mappings_path + "\\" + value.name;
    // Recorded before the length and type checks, so that the sign-in settings of an entry
    // rejected by them are not also reported as belonging to no entry.
    entry_names.insert(AsciiLowered(value.name));
    if (value.name.size() > kMaxEntryNameLength) {
      Add(path, "the name is longer than " + std::to_string(kMaxEntryNameLength) +
                    " bytes; envoyd skips the entry");
      continue;
    }
    if (!IsText(value.value)) {
      Add(path, "not a REG_SZ record; envoyd reads its bytes as text");
      continue;
    }
    CheckEntry(value.name, Text(value.value), path);
  }
  std::sort(subkeys.begin(), subkeys.end());
  for (const std::string& name : subkeys) {
    if (entry_names.count(AsciiLowered(name)) == 0) {
      Add(kLocalMachinePrefix + EntrySignInKeyPath(name),
          "sign-in settings of no entry (there is no value " + name + " in " + kMappingsKeyName +
              "); they are not read");
      continue;
    }
    StoreKey key;
    std::vector<StoreNamedValue> settings;
    // Unlike the two keys above, whose absence just means nothing is set, this one was listed a
    // moment ago, so failing to open it is an error.
    if (store_->OpenKey(Hive::LocalMachine, EntrySignInKeyPath(name), &key, err) != kStoreOk ||
        store_->ListValues(key, &settings, err) != kStoreOk) {
      return false;
    }
    CheckSignIn(name, settings);
  }
  return true;
}

}  // namespace

std::string FormatConfigFinding(const ConfigFinding& finding) {
  return finding.path + ": " + finding.text;
}

bool IsKnownValueName(ConfigArea area, std::string_view name) {
  for (std::string_view known : KnownNames(area)) {
    if (EqualsIgnoringAsciiCase(known, name)) return true;
  }
  return false;
}

std::string NearestKnownValueName(ConfigArea area, std::string_view name) {
  std::string_view best;
  // Starts above any real distance so that the first name is taken. The strict comparison below
  // keeps the earlier name in table order when two are equally near.
  size_t best_distance = SIZE_MAX;
  for (std::string_view known : KnownNames(area)) {
    const size_t distance = Distance(name, known);
    if (distance < best_distance) {
      best = known;
      best_distance = distance;
    }
  }
  // A few letters apart: a typing slip, not another word.
  const size_t allowed = std::max<size_t>(2, name.size() / 4);
  // Names of up to 11 characters may differ by 2 edits, a name of 16 by 16 / 4 = 4. Beyond that
  // the result is empty, which callers take as having no suggestion.
  return best_distance <= allowed ? std::string(best) : std::string();
}

// Findings are appended to what the vector already holds. When false is returned, those made
// before the failure are still in it.
bool CheckConfiguration(SettingsStore* store, FileSystem* fs, std::vector<ConfigFinding>* findings,
                        std::string* err) {
  Checker checker(store, fs, findings);
  return checker.Run(err);
}

// Findings and the closing summary go to out, while a store that cannot be read is reported on
// err. The status lets a caller tell the three outcomes apart without parsing text.
ConfigCheckStatus RunConfigurationCheck(const char* program, std::ostream& out, std::ostream& err) {
  const std::string path = SettingsStore::DefaultPath();
  // Opening makes a missing store; a check must not.
  if (access(path.c_str(), R_OK) != 0) {
    err << program << ": cannot read the settings store " << path << ": " << std::strerror(errno)
        << "\n";
    return kCheckFailed;
  }
  std::unique_ptr<SettingsStore> store;
  std::string why;
  std::vector<ConfigFinding> findings;
  // The check runs only after a successful open, as store is still null otherwise. Both steps put
  // their reason in why, so one message serves for either.
  if (SettingsStore::Open(path, &store, &why) != kStoreOk ||
      !CheckConfiguration(store.get(), PosixFileSystem(), &findings, &why)) {
    err << program << ": cannot read the settings store " << path << ": " << why << "\n";
    return kCheckFailed;
  }
  for (const ConfigFinding& finding : findings) out << FormatConfigFinding(finding) << "\n";
  if (findings.empty()) {
    out << "The configuration in " << path << " has no findings.\n";
    return kCheckClean;
  }
  out << findings.size() << (findings.size() == 1 ? " finding" : " findings") << " in " << path
      << ".\n";
  return kCheckFindings;
}

// Returns an empty string when there is nothing to warn about, which includes keys other than the
// product key and the entry keys. key_path is compared without a hive prefix.
std::string UnknownValueWarning(std::string_view key_path, std::string_view name) {
  const std::string product = kProductKeyPath;
  const std::string mappings = product + "\\" + kMappingsKeyName + "\\";
  ConfigArea area;
  if (EqualsIgnoringAsciiCase(key_path, product)) {
    area = ConfigArea::kProduct;
  } else if (key_path.size() > mappings.size() &&
             StartsWithIgnoringAsciiCase(key_path, mappings) &&
             key_path.find('\\', mappings.size()) == std::string_view::npos) {
    area = ConfigArea::kEntry;
  } else {
    return {};
  }
  if (name.empty() || IsKnownValueName(area, name)) return {};
  const std::string nearest = NearestKnownValueName(area, name);
  return "warning: envoyd reads no value " + std::string(name) + " under this key" +
         (nearest.empty() ? std::string() : " (did you mean " + nearest + "?)") +
         "; it is stored all the same";
}

}  // namespace envoy
