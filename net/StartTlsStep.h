// SwitchToTls: the step of the mail conversations that turns a plain connection into a TLS one
// after the server's go-ahead to STLS (POP3) or STARTTLS (SMTP).
//
// The go-ahead must be the only text received: anything after it came before TLS and could be
// anyone's, so it is never read as a reply and the conversation fails instead. Otherwise the
// handshake is started on `socket`, verifying the host of the server field `host`.
//
// Runs inside the client's receive handler, with the client's lock held.
#pragma once

#include <string>

#include "net/EventSocket.h"
#include "net/HostLookup.h"
#include "net/LineReader.h"
#include "net/TlsContext.h"

namespace envoy {

// true: the handshake has begun and the reply lines are cleared. false: the conversation must
// fail; *refusal is then the reason to report, or nullptr when the socket has recorded a TLS
// failure of its own.
inline bool SwitchToTls(EventSocket* socket, LineReader* reply_lines, const std::string& host,
                        const char** refusal) {
  *refusal = nullptr;
  if (reply_lines->LineCount() != 1 || !reply_lines->Pending().empty()) {
    *refusal = kTlsDataAfterReply;
    return false;
  }
  reply_lines->ClearLines();
  if (!socket->StartTls(UnbracketedHost(host))) {
    if (!socket->TlsFailed()) *refusal = kTlsDataAfterReply;
    return false;
  }
  return true;
}

}  // namespace envoy
