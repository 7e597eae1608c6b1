/*
 * Reduces the many socket error numbers to a small fixed set of reason labels and counts each
 * failure in the process-wide registry under its server and reason.
 */
#include "net/ConnectionFailure.h"

#include <cerrno>

#include "net/NetErrors.h"
#include "net/SignInRefusal.h"
#include "platform/Metrics.h"

namespace envoy {

const char* ConnectionFailureReason(int32_t error, bool tls_failed) {
  // Tested before the error number, so a handshake that broke off with ECONNRESET counts as "tls",
  // not "reset".
  if (tls_failed || error == kErrorTlsHandshake) return "tls";
  switch (error) {
    case kErrorAddressNotAvailable:
      return "unresolved";
    case ECONNREFUSED:
      return "refused";
    case kErrorWaitTimeout:
    case ETIMEDOUT:
      return "timeout";
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      return "reset";
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case kErrorNetworkDown:
      return "unreachable";
    default:
      return "other";
  }
}

void CountConnectionFailure(const std::string& host, int port, int32_t error, bool tls_failed) {
  // Without this return a stop would fall through to the default label and count as "other".
  if (error == kErrorStopped) return;
  MetricsRegistry::Global().CountConnectionFailure(host + ":" + std::to_string(port),
                                                   ConnectionFailureReason(error, tls_failed));
}

void CountSignInFailure(const std::string& server) {
  // `server` is used as given, so it must have the form built above (host "mail", port 995:
  // "mail:995") for both kinds of failure to share one server label.
  MetricsRegistry::Global().CountConnectionFailure(server, kSignInFailureReason);
}

}  // namespace envoy
