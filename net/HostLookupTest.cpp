/*
 * Checks how mail server fields and service URLs are split, how hosts resolve, and when a
 * waited-for lookup gives up. The tables hand each input to the function under test, and
 * SCOPED_TRACE names the case that failed. The waited lookup runs against a replacement lookup
 * function that is static state of the process, so that test puts getaddrinfo back before it ends.
 * The localhost cases need a machine whose resolver gives that name an IPv4 address.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/HostLookup.h"
#include "net/SoapExchange.h"
#include "net/StopSignal.h"

namespace envoy {
namespace {

TEST(SplitMailServerFieldTest, SchemeSelectsTlsAndIsNotPartOfTheHost) {
  const struct {
    const char* field;
    TlsMode tls;
    const char* host;
  } cases[] = {
      {"mail.example", TlsMode::kPlain, "mail.example"},
      {"pop3s://mail.example", TlsMode::kImplicit, "mail.example"},
      {"POP3S://mail.example", TlsMode::kImplicit, "mail.example"},
      {"pop3+starttls://mail.example", TlsMode::kStartTls, "mail.example"},
      {"pop3s://[::1]", TlsMode::kImplicit, "[::1]"},
      {"pop3s://mail.example/", TlsMode::kImplicit, "mail.example"},
      {"smtps://mail.example", TlsMode::kPlain, "smtps://mail.example"},  // not a POP scheme
      {" pop3s://mail.example", TlsMode::kPlain, " pop3s://mail.example"},
      {"pop3s:/mail.example", TlsMode::kPlain, "pop3s:/mail.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    MailServerField field = SplitMailServerField(c.field, "pop3s", "pop3+starttls");
    EXPECT_EQ(field.tls, c.tls);
    EXPECT_EQ(field.host, c.host);
  }
}

TEST(ServerHostNameTest, ReportsNameTheHostWithoutItsScheme) {
  EXPECT_EQ(ServerHostName("pop3s://mail.example"), "mail.example");
  EXPECT_EQ(ServerHostName("pop3+starttls://[::1]"), "[::1]");
  EXPECT_EQ(ServerHostName("SMTPS://relay.example"), "relay.example");
  EXPECT_EQ(ServerHostName("smtp+starttls://relay.example"), "relay.example");
  EXPECT_EQ(ServerHostName("https://soap.example"), "https://soap.example");
  EXPECT_EQ(ServerHostName("mail.example"), "mail.example");
  // An imap scheme loses more than the others: the port ":993" and the folder "/Requests" go too.
  EXPECT_EQ(ServerHostName("imaps://mail.example:993/Requests"), "mail.example");
}

TEST(ResolveServerTest, Ipv4FirstIpv6LiteralsInBrackets) {
  ServerAddress address;
  ASSERT_TRUE(ResolveServer("127.0.0.1", 110, &address));
  EXPECT_EQ(address.get()->sa_family, AF_INET);
  ASSERT_TRUE(ResolveServer("localhost", 110, &address));
  EXPECT_EQ(address.get()->sa_family, AF_INET);  // a name with IPv4 addresses stays on IPv4
  ASSERT_TRUE(ResolveServer("[::1]", 995, &address));
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.get());
  EXPECT_EQ(v6->sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(v6->sin6_port), 995);
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr));
  // Brackets admit an IPv6 literal only; a name inside them is not looked up instead.
  EXPECT_FALSE(ResolveServer("[localhost]", 995, &address));
  // The top-level name "invalid" is reserved and never registered, so this lookup fails on any
  // normal network.
  EXPECT_FALSE(ResolveServer("no.such.host.invalid", 995, &address));
  EXPECT_EQ(UnbracketedHost("[::1]"), "::1");
  EXPECT_EQ(UnbracketedHost("mail.example"), "mail.example");
}

// A name server that takes 3 s to answer; counts the lookups it was asked for.
std::atomic<int> slow_lookups{0};
int SlowLookup(const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
  // Counted before the sleep, so a lookup shows in the count while its answer is still
  // outstanding. The counter is atomic because lookups run on threads of their own.
  ++slow_lookups;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  return getaddrinfo(host, service, hints, result);
}

// A lookup that waits on a name server ends at the stop or the time limit, whichever comes
// first; literals never wait on one.
TEST(ResolveServerWithinTest, SlowNameServerHoldsNoWaitPastTheStopOrTheLimit) {
  SetNameLookupForTesting(&SlowLookup);
  const struct {
    const char* host;
    int stop_after_ms;  // -1: never raised
    uint32_t timeout_ms;
    LookupOutcome outcome;  // the name server's answer would come after 3 s: found
  } cases[] = {
      {"localhost", 100, 10000, LookupOutcome::kStopped},
      {"localhost", -1, 200, LookupOutcome::kTimedOut},
      {"localhost", 0, 10000, LookupOutcome::kStopped},  // raised before the call
      {"127.0.0.1", 100, 10000, LookupOutcome::kFound},
      {"[::1]", -1, 200, LookupOutcome::kFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    StopSignal stop;
    // Raised on this thread before the lookup starts, so the case does not depend on how the
    // raiser thread is scheduled.
    if (c.stop_after_ms == 0) stop.Raise();
    // The thread uses `stop` and `c` by reference, so it has to be joined before this round of the
    // loop ends.
    std::thread raiser([&] {
      if (c.stop_after_ms <= 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.stop_after_ms));
      stop.Raise();
    });
    const int lookups_before = slow_lookups;
    ServerAddress address;
    EXPECT_EQ(ResolveServerWithin(c.host, 110, &stop, c.timeout_ms, &address), c.outcome);
    raiser.join();
    if (c.outcome == LookupOutcome::kFound) {
      // In this table only literals expect kFound, so an unchanged count shows that they bypassed
      // SlowLookup.
      EXPECT_EQ(slow_lookups, lookups_before) << "a literal needs no name server";
      EXPECT_GT(address.length, 0u);
    }
  }
  // From here on names go to getaddrinfo again, which the two lookups below and any later test
  // rely on.
  SetNameLookupForTesting(nullptr);
  ServerAddress address;
  EXPECT_EQ(ResolveServerWithin("localhost", 110, nullptr, 5000, &address), LookupOutcome::kFound);
  EXPECT_EQ(address.get()->sa_family, AF_INET);
  EXPECT_EQ(ResolveServerWithin("no.such.host.invalid", 110, nullptr, 5000, &address),
            LookupOutcome::kNotFound);
}

// A port of 0 means that the URL names none, also when a colon follows the host with no digits
// after it. A URL without a path gives "/".
TEST(SplitServiceUrlTest, HttpsAndIpv6Literals) {
  const struct {
    const char* url;
    bool tls;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"https://soap.example/services/Quote", true, "soap.example", 0, "/services/Quote"},
      {"https://soap.example:8443", true, "soap.example", 8443, "/"},
      {"http://[::1]:8080/soap", false, "[::1]", 8080, "/soap"},
      {"https://[::1]/soap", true, "[::1]", 0, "/soap"},
      {"https://[::1]:/soap", true, "[::1]", 0, "/soap"},
      {"http://h/p?u=https://x/", false, "h", 0, "/p?u=https://x/"},  // the first scheme counts
      {"https://h/p?u=http://x/", true, "h", 0, "/p?u=http://x/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string host, path;
    int port = -1;
    // Starts as the opposite of the expected value, as `port` starts at -1, so an output that is
    // never written fails the case.
    bool tls = !c.tls;
    ASSERT_TRUE(SplitServiceUrl(c.url, &host, &port, &path, &tls));
    EXPECT_EQ(tls, c.tls);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(path, c.path);
  }
}

}  // namespace
}  // namespace envoy
