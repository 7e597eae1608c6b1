/*
 * Runs a table of error numbers, with and without the TLS flag, through ConnectionFailureReason
 * and compares the label texts.
 */
#include "net/ConnectionFailure.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "net/NetErrors.h"

namespace envoy {
namespace {

TEST(ConnectionFailureTest, ConnectionFailureReasons) {
  struct Case {
    int32_t error;
    bool tls;
    const char* want;
  };
  const Case cases[] = {
      {.error = kErrorAddressNotAvailable, .tls = false, .want = "unresolved"},
      {.error = ECONNREFUSED, .tls = false, .want = "refused"},
      {.error = kErrorWaitTimeout, .tls = false, .want = "timeout"},
      {.error = ECONNRESET, .tls = false, .want = "reset"},
      {.error = EHOSTUNREACH, .tls = false, .want = "unreachable"},
      {.error = kErrorWaitTimeout, .tls = true, .want = "tls"},
      {.error = kErrorTlsHandshake, .tls = false, .want = "tls"},
      {.error = EMFILE, .tls = false, .want = "other"},
  };
  // kErrorWaitTimeout stands in the table twice: it gives "timeout" alone and "tls" with the flag
  // set, which pins the order of the checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_STREQ(ConnectionFailureReason(c.error, c.tls), c.want);
  }
}

}  // namespace
}  // namespace envoy
