// ConnectionFailure: counts the failed connections of the network clients for the metrics.
//
// The POP3, IMAP and SMTP clients (LineConversation::Run) and the HTTP client (Request) call
// CountConnectionFailure when a conversation could not be made or broke off, with the socket
// layer's reason; a stop (kErrorStopped) is no failure and is not counted. The mailbox sessions
// call CountSignInFailure when the server refused to sign the mailbox in. The count goes to
// the process's MetricsRegistry as envoy_connection_failures_total{server, reason}.
//
// Threads: any thread; lock-free (MetricsRegistry::CountConnectionFailure).
#pragma once

#include <cstdint>
#include <string>

namespace envoy {

// The reason label of error number `error` (NetErrors.h or an errno value), or "tls" when the
// TLS handshake failed: "unresolved", "refused", "timeout", "tls", "reset", "unreachable" or
// "other".
const char* ConnectionFailureReason(int32_t error, bool tls_failed);

// Counts a failure of the connection to `host` at `port` (server label "host:port").
void CountConnectionFailure(const std::string& host, int port, int32_t error, bool tls_failed);

// Counts a mailbox server at `server` ("host:port") that was reached but refused to sign the
// mailbox in (reason label kSignInFailureReason).
void CountSignInFailure(const std::string& server);

}  // namespace envoy
