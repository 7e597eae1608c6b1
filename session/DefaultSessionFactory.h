// DefaultSessionFactory: the SessionFactory envoyd runs with.
//
// It makes a MailboxSession for each enabled entry, on the system's clock, its own SMTP
// client, the settings store at SettingsStore::DefaultPath() for filter registrations and the
// spool directory DefaultSpoolDirectory(entry name). The request size limit and how the sessions
// retry replies come from the gateway's settings (MaxRequestSize; PollingInterval,
// ReplyGiveUpSeconds, ReplyMaxBackoffSeconds). The entry's sign-in settings (EntrySignIn) come
// from the same store; an entry that uses OAuth gets one token source (MakeEntryTokenSource),
// shared by its connections, and its mailbox logs in with it when MailboxSignIn is oauth2. The function returns a new factory
// each call; the factory itself may be called only on the run thread (like the sessions it
// makes).
#pragma once

#include "session/PolledSession.h"

namespace envoy {

SessionFactory DefaultSessionFactory();

}  // namespace envoy
