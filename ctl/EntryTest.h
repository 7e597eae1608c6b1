// EntryTest: envoyctl test ENTRY. Reaches the entry's mail server (POP3 or IMAP), SMTP server
// and SOAP service and signs in to each as envoyd would, with the entry's record and sign-in
// settings from the store, and reports each step on one line; nothing is fetched, deleted or
// sent:
// - the mail server: the conversation up to the sign-in and the listing, every message kept
//   (no RETR, no DELE, no FETCH of a body, no expunge), then QUIT or LOGOUT;
// - the SMTP server: greeting, EHLO or HELO, STARTTLS, AUTH when the entry signs in, then QUIT
//   (SmtpClient::SignInOnly): no MAIL FROM;
// - the SOAP service: a HEAD of the service URL with the entry's credentials (Basic, a bearer
//   token from its token endpoint, its client certificate): no SOAP request. A 401 or 403 is a
//   refused sign-in; any other answer shows the service reached.
// The clients' own reports (a refused password, a sign-in) appear on standard output as they
// happen, as in any program that is not the service.
//
// Threads: the caller's, blocking for each conversation (at most the clients' time-outs).
#pragma once

#include <ostream>
#include <string>

#include "service/ControlProtocol.h"

namespace envoy {

// The exit status: kControlOk every step worked, kControlNotFound no such entry, kControlFailed
// a step failed (or the settings cannot be read).
ControlStatus RunEntryTest(const std::string& entry_name, std::ostream& out, std::ostream& err);

}  // namespace envoy
