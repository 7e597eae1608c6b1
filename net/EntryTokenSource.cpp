/*
 * Turns an entry's stored sign-in settings into the token source its connections use. The settings
 * are read first, and the outcome decides the result: null when the entry uses no OAuth, an
 * OAuthTokenSource when it does, and a source that always fails when the read failed. Refresh
 * tokens travel the other way, through a callback that writes them to the store.
 */
#include <memory>
#include <string>

#include "net/OAuthTokenSource.h"
#include "net/ReportText.h"
#include "platform/SettingsStore.h"

namespace envoy {

namespace {

// The source of an entry whose settings could not be read: every request fails so.
class UnavailableTokenSource : public AccessTokenSource {
 public:
  explicit UnavailableTokenSource(std::string why) : why_(std::move(why)) {}
  bool Token(const std::string&, const StopSignal*, std::string*, std::string* err) override {
    *err = why_;
    return false;
  }
  void Rejected(const std::string&) override {}

 private:
  const std::string why_;
};

}  // namespace

std::shared_ptr<AccessTokenSource> MakeEntryTokenSource(const std::string& store_path,
                                                        const std::string& name,
                                                        EntrySignIn* sign_in,
                                                        SettingsStore* open_store) {
  *sign_in = EntrySignIn{};
  std::unique_ptr<SettingsStore> store;
  std::string err;
  // A store the caller has open is used as it is; otherwise one is opened for this read alone. If
  // Open fails, the && skips the read and err keeps Open's reason.
  bool read = open_store != nullptr
                  ? ReadEntrySignIn(*open_store, name, sign_in, &err)
                  : SettingsStore::Open(store_path, &store, &err) == kStoreOk &&
                        ReadEntrySignIn(*store, name, sign_in, &err);
  store.reset();
  if (!read) {
    ReportText(FormatText(kOAuthSettingsUnreadable, name.c_str(), err.c_str()));
    *sign_in = EntrySignIn{};
    // Set although nothing was read, so that the caller does not fall back to a password login.
    sign_in->mailbox = SignInMethod::kOAuth2;
    return std::make_shared<UnavailableTokenSource>(
        "the sign-in settings of the entry cannot be read");
  }
  if (!sign_in->UsesOAuth()) return nullptr;
  OAuthTokenSourceOptions options;
  // Path and name are captured by value because the source keeps this callback after the call has
  // returned; open_store is not captured, so the caller may close it.
  options.store_refresh_token = [store_path, name](const std::string& refresh_token,
                                                   std::string* store_error) {
    return StoreRefreshToken(store_path, name, refresh_token, store_error);
  };
  return std::make_shared<OAuthTokenSource>(name, sign_in->oauth, std::move(options));
}

}  // namespace envoy
