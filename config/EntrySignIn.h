// EntrySignIn: how one entry signs in to its servers, beyond the mailbox password of its record.
//
// The settings of entry X are named REG_SZ values of the subkey X of the Mappings key; the
// Mappings key keeps X's record as its value X, so a reader that enumerates only the values of
// Mappings sees nothing new, and the 16-field record is unchanged. A missing value is the
// default, and an entry without the subkey signs in exactly as before: USER/PASS or LOGIN with
// the record's password, HELO and no AUTH for SMTP, no credentials for the SOAP service. An
// entry whose name holds a backslash cannot have a subkey, so it cannot have these settings.
//
// Secrets (SmtpPassword, OAuthClientSecret, OAuthRefreshToken, SoapPassword) are stored in the
// protected form of the password field (DataProtection.h) and read by its rule: a text that
// does not unprotect is the secret itself. The clear secrets live only in memory; they appear in
// no log, report, command line, environment or transaction record.
//
// Plain values; no threads or shared state.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace envoy {

class SettingsStore;
class StoreKey;
struct StoreNamedValue;

// The value names below Mappings\<entry>.
inline constexpr const char* kMailboxSignInValue = "MailboxSignIn";
inline constexpr const char* kSmtpUserValue = "SmtpUser";
inline constexpr const char* kSmtpPasswordValue = "SmtpPassword";
inline constexpr const char* kSmtpSignInValue = "SmtpSignIn";
inline constexpr const char* kOAuthTokenUrlValue = "OAuthTokenUrl";
inline constexpr const char* kOAuthClientIdValue = "OAuthClientId";
inline constexpr const char* kOAuthClientSecretValue = "OAuthClientSecret";
inline constexpr const char* kOAuthScopeValue = "OAuthScope";
inline constexpr const char* kOAuthRefreshTokenValue = "OAuthRefreshToken";
inline constexpr const char* kOAuthDeviceUrlValue = "OAuthDeviceUrl";
inline constexpr const char* kSoapAuthValue = "SoapAuth";
inline constexpr const char* kSoapUserValue = "SoapUser";
inline constexpr const char* kSoapPasswordValue = "SoapPassword";
inline constexpr const char* kSoapScopeValue = "SoapScope";
inline constexpr const char* kTlsClientCertFileValue = "TlsClientCertFile";
inline constexpr const char* kTlsClientKeyFileValue = "TlsClientKeyFile";

// The choices, as stored; they are read ignoring ASCII case, and an empty text is the default.
inline constexpr const char* kSignInPassword = "password";
inline constexpr const char* kSignInOAuth2 = "oauth2";
inline constexpr const char* kSoapAuthBasic = "basic";
inline constexpr const char* kSoapAuthBearer = "bearer";

enum class SignInMethod { kPassword, kOAuth2 };  // "password" (default), "oauth2"
enum class SoapAuthMethod { kNone, kBasic, kBearer };  // "" (default), "basic", "bearer"

// The OAuth 2.0 client of an entry (its token endpoint and credentials).
struct OAuthClientSettings {
  std::string token_url;      // OAuthTokenUrl
  std::string client_id;      // OAuthClientId
  std::string client_secret;  // OAuthClientSecret, in the clear (memory only)
  std::string scope;          // OAuthScope
  std::string refresh_token;  // OAuthRefreshToken, in the clear; set: refresh-token grant,
                              // else client-credentials grant
  std::string device_url;     // OAuthDeviceUrl (envoyreg authorize)
};

struct EntrySignIn {
  SignInMethod mailbox = SignInMethod::kPassword;

  std::string smtp_user;      // empty: no SMTP AUTH, HELO as before
  std::string smtp_password;  // in the clear (memory only)
  SignInMethod smtp = SignInMethod::kPassword;

  OAuthClientSettings oauth;

  SoapAuthMethod soap_auth = SoapAuthMethod::kNone;
  std::string soap_user;
  std::string soap_password;  // in the clear (memory only)
  std::string soap_scope;     // as stored; SoapBearerScope() gives the one to use

  std::string tls_client_cert_file;  // PEM; for https:// SOAP endpoints
  std::string tls_client_key_file;   // PEM

  // SoapScope, or OAuthScope when it is empty.
  const std::string& SoapBearerScope() const {
    return soap_scope.empty() ? oauth.scope : soap_scope;
  }
  // Whether any connection of the entry needs an access token.
  bool UsesOAuth() const {
    return mailbox == SignInMethod::kOAuth2 ||
           (!smtp_user.empty() && smtp == SignInMethod::kOAuth2) ||
           soap_auth == SoapAuthMethod::kBearer;
  }
};

// Reads the sign-in settings of entry `name` from `store` (Mappings\<name>); a missing subkey
// or value gives the defaults. false, with *err, when a value holds text that is not one of its
// choices ("MailboxSignIn is 'kerberos'; it must be password or oauth2") or the store fails.
// *err never holds a secret.
bool ReadEntrySignIn(SettingsStore& store, const std::string& name, EntrySignIn* sign_in,
                     std::string* err);

// Writes `sign_in` as the values of Mappings\<name>, secrets protected; a default value is
// deleted rather than written, and a subkey left empty is removed. A secret whose stored text
// already stands for it (protected or not) keeps its stored bytes; so does any other value that
// is already stored as it would be written. Values of the subkey that are not sign-in settings
// are left alone. Runs in the caller's
// transaction when one is open. false, with *err, for a name with a backslash (when any value
// is not the default) or a store failure.
bool WriteEntrySignIn(SettingsStore& store, const std::string& name, const EntrySignIn& sign_in,
                      std::string* err);

// Whether an entry called `name` can have the subkey: not when the name is empty or holds a
// backslash.
bool CanHaveSignInKey(const std::string& name);

// The path of the subkey below HKEY_LOCAL_MACHINE: <product key>\Mappings\<name>.
std::string EntrySignInKeyPath(const std::string& name);

// Edits the subkey of entry `name` in one transaction (the caller's, when one is open): opens
// it (and makes it, unless `is_default`), lists its values and hands both to `edit`, which
// changes them. A missing subkey when `is_default` is nothing to do. A name that cannot have
// the subkey is fine when `is_default`, else an error that names `what` ("sign-in settings").
// false, with *err, when `edit` or the store fails; everything is rolled back then.
bool EditEntrySubkey(
    SettingsStore& store, const std::string& name, bool is_default, const char* what,
    const std::function<bool(StoreKey& key, const std::vector<StoreNamedValue>& stored,
                             std::string* err)>& edit,
    std::string* err);

// Whether every setting is its default (nothing would be stored).
bool IsDefaultSignIn(const EntrySignIn& sign_in);

// ReadEntrySignIn over values already read (the subkey's values, matched ignoring ASCII case;
// others are ignored). *sign_in is unchanged on failure.
bool EntrySignInFromValues(const std::vector<StoreNamedValue>& values, EntrySignIn* sign_in,
                           std::string* err);

// Stores a rotated refresh token of entry `name`, protected, at once (its own transaction).
bool StoreRefreshToken(const std::string& store_path, const std::string& name,
                       const std::string& refresh_token, std::string* err);

}  // namespace envoy
