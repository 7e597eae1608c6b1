// DefaultSessionFactory: the SessionFactory envoyd runs with.
//
// It makes a MailboxSession for each enabled entry, on the system's clock, its own SMTP
// client, the settings store at SettingsStore::DefaultPath() for filter registrations and the
// spool directory DefaultSpoolDirectory(entry name). The sessions' SMTP and HTTP connections
// share one ServerShare of the factory (MaxConnectionsPerServer at once to one server). The
// request size limit and how the sessions retry replies come from the gateway's settings
// (MaxRequestSize; PollingInterval, ReplyGiveUpSeconds, ReplyMaxBackoffSeconds). The entry's
// sign-in settings (EntrySignIn) come from the same store; an entry that uses OAuth gets one
// token source (MakeEntryTokenSource), shared by its connections, and its mailbox logs in with
// it when MailboxSignIn is oauth2. The function returns a new factory each call; the factory
// itself may be called only on the run thread (like the sessions it makes).
//
// The entry's sender settings (EntrySenderProof.h) come from the same store too. Settings that
// cannot be read or used are reported (kSenderSettingsUnusable), and the entry gets a session
// that never logs in: its requests wait on the server until they are mended, and the other
// entries run.
//
// The sessions are tasks (PolledSession.h): they start when their host first runs them.
#pragma once

#include "session/PolledSession.h"

namespace envoy {

inline constexpr char kSenderSettingsUnusable[] =
    "Error: the sender settings of entry <%s> cannot be used (%s); none of its requests are "
    "served until they are mended.";

SessionFactory DefaultSessionFactory();

}  // namespace envoy
