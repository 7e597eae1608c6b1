/*
 * Reads, checks, writes and describes the settings that say who may call an entry and how a sender
 * is proven. The table kValueFields ties each value name to a member of SenderProofSettings, and
 * reading, writing and name lookup all loop over it, so a new setting needs a row there. Reading
 * fails only on a store error or an unknown choice word; whether the settings can work together is
 * for UsableSenderProof, which callers run as a separate step. Lists and the resolver stay as
 * stored text and are parsed when needed. Writing leaves out defaults and values already stored.
 */
#include "config/EntrySenderProof.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/EntrySignIn.h"
#include "platform/AsciiCase.h"
#include "platform/AsciiText.h"
#include "platform/SettingsStore.h"

namespace envoy {

namespace {

// Every value of the sender proof, with where it lives in SenderProofSettings. The table is
// the one place that knows the value names and which ones are choices.
struct ValueField {
  const char* name;
  // A text value: its member; a choice: nullptr.
  std::string SenderProofSettings::*text = nullptr;
  // A choice: its words (the first is the default) and how it is read and written.
  const char* const* words = nullptr;
  size_t word_count = 0;
  // The int is at once the enum value and the index into `words`, so the words must stand in enum
  // order: "authres" is word 1 and SenderProofMethod::kAuthRes is 1.
  int (*get)(const SenderProofSettings&) = nullptr;
  void (*set)(SenderProofSettings&, int) = nullptr;
};

// With the member as a template argument, each choice gets a plain function of its own whose
// address fits the int-based pointers in ValueField, whatever the enum type.
template <typename E, E SenderProofSettings::*member>
int Get(const SenderProofSettings& s) {
  return static_cast<int>(s.*member);
}
template <typename E, E SenderProofSettings::*member>
void Set(SenderProofSettings& s, int word) {
  s.*member = static_cast<E>(word);
}

// Takes the word array by reference so that N is deduced from it: a word added to the array is
// counted without a change here.
template <typename E, E SenderProofSettings::*member, size_t N>
constexpr ValueField Choice(const char* name, const char* const (&words)[N]) {
  return ValueField{name, nullptr, words, N, Get<E, member>, Set<E, member>};
}

// clang-format off
const ValueField kValueFields[] = {
  Choice<SenderProofMethod, &SenderProofSettings::method>(kSenderProofValue, kSenderProofWords),
  {kAllowedSendersValue, &SenderProofSettings::allowed_senders},
  {kAuthServIdValue,     &SenderProofSettings::authserv_ids},
  Choice<AuthResRequirement, &SenderProofSettings::require>(kAuthResRequireValue,
                                                            kAuthResRequireWords),
  {kDkimResolverValue,   &SenderProofSettings::dkim_resolver},
  {kSmimeCaFileValue,    &SenderProofSettings::smime_ca_file},
  Choice<RefusalReplyMode, &SenderProofSettings::refusal_reply>(kRefusalReplyValue,
                                                                kRefusalReplyWords),
};
// clang-format on

std::string TextOf(const StoreValue& value) {
  // Cuts at the first NUL, which drops the stored terminator; data without a NUL is taken whole.
  size_t nul = value.data.find('\0');
  return nul == std::string::npos ? value.data : value.data.substr(0, nul);
}

// The result points into `values` and holds only while that vector is unchanged. If several names
// match, the first is taken.
const StoreNamedValue* FindValue(const std::vector<StoreNamedValue>& values, const char* name) {
  for (const StoreNamedValue& value : values) {
    if (EqualsIgnoringAsciiCase(value.name, name)) return &value;
  }
  return nullptr;
}

std::string WordList(const ValueField& field) {
  std::string list;
  for (size_t i = 0; i < field.word_count; ++i) {
    // With four words, i = 3 is the last and gets " or ", while i = 1 and 2 get ", ".
    if (i > 0) list += i + 1 == field.word_count ? " or " : ", ";
    list += field.words[i];
  }
  return list;
}

// What is stored for `field`; empty for the default (which is then not stored at all).
std::string StoredText(const ValueField& field, const SenderProofSettings& settings) {
  if (field.text != nullptr) return settings.*field.text;
  int word = field.get(settings);
  // Word 0 is the default in each choice, which ties the order of the words to the member defaults
  // of SenderProofSettings: a new first word would change what a missing value means.
  return word == 0 ? std::string() : field.words[word];
}

// Strips spaces and tabs only; a line break at either end stays, and the checks on list items then
// refuse it.
void Trim(std::string* text) {
  size_t begin = text->find_first_not_of(" \t");
  if (begin == std::string::npos) {
    text->clear();
    return;
  }
  size_t end = text->find_last_not_of(" \t");
  *text = text->substr(begin, end - begin + 1);
}

// Checks the shape only: not empty, no dot at either end, no two dots in a row, none of the
// characters listed. A name without a dot passes.
bool IsDomainText(const std::string& domain) {
  if (domain.empty() || domain.front() == '.' || domain.back() == '.') return false;
  for (char c : domain) {
    // Where char is signed, a byte from 0x80 up would be negative and fall under the 0x20 test;
    // the cast lets such bytes through.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '@' || c == ',' || c == '<' || c == '>') return false;
  }
  return domain.find("..") == std::string::npos;
}

// Opening the file is not enough: it must yield at least one certificate. *why is set only on
// failure.
bool ReadableCaFile(const std::string& path, std::string* why) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    *why = std::strerror(errno);
    return false;
  }
  int certificates = 0;
  // Each call reads the next certificate in the file and hands over ownership, so it is freed at
  // once; a null result ends the count.
  while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
    ++certificates;
    X509_free(cert);
  }
  std::fclose(file);
  if (certificates == 0) {
    *why = "it holds no PEM certificate";
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> SplitCommaList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  // The bound is <= so that the text after the last comma gets its turn even when empty. For "a,"
  // the second pass starts at 2, the size, finds an empty item and drops it; start then becomes 3
  // and the loop ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    Trim(&item);
    if (!item.empty()) items.push_back(std::move(item));
    start = comma + 1;
  }
  return items;
}

bool ParseAllowedSenders(const std::string& text, std::vector<AllowedSender>* senders,
                         std::string* err) {
  // Items are gathered here and moved to *senders at the end, so a bad item leaves the caller's
  // list as it was.
  std::vector<AllowedSender> parsed;
  for (const std::string& item : SplitCommaList(text)) {
    AllowedSender sender;
    const size_t at = item.rfind('@');
    std::string domain = at == std::string::npos ? std::string() : item.substr(at + 1);
    // "@.alice.test" loses its dot here and is kept as alice.test with kSubdomains. The dot form
    // needs an empty local part: "bob@.alice.test" counts as an address, and its domain fails for
    // the leading dot.
    if (at == 0 && domain.starts_with('.')) {
      sender.kind = AllowedSender::Kind::kSubdomains;
      domain.erase(0, 1);
    } else if (at == 0) {
      sender.kind = AllowedSender::Kind::kDomain;
    } else if (at != std::string::npos) {
      sender.kind = AllowedSender::Kind::kAddress;
      sender.local_part = item.substr(0, at);
    }
    bool local_ok = true;
    for (char c : sender.local_part) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u == 0x7f || c == '<' || c == '>') local_ok = false;
    }
    // An item without @ has no kind of its own and is refused here. A lone "@" or "bob@" gives an
    // empty domain and fails in IsDomainText.
    if (at == std::string::npos || !local_ok || !IsDomainText(domain)) {
      *err = std::string(kAllowedSendersValue) + " holds '" + item +
             "'; each item must be an address (alice@alice.test), a domain (@alice.test) or "
             "its subdomains (@.alice.test)";
      return false;
    }
    // Only the domain is lowered; the local part keeps its case because it is compared exactly.
    sender.domain = AsciiLowered(domain);
    parsed.push_back(std::move(sender));
  }
  *senders = std::move(parsed);
  return true;
}

bool ParseDkimResolver(const std::string& text, bool* use_system, std::string* address,
                       unsigned* port) {
  // Returns without touching *address and *port, which have a meaning only when *use_system is
  // false.
  if (text.empty() || EqualsIgnoringAsciiCase(text, kDkimResolverSystem)) {
    *use_system = true;
    return true;
  }
  std::string host = text;
  std::string port_text;
  // Brackets set an IPv6 address apart from its port: "[2001:db8::53]:5353" gives the host
  // 2001:db8::53 and the rest ":5353". Without a rest the port stays 53.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port_text = rest.substr(1);
      if (port_text.empty()) return false;
    }
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    // Exactly one colon must be a port separator, since an IPv6 address has at least two. A bare
    // "2001:db8::53" therefore skips this branch and is taken whole as the host.
    const size_t colon = host.find(':');
    port_text = host.substr(colon + 1);
    host.resize(colon);
    if (port_text.empty()) return false;
  }
  // Sixteen bytes hold an IPv6 address, the larger of the two; only the success of the conversion
  // matters, not the bytes. inet_pton looks up no names, so a host name is refused.
  unsigned char buffer[16];
  const bool v4 = inet_pton(AF_INET, host.c_str(), buffer) == 1;
  const bool v6 = !v4 && inet_pton(AF_INET6, host.c_str(), buffer) == 1;
  if (!v4 && !v6) return false;
  uint64_t number = 53;
  if (!port_text.empty() && (!ParseDecimal(port_text, &number) || number == 0 || number > 65535)) {
    return false;
  }
  *use_system = false;
  *address = host;
  *port = static_cast<unsigned>(number);
  return true;
}

bool IsSenderProofValue(const std::string& name) {
  for (const ValueField& field : kValueFields) {
    if (EqualsIgnoringAsciiCase(name, field.name)) return true;
  }
  return false;
}

const char* SenderProofWord(SenderProofMethod method) {
  return kSenderProofWords[static_cast<int>(method)];
}

bool SenderProofFromValues(const std::vector<StoreNamedValue>& values,
                           SenderProofSettings* settings, std::string* err) {
  // Filled apart and moved to *settings only when every value has been read, which keeps *settings
  // unchanged on an error.
  SenderProofSettings read;
  for (const ValueField& field : kValueFields) {
    const StoreNamedValue* value = FindValue(values, field.name);
    if (value == nullptr) continue;
    std::string text = TextOf(value->value);
    // Text values are taken as they are, even when they make no sense; UsableSenderProof judges
    // them.
    if (field.text != nullptr) {
      read.*field.text = std::move(text);
      continue;
    }
    if (text.empty()) continue;  // the default
    bool known = false;
    for (size_t i = 0; i < field.word_count && !known; ++i) {
      if (EqualsIgnoringAsciiCase(text, field.words[i])) {
        field.set(read, static_cast<int>(i));
        known = true;
      }
    }
    if (!known) {
      *err = std::string(field.name) + " is '" + text + "'; it must be " + WordList(field);
      return false;
    }
  }
  *settings = std::move(read);
  return true;
}

// The two lists and the resolver are checked whatever the method is, so a bad item in
// AllowedSenders is an error even with "none". What a single method needs comes after that.
bool UsableSenderProof(const SenderProofSettings& settings, std::string* err) {
  std::vector<AllowedSender> senders;
  if (!ParseAllowedSenders(settings.allowed_senders, &senders, err)) return false;
  for (const std::string& id : SplitCommaList(settings.authserv_ids)) {
    // SplitCommaList has trimmed the ends, so a blank found here lies inside the item, as when two
    // ids were separated by a space instead of a comma.
    if (id.find_first_of(" \t;()\"") != std::string::npos) {
      *err = std::string(kAuthServIdValue) + " holds '" + id +
             "'; an authserv-id is one word, such as mx.example.net";
      return false;
    }
  }
  bool use_system = true;
  std::string address;
  unsigned port = 0;
  if (!ParseDkimResolver(settings.dkim_resolver, &use_system, &address, &port)) {
    *err = std::string(kDkimResolverValue) + " is '" + settings.dkim_resolver +
           "'; it must be system, an IP address, or an IP address and port (192.0.2.53:5353, "
           "[2001:db8::53]:5353)";
    return false;
  }
  // Tests the split list rather than the text, so that a value of only commas and blanks also
  // counts as naming nobody.
  if (settings.method == SenderProofMethod::kAuthRes &&
      SplitCommaList(settings.authserv_ids).empty()) {
    *err = std::string(kSenderProofValue) + " is authres, so " + kAuthServIdValue +
           " must name the authserv-ids to trust (set it first)";
    return false;
  }
  if (settings.method == SenderProofMethod::kSmime) {
    // The text for an empty path, where ReadableCaFile is not called; otherwise that call replaces
    // it with its own reason.
    std::string why = "it is empty";
    if (settings.smime_ca_file.empty() || !ReadableCaFile(settings.smime_ca_file, &why)) {
      *err = std::string(kSenderProofValue) + " is smime, so " + kSmimeCaFileValue +
             " must name a readable PEM file of the trusted CAs (set it first); '" +
             settings.smime_ca_file + "': " + why;
      return false;
    }
  }
  return true;
}

bool ReadEntrySenderProof(SettingsStore& store, const std::string& name,
                          SenderProofSettings* settings, std::string* err) {
  *settings = SenderProofSettings();
  // A name that cannot have a subkey has no settings to read, which is not an error: the defaults
  // set above stand.
  if (!CanHaveSignInKey(name)) return true;
  StoreKey key;
  std::string why;
  int opened = store.OpenKey(Hive::LocalMachine, EntrySignInKeyPath(name), &key, &why);
  if (opened == kStoreNotFound) return true;
  std::vector<StoreNamedValue> values;
  // `why` holds the reason of whichever call failed, as ListValues runs only after a successful
  // open.
  if (opened != kStoreOk || store.ListValues(key, &values, &why) != kStoreOk) {
    *err = "cannot read the sender settings of '" + name + "': " + why;
    return false;
  }
  if (!SenderProofFromValues(values, settings, &why)) {
    *err = why;
    return false;
  }
  return true;
}

bool WriteEntrySenderProof(SettingsStore& store, const std::string& name,
                           const SenderProofSettings& settings, std::string* err) {
  // True when no field has anything to store; EditEntrySubkey is told so along with the edit.
  bool is_default = true;
  for (const ValueField& field : kValueFields) {
    if (!StoredText(field, settings).empty()) is_default = false;
  }
  // Brings the subkey in line with `settings` field by field. It visits only the names in
  // kValueFields, so the entry's sign-in values in the same subkey stay. The first store error
  // ends it.
  auto edit = [&](StoreKey& key, const std::vector<StoreNamedValue>& stored,
                  std::string* err) -> bool {
    for (const ValueField& field : kValueFields) {
      const StoreNamedValue* old = FindValue(stored, field.name);
      const std::string text = StoredText(field, settings);
      if (text.empty()) {
        // Deletes under the name as stored, whose letter case may differ from the table's. A
        // default spelled out in the store, such as SenderProof = "none", is removed here too.
        if (old != nullptr && store.DeleteValue(key, old->name, err) != kStoreOk) return false;
        continue;
      }
      // Text must match exactly, a choice only ignoring case: a stored "DKIM" is kept for kDkim,
      // not rewritten as "dkim".
      if (old != nullptr && (field.text != nullptr ? TextOf(old->value) == text
                                                   : EqualsIgnoringAsciiCase(
                                                         TextOf(old->value), text))) {
        continue;  // stored so already: its bytes stay
      }
      // TextOf cuts at the first NUL, so a text such as "a", NUL, "b" would be read back as "a";
      // it is refused before it is written.
      if (text.find('\0') != std::string::npos) {
        *err = std::string("the value ") + field.name + " must not contain a NUL byte";
        return false;
      }
      if (store.SetValue(key, field.name, StoreValue{kRegSz, text + '\0'}, err) != kStoreOk) {
        return false;
      }
    }
    return true;
  };
  return EditEntrySubkey(store, name, is_default, "sender settings", edit, err);
}

std::string SenderProofSummary(const SenderProofSettings& settings) {
  std::string text = std::string("sender proof: ") + SenderProofWord(settings.method);
  switch (settings.method) {
    case SenderProofMethod::kNone:
      // Returns early: with no proof the line carries the warning and leaves out the allowed
      // senders.
      return text + " - " + kSenderProofNoneWarning;
    case SenderProofMethod::kAuthRes:
      text += std::string(" (") + kAuthResRequireWords[static_cast<int>(settings.require)] +
              " from " + settings.authserv_ids + ")";
      break;
    case SenderProofMethod::kDkim:
    case SenderProofMethod::kSmime:
      break;
  }
  // For authres with dmarc the whole line may read "sender proof: authres (dmarc from
  // mx.example.net), allowed: @alice.test". Without AllowedSenders it ends before the comma.
  if (!settings.allowed_senders.empty()) text += ", allowed: " + settings.allowed_senders;
  return text;
}

}  // namespace envoy
