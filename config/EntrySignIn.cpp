/*
 * Keeps the sign-in settings of an entry as named values in its own subkey of the settings store,
 * and turns them back into an EntrySignIn. Reading, writing and the test for defaults all walk
 * kValueFields, so a setting added to the table takes part in each of them. Defaults are
 * represented by absence: StoredText gives an empty text for them, and the writer then deletes the
 * value. Changes made through EditEntrySubkey run inside one transaction, its own or the caller's,
 * while StoreRefreshToken opens the store itself and replaces a single value.
 */
#include "config/EntrySignIn.h"

#include <memory>
#include <vector>

#include "config/GatewayConfig.h"
#include "platform/AsciiCase.h"
#include "platform/DataProtection.h"
#include "platform/SettingsStore.h"

namespace envoy {

namespace {

// Every value of the subkey, with where it lives in EntrySignIn. The table is the one place
// that knows the value names, their order and which ones are secrets.
enum class Kind { kText, kSecret, kSignIn, kSoapAuth };

// Which accessor is set depends on kind: text for kText and kSecret, method for kSignIn. A
// kSoapAuth row has neither, because the code goes straight to soap_auth, so kind must be checked
// before either is used.
struct ValueField {
  const char* name;
  Kind kind;
  std::string* (*text)(EntrySignIn&) = nullptr;  // kText and kSecret
  SignInMethod EntrySignIn::*method = nullptr;   // kSignIn
};

// The member is a template argument, so each instantiation is an ordinary function whose address
// fits the text slot of the table.
template <std::string EntrySignIn::*member>
std::string* Top(EntrySignIn& s) {
  return &(s.*member);
}
// Same signature as Top, but reaches one level deeper; a single pointer to member of EntrySignIn
// cannot name a string inside oauth.
template <std::string OAuthClientSettings::*member>
std::string* OAuth(EntrySignIn& s) {
  return &(s.oauth.*member);
}

// clang-format off
const ValueField kValueFields[] = {
  {kMailboxSignInValue,      Kind::kSignIn,   nullptr, &EntrySignIn::mailbox},
  {kSmtpUserValue,           Kind::kText,     Top<&EntrySignIn::smtp_user>},
  {kSmtpPasswordValue,       Kind::kSecret,   Top<&EntrySignIn::smtp_password>},
  {kSmtpSignInValue,         Kind::kSignIn,   nullptr, &EntrySignIn::smtp},
  {kOAuthTokenUrlValue,      Kind::kText,     OAuth<&OAuthClientSettings::token_url>},
  {kOAuthClientIdValue,      Kind::kText,     OAuth<&OAuthClientSettings::client_id>},
  {kOAuthClientSecretValue,  Kind::kSecret,   OAuth<&OAuthClientSettings::client_secret>},
  {kOAuthScopeValue,         Kind::kText,     OAuth<&OAuthClientSettings::scope>},
  {kOAuthRefreshTokenValue,  Kind::kSecret,   OAuth<&OAuthClientSettings::refresh_token>},
  {kOAuthDeviceUrlValue,     Kind::kText,     OAuth<&OAuthClientSettings::device_url>},
  {kSoapAuthValue,           Kind::kSoapAuth, nullptr},
  {kSoapUserValue,           Kind::kText,     Top<&EntrySignIn::soap_user>},
  {kSoapPasswordValue,       Kind::kSecret,   Top<&EntrySignIn::soap_password>},
  {kSoapScopeValue,          Kind::kText,     Top<&EntrySignIn::soap_scope>},
  {kTlsClientCertFileValue,  Kind::kText,     Top<&EntrySignIn::tls_client_cert_file>},
  {kTlsClientKeyFileValue,   Kind::kText,     Top<&EntrySignIn::tls_client_key_file>},
};
// clang-format on

const char* SignInText(SignInMethod method) {
  // The password method is the default, so it yields an empty text and is never written as
  // "password".
  return method == SignInMethod::kOAuth2 ? kSignInOAuth2 : "";
}

const char* SoapAuthText(SoapAuthMethod method) {
  switch (method) {
    case SoapAuthMethod::kBasic:
      return kSoapAuthBasic;
    case SoapAuthMethod::kBearer:
      return kSoapAuthBearer;
    case SoapAuthMethod::kNone:
      break;
  }
  return "";
}

// What is stored for `field`; empty for the default (which is then not stored at all).
std::string StoredText(const ValueField& field, const EntrySignIn& sign_in) {
  switch (field.kind) {
    case Kind::kText:
    case Kind::kSecret:
      // The accessors take a non-const reference because the reader assigns through them; here the
      // string is only copied, so the cast changes nothing.
      return *field.text(const_cast<EntrySignIn&>(sign_in));
    case Kind::kSignIn:
      return SignInText(sign_in.*field.method);
    case Kind::kSoapAuth:
      return SoapAuthText(sign_in.soap_auth);
  }
  return "";
}

// Cuts the data at its first NUL: "relay" followed by its terminator gives "relay". Data stored
// without a terminator is taken whole.
std::string TextOf(const StoreValue& value) {
  size_t nul = value.data.find('\0');
  return nul == std::string::npos ? value.data : value.data.substr(0, nul);
}

// The secret a stored text stands for: its unprotected form, or the text itself.
std::string SecretOf(const std::string& stored) {
  std::string secret;
  // A failure to unprotect is not an error here: it is how a secret entered in the clear is
  // recognised.
  if (!UnprotectSecret(stored, &secret)) secret = stored;
  return secret;
}

// Only text is folded, so choice must itself be lower case, as the constants in the header are.
bool IsChoice(const std::string& text, const char* choice) { return AsciiLowered(text) == choice; }

// Handles the two choice kinds; any kind other than kSignIn is treated as the SOAP choice, so
// callers must not pass text or secret fields. On failure the message quotes the text, which is
// acceptable because a choice is not a secret.
bool ReadChoice(const ValueField& field, const std::string& text, EntrySignIn* sign_in,
                std::string* err) {
  if (field.kind == Kind::kSignIn) {
    SignInMethod* method = &(sign_in->*field.method);
    // An empty text and the word "password" mean the same, so a value left empty by hand still
    // reads as the default.
    if (text.empty() || IsChoice(text, kSignInPassword)) {
      *method = SignInMethod::kPassword;
    } else if (IsChoice(text, kSignInOAuth2)) {
      *method = SignInMethod::kOAuth2;
    } else {
      *err = std::string(field.name) + " is '" + text + "'; it must be " + kSignInPassword +
             " or " + kSignInOAuth2;
      return false;
    }
    return true;
  }
  if (text.empty()) {
    sign_in->soap_auth = SoapAuthMethod::kNone;
  } else if (IsChoice(text, kSoapAuthBasic)) {
    sign_in->soap_auth = SoapAuthMethod::kBasic;
  } else if (IsChoice(text, kSoapAuthBearer)) {
    sign_in->soap_auth = SoapAuthMethod::kBearer;
  } else {
    *err = std::string(field.name) + " is '" + text + "'; it must be empty, " + kSoapAuthBasic +
           " or " + kSoapAuthBearer;
    return false;
  }
  return true;
}

// The first match wins. The result points into values, so it is valid only while that vector is
// left unchanged.
const StoreNamedValue* FindValue(const std::vector<StoreNamedValue>& values, const char* name) {
  const std::string folded = AsciiLowered(name);
  for (const StoreNamedValue& value : values) {
    if (AsciiLowered(value.name) == folded) return &value;
  }
  return nullptr;
}

}  // namespace

bool CanHaveSignInKey(const std::string& name) {
  // The backslash separates key path levels: an entry named "a\b" would end up as subkey b below
  // a, not as a subkey of its own.
  return !name.empty() && name.find('\\') == std::string::npos;
}

std::string EntrySignInKeyPath(const std::string& name) {
  return std::string(kProductKeyPath) + "\\" + kMappingsKeyName + "\\" + name;
}

// Asks the same question as the writer, whether anything would be stored, so the two cannot
// disagree about what a default is.
bool IsDefaultSignIn(const EntrySignIn& sign_in) {
  for (const ValueField& field : kValueFields) {
    if (!StoredText(field, sign_in).empty()) return false;
  }
  return true;
}

bool EntrySignInFromValues(const std::vector<StoreNamedValue>& values, EntrySignIn* sign_in,
                           std::string* err) {
  // Values are gathered in a local that starts with the defaults and is moved out only at the end,
  // so a bad choice halfway leaves the caller's settings untouched.
  EntrySignIn read;
  for (const ValueField& field : kValueFields) {
    const StoreNamedValue* value = FindValue(values, field.name);
    // An absent value keeps the default already in read.
    if (value == nullptr) continue;
    std::string text = TextOf(value->value);
    switch (field.kind) {
      case Kind::kText:
        *field.text(read) = std::move(text);
        break;
      case Kind::kSecret:
        *field.text(read) = SecretOf(text);
        break;
      case Kind::kSignIn:
      case Kind::kSoapAuth:
        if (!ReadChoice(field, text, &read, err)) return false;
        break;
    }
  }
  *sign_in = std::move(read);
  return true;
}

bool ReadEntrySignIn(SettingsStore& store, const std::string& name, EntrySignIn* sign_in,
                     std::string* err) {
  // Such a name can have no settings stored, so reading gives the defaults instead of an error;
  // only writing something non-default is refused.
  if (!CanHaveSignInKey(name)) {
    *sign_in = EntrySignIn();
    return true;
  }
  StoreKey key;
  std::string why;
  int opened = store.OpenKey(Hive::LocalMachine, EntrySignInKeyPath(name), &key, &why);
  // No subkey is the normal state of an entry without extra settings and is kept apart from a real
  // store failure, which must not pass as defaults.
  if (opened == kStoreNotFound) {
    *sign_in = EntrySignIn();
    return true;
  }
  std::vector<StoreNamedValue> values;
  // The values are listed only if the key opened; why then holds the message of whichever call
  // failed.
  if (opened != kStoreOk || store.ListValues(key, &values, &why) != kStoreOk) {
    *err = "cannot read the sign-in settings of '" + name + "': " + why;
    return false;
  }
  // The parser does not know the entry, so its message is collected here and prefixed with the
  // entry's name.
  std::string bad;
  if (!EntrySignInFromValues(values, sign_in, &bad)) {
    *err = "the sign-in settings of '" + name + "': " + bad;
    return false;
  }
  return true;
}

bool EditEntrySubkey(
    SettingsStore& store, const std::string& name, bool is_default, const char* what,
    const std::function<bool(StoreKey& key, const std::vector<StoreNamedValue>& stored,
                             std::string* err)>& edit,
    std::string* err) {
  if (!CanHaveSignInKey(name)) {
    // Resetting an entry that can have no subkey is already done; this lets callers save plain
    // entries under any name.
    if (is_default) return true;
    *err = "the entry '" + name + "' cannot have " + what + ": " +
           (name.empty() ? "its name is empty" : "its name holds a backslash");
    return false;
  }
  // A caller's open transaction is joined, so several edits can succeed or fail together. In that
  // case this function neither commits nor rolls back; that stays with the caller.
  const bool own_transaction = !store.InTransaction();
  if (own_transaction && store.BeginTransaction(err) != kStoreOk) return false;
  // The work sits in a lambda so that each early return passes through the one rollback below.
  auto write = [&]() -> bool {
    StoreKey key;
    const std::string path = EntrySignInKeyPath(name);
    // For defaults the key is only opened, since creating it just to delete values would leave an
    // empty subkey behind.
    int opened = is_default ? store.OpenKey(Hive::LocalMachine, path, &key, err)
                            : store.CreateKey(Hive::LocalMachine, path, &key, nullptr, err);
    if (opened == kStoreNotFound) {
      // The failed open may have left a message, and the caller should not see one next to
      // success.
      if (err != nullptr) err->clear();
      return true;  // nothing stored, nothing to store
    }
    if (opened != kStoreOk) return false;
    std::vector<StoreNamedValue> stored;
    // stored is a snapshot taken before edit runs, so edit can change the key while it still looks
    // things up in the list.
    return store.ListValues(key, &stored, err) == kStoreOk && edit(key, stored, err);
  };
  if (!write()) {
    if (own_transaction) store.RollbackTransaction();
    return false;
  }
  if (own_transaction && store.CommitTransaction(err) != kStoreOk) {
    store.RollbackTransaction();
    return false;
  }
  return true;
}

bool WriteEntrySignIn(SettingsStore& store, const std::string& name, const EntrySignIn& sign_in,
                      std::string* err) {
  const bool is_default = IsDefaultSignIn(sign_in);
  const std::string path = EntrySignInKeyPath(name);
  // Brings the stored values into line with the table, one field at a time. Values with names
  // outside the table are not touched, which lets other settings share the subkey.
  auto edit = [&](StoreKey& key, const std::vector<StoreNamedValue>& stored,
                  std::string* err) -> bool {
    for (const ValueField& field : kValueFields) {
      const StoreNamedValue* old = FindValue(stored, field.name);
      std::string text = StoredText(field, sign_in);
      if (text.empty()) {
        // Deletes under the name as stored, which may differ in letter case from the table's. A
        // stored "password" for MailboxSignIn also ends here, since it only spells out the
        // default.
        if (old != nullptr && store.DeleteValue(key, old->name, err) != kStoreOk) return false;
        continue;
      }
      if (field.kind == Kind::kSecret) {
        // A secret that is unchanged keeps its stored bytes (protected or not), as the record's
        // password does; a new one is stored only protected.
        if (old != nullptr && SecretOf(TextOf(old->value)) == text) continue;
        std::string protected_text;
        std::string why;
        // Without protection the write is refused and the edit rolled back or failed to the
        // caller; the clear secret is never used as a fallback.
        if (!ProtectSecret(text, &protected_text, &why)) {
          *err = std::string("the ") + field.name +
                 " cannot be protected, so it is not stored: " + why;
          return false;
        }
        text = std::move(protected_text);
      } else if (old != nullptr &&
                 (field.kind == Kind::kText ? TextOf(old->value) == text
                                            : AsciiLowered(TextOf(old->value)) == text)) {
        continue;  // stored so already (a choice in any letter case): its bytes stay
      }
      // TextOf stops at the first NUL, so "ab", a NUL and "cd" would be read back as "ab". For a
      // secret this looks at the protected text.
      if (text.find('\0') != std::string::npos) {
        *err = std::string("the value ") + field.name + " must not contain a NUL byte";
        return false;
      }
      StoreValue value{kRegSz, text + '\0'};
      if (store.SetValue(key, field.name, value, err) != kStoreOk) return false;
    }
    // With at least one non-default setting the subkey cannot be empty, so the check for removal
    // is needed only after a reset.
    if (!is_default) return true;
    // The subkey is removed once it holds nothing, not while it holds something else.
    uint32_t count = 0;
    std::vector<std::string> subkeys;
    if (store.CountValues(key, &count, err) != kStoreOk ||
        store.ListSubkeys(key, &subkeys, err) != kStoreOk) {
      return false;
    }
    // If SmtpUser was just deleted but a SenderProof value remains, count is 1 and the key stays.
    // Subkeys count too, because DeleteKeyTree would take them along.
    if (count == 0 && subkeys.empty() &&
        store.DeleteKeyTree(Hive::LocalMachine, path, err) != kStoreOk) {
      return false;
    }
    return true;
  };
  return EditEntrySubkey(store, name, is_default, "sign-in settings", edit, err);
}

// Replaces one value without reading the entry's other settings, so it cannot overwrite them with
// older copies held in memory.
bool StoreRefreshToken(const std::string& store_path, const std::string& name,
                       const std::string& refresh_token, std::string* err) {
  if (!CanHaveSignInKey(name)) {
    *err = "the entry '" + name + "' cannot have sign-in settings: " +
           (name.empty() ? "its name is empty" : "its name holds a backslash");
    return false;
  }
  std::unique_ptr<SettingsStore> store;
  if (SettingsStore::Open(store_path, &store, err) != kStoreOk) return false;
  std::string protected_text;
  std::string why;
  // Protection comes before the transaction, so a failure here has nothing to roll back and the
  // token stored earlier stays in place.
  if (!ProtectSecret(refresh_token, &protected_text, &why)) {
    *err = std::string("the ") + kOAuthRefreshTokenValue +
           " cannot be protected, so it is not stored: " + why;
    return false;
  }
  // The key and the value in one transaction: the token is there whole or not at all.
  if (store->BeginTransaction(err) != kStoreOk) return false;
  StoreKey key;
  // The chain stops at the first failure, and each one, a failed commit included, leads to the
  // same rollback.
  if (store->CreateKey(Hive::LocalMachine, EntrySignInKeyPath(name), &key, nullptr, err) !=
          kStoreOk ||
      store->SetValue(key, kOAuthRefreshTokenValue, StoreValue{kRegSz, protected_text + '\0'},
                      err) != kStoreOk ||
      store->CommitTransaction(err) != kStoreOk) {
    store->RollbackTransaction();
    return false;
  }
  return true;
}

}  // namespace envoy
