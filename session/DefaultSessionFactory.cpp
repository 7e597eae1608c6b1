#include "session/DefaultSessionFactory.h"

#include <cctype>
#include <unordered_set>
#include <vector>

#include "config/EntrySenderProof.h"
#include "config/GatewayConfig.h"
#include "config/ServiceMapEntry.h"
#include "net/OAuthTokenSource.h"
#include "net/ReportText.h"
#include "net/ServerShare.h"
#include "platform/LogEvent.h"
#include "platform/Metrics.h"
#include "platform/SettingsStore.h"
#include "session/MailboxSession.h"
#include "session/SpoolAtStart.h"

namespace envoy {

namespace {

std::string AsciiLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The session of an entry whose sender settings cannot be used: it never logs in, so its
// requests wait in the mailbox until the settings are mended and envoyd starts again.
class UnservedSession : public PolledSession {
 public:
  bool IsBusy() const override { return false; }
  SessionWait RunTask(SessionHost*) override { return SessionWait::Nothing(); }
};

// The entry's sender settings, read through `store` (nullptr: opened here). false, reported,
// when they cannot be read or used.
bool ReadSenderProof(const std::string& name, SettingsStore* store,
                     SenderProofSettings* settings) {
  std::unique_ptr<SettingsStore> own;
  std::string err;
  bool read = false;
  if (store == nullptr &&
      SettingsStore::Open(SettingsStore::DefaultPath(), &own, &err) == kStoreOk) {
    store = own.get();
  }
  if (store != nullptr) {
    read = ReadEntrySenderProof(*store, name, settings, &err) && UsableSenderProof(*settings, &err);
  }
  if (!read) LogEvent(kSenderSettingsUnusable, name.c_str(), err.c_str());
  return read;
}

}  // namespace

SessionFactory DefaultSessionFactory() {
  // Which entries have sign-in settings (a subkey of Mappings), read at the first session: the
  // others sign in as always and cost no read of the store each.
  struct SignInKeys {
    bool listed = false;
    std::unique_ptr<SettingsStore> store;
    std::unordered_set<std::string> names;  // lower case: key names match ignoring case
  };
  auto keys = std::make_shared<SignInKeys>();
  // One share of the SMTP and HTTP servers for all the factory's sessions, made at the first
  // session with the gateway's MaxConnectionsPerServer; it lives as long as the factory.
  auto shares = std::make_shared<std::unique_ptr<ServerShare>>();
  return [keys, shares](const std::string& name, const ServiceMapEntry& entry,
                                const GatewayConfig& config) -> std::unique_ptr<PolledSession> {
    if (!*shares) *shares = std::make_unique<ServerShare>(config.MaxConnectionsPerServer);
    if (!keys->listed) {
      keys->listed = true;
      StoreKey mappings;
      std::vector<std::string> names;
      if (SettingsStore::Open(SettingsStore::DefaultPath(), &keys->store, nullptr) != kStoreOk ||
          keys->store->OpenKey(Hive::LocalMachine,
                               std::string(kProductKeyPath) + "\\" + kMappingsKeyName,
                               &mappings) != kStoreOk ||
          keys->store->ListSubkeys(mappings, &names) != kStoreOk) {
        keys->store.reset();  // each entry then reads its own settings, and reports what fails
      }
      for (std::string& key : names) keys->names.insert(AsciiLower(std::move(key)));
    }
    PipelineServices services;
    services.shares = shares->get();
    services.soap_timeout_seconds = config.SoapTimeoutSeconds;
    services.smtp_replies_per_conversation = config.SmtpRepliesPerConversation;
    services.soap_keep_alive = config.SoapKeepAlive;
    services.metrics = MetricsRegistry::Global().AddMailbox(name);
    // Once the session is made (its queue publishes itself empty until its first run), the
    // gauges are set from the spool, before the service reports itself running; a spool that
    // cannot be read is the session's to report at that first run.
    MailboxMetrics* metrics = services.metrics;
    auto read_spool = [&name, metrics] {
      SpoolAtStart at_start;
      std::string spool_err;
      ReadSpoolAtStart(DefaultSpoolDirectory(name), MetricsNow(), PosixFileSystem(), metrics,
                       &at_start, &spool_err);
      return at_start;
    };
    SessionOptions options;
    options.retry =
        ReplyRetry{config.PollingInterval, config.ReplyMaxBackoffSeconds, config.ReplyGiveUpSeconds};
    // Who may call the entry's service.
    SenderProofSettings sender_proof;
    if (keys->store == nullptr || keys->names.count(AsciiLower(name)) != 0) {
      if (!ReadSenderProof(name, keys->store.get(), &sender_proof)) {
        return std::make_unique<UnservedSession>();
      }
    }
    services.sender_proof = &sender_proof;
    // The entry's sign-in, with one token source for all its connections.
    EntrySignIn sign_in;
    std::shared_ptr<AccessTokenSource> tokens;
    if (keys->store == nullptr || keys->names.count(AsciiLower(name)) != 0) {
      tokens = MakeEntryTokenSource(SettingsStore::DefaultPath(), name, &sign_in,
                                    keys->store.get());
    }
    if (sign_in.mailbox == SignInMethod::kOAuth2) options.mailbox_sign_in = {tokens, ""};
    // SMTP AUTH and the SOAP service's credentials: the pipeline's clients (read at once; the
    // pipeline keeps the token source).
    services.sign_in = &sign_in;
    services.tokens = tokens.get();
    services.tokens_kept = tokens;
    auto session = std::make_unique<MailboxSession>(entry, DefaultSpoolDirectory(name),
                                                    services, options);
    session->SetMaxRequestSize(config.MaxRequestSize);
    // An IMAP session is run at once anyway (SelfScheduled); a POP3 one, when the spool holds
    // work, without waiting for the first tick.
    const bool work_waiting = read_spool().WorkWaiting();
    if (!session->SelfScheduled()) session->SetWorkWaitingAtStart(work_waiting);
    return session;
  };
}

}  // namespace envoy
