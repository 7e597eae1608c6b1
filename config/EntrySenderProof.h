// EntrySenderProof: who may call an entry's service, and how the sender of a request is proven.
//
// The settings of entry X are REG_SZ values of the subkey X of the Mappings key, beside its
// sign-in values (EntrySignIn.h), which they leave alone. A missing value is the default, and
// an entry that sets none of them behaves as it always has: every sender is answered, at its
// Reply-To or else its From address, and neither is checked.
//
//   SenderProof     none | authres | dkim | smime                          default none
//   AllowedSenders  comma list of alice@alice.test (one address), @alice.test (that domain),
//                   @.alice.test (its subdomains); domains ignoring case,
//                   local parts exactly                                     default: anyone proven
//   AuthServId      comma list of the authserv-ids whose results are trusted (authres)
//   AuthResRequire  dmarc | dkim                                            default dmarc
//   DkimResolver    system | IP | IP:port ([IPv6]:port)                     default system
//   SmimeCaFile     PEM file of the CAs trusted for signed requests (smime)
//   RefusalReply    none | proven: the error reply goes to a proven sender that AllowedSenders
//                   excludes                                                default none
//
// Choices are read ignoring ASCII case. A value that cannot be used (an unknown word, a list
// item that is not an address or domain, authres without AuthServId, smime without a readable
// CA file) is an error of the whole entry: envoyreg refuses to store it, and envoyd serves none
// of the entry's requests until it is mended.
//
// Plain values; no threads or shared state.
#pragma once

#include <string>
#include <vector>

namespace envoy {

class SettingsStore;
struct StoreNamedValue;

inline constexpr const char* kSenderProofValue = "SenderProof";
inline constexpr const char* kAllowedSendersValue = "AllowedSenders";
inline constexpr const char* kAuthServIdValue = "AuthServId";
inline constexpr const char* kAuthResRequireValue = "AuthResRequire";
inline constexpr const char* kDkimResolverValue = "DkimResolver";
inline constexpr const char* kSmimeCaFileValue = "SmimeCaFile";
inline constexpr const char* kRefusalReplyValue = "RefusalReply";

enum class SenderProofMethod { kNone, kAuthRes, kDkim, kSmime };
enum class AuthResRequirement { kDmarc, kDkim };
enum class RefusalReplyMode { kNone, kProven };

// The words of the choices, in enum order.
inline constexpr const char* kSenderProofWords[] = {"none", "authres", "dkim", "smime"};
inline constexpr const char* kAuthResRequireWords[] = {"dmarc", "dkim"};
inline constexpr const char* kRefusalReplyWords[] = {"none", "proven"};
inline constexpr const char* kDkimResolverSystem = "system";

// What the start-up report, envoyctl status and envoycfg say of an entry without a proof.
inline constexpr char kSenderProofNoneWarning[] =
    "anyone who can mail this mailbox can call its service";

// One item of AllowedSenders.
struct AllowedSender {
  enum class Kind { kAddress, kDomain, kSubdomains };
  Kind kind = Kind::kAddress;
  std::string local_part;  // kAddress: compared exactly
  std::string domain;      // lower case, without the leading "@" or "@."
};

struct SenderProofSettings {
  SenderProofMethod method = SenderProofMethod::kNone;
  std::string allowed_senders = {};  // AllowedSenders as stored
  std::string authserv_ids = {};     // AuthServId as stored
  AuthResRequirement require = AuthResRequirement::kDmarc;
  std::string dkim_resolver = {};  // DkimResolver as stored; empty or "system": the system's
  std::string smime_ca_file = {};
  RefusalReplyMode refusal_reply = RefusalReplyMode::kNone;
};

// Reads the settings of entry `name` from `store` (Mappings\<name>); a missing subkey or value
// gives the defaults. false, with *err, when the store fails; a value that cannot be used is
// not a read failure: UsableSenderProof tells it.
bool ReadEntrySenderProof(SettingsStore& store, const std::string& name,
                          SenderProofSettings* settings, std::string* err);

// The same over values already read (matched ignoring ASCII case; others are ignored). false,
// with *err, when a choice is not one of its words ("SenderProof is 'pgp'; it must be none,
// authres, dkim or smime"); *settings is unchanged then.
bool SenderProofFromValues(const std::vector<StoreNamedValue>& values,
                           SenderProofSettings* settings, std::string* err);

// Whether `settings` can be used; false with *err naming the value and what is wrong. Reads
// SmimeCaFile when the proof is smime.
bool UsableSenderProof(const SenderProofSettings& settings, std::string* err);

// Writes `settings` as the values of Mappings\<name>; a default is deleted rather than written,
// other values of the subkey are left alone, and the subkey is made when something is stored.
// Runs in the caller's transaction when one is open.
bool WriteEntrySenderProof(SettingsStore& store, const std::string& name,
                           const SenderProofSettings& settings, std::string* err);

// Whether `name` (any letter case) is one of the value names above.
bool IsSenderProofValue(const std::string& name);

// The word of a choice.
const char* SenderProofWord(SenderProofMethod method);

// AllowedSenders split into its items; false with *err for an item that is no address, "@d"
// or "@.d". An empty text gives no items (anyone proven).
bool ParseAllowedSenders(const std::string& text, std::vector<AllowedSender>* senders,
                         std::string* err);

// A comma list split into its items, blanks trimmed; empty items are dropped.
std::vector<std::string> SplitCommaList(const std::string& text);

// DkimResolver read: *use_system true for empty or "system"; else *address (numeric) and
// *port (53 when not given). false for any other text.
bool ParseDkimResolver(const std::string& text, bool* use_system, std::string* address,
                       unsigned* port);

// The line the start-up report and envoyctl status give for the entry's proof: "sender proof:
// authres (mx.example.net)" or "sender proof: none - anyone who can ...".
std::string SenderProofSummary(const SenderProofSettings& settings);

}  // namespace envoy
