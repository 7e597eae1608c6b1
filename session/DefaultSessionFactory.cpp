#include "session/DefaultSessionFactory.h"

#include "config/GatewayConfig.h"
#include "config/ServiceMapEntry.h"
#include "net/ImapText.h"
#include "net/OAuthTokenSource.h"
#include "platform/Metrics.h"
#include "platform/SettingsStore.h"
#include "session/ImapMailboxSession.h"
#include "session/MailboxSession.h"

namespace envoy {

SessionFactory DefaultSessionFactory(bool hosted) {
  // The store the entries' sign-in settings are read from, opened at the first session and
  // kept: one open for every entry, not one each.
  auto store = std::make_shared<std::unique_ptr<SettingsStore>>();
  return [hosted, store](const std::string& name, const ServiceMapEntry& entry,
                         const GatewayConfig& config) -> std::unique_ptr<PolledSession> {
    if (*store == nullptr) SettingsStore::Open(SettingsStore::DefaultPath(), store.get(), nullptr);
    PipelineServices services;
    services.metrics = MetricsRegistry::Global().AddMailbox(name);
    SessionOptions options;
    options.retry =
        ReplyRetry{config.PollingInterval, config.ReplyMaxBackoffSeconds, config.ReplyGiveUpSeconds};
    // The entry's sign-in, with one token source for all its connections.
    EntrySignIn sign_in;
    std::shared_ptr<AccessTokenSource> tokens =
        MakeEntryTokenSource(SettingsStore::DefaultPath(), name, &sign_in, store->get());
    if (sign_in.mailbox == SignInMethod::kOAuth2) options.mailbox_sign_in = {tokens, ""};
    // SMTP AUTH and the SOAP service's credentials: the pipeline's clients (read at once; the
    // pipeline keeps the token source).
    services.sign_in = &sign_in;
    services.tokens = tokens.get();
    services.tokens_kept = tokens;
    if (ParseImapServerField(entry.PopServerHost, nullptr)) {
      // Started once it is set up: at once on its own thread, or at its host's first run
      // (SetHost).
      ImapSessionOptions imap;
      imap.start_at_once = false;
      auto session = std::make_unique<ImapMailboxSession>(entry, DefaultSpoolDirectory(name),
                                                          services, options, imap);
      session->SetMaxRequestSize(config.MaxRequestSize);
      if (!hosted) session->Poll();
      return session;
    }
    auto session = std::make_unique<MailboxSession>(entry, DefaultSpoolDirectory(name),
                                                    services, options);
    session->SetMaxRequestSize(config.MaxRequestSize);
    return session;
  };
}

}  // namespace envoy
