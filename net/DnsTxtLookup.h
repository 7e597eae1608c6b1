// DnsTxtLookup: TXT records over DNS, for the DKIM key records, with a deadline, the stop, and
// a cache that keeps each answer for its TTL.
//
// The query is made and the answer taken apart by libresolv (res_nmkquery, ns_initparse and
// ns_parserr, on a private res_state per query, so nothing is shared between threads), and sent
// over UDP on a socket of this class's own, waited on with poll(2) beside the StopSignal: so a
// query has a deadline and a stop ends it at once, which res_nquery's own blocking wait would
// not allow. The server is the one given (DkimResolver: an address and port) or the first
// nameserver of the system's resolver configuration.
//
// Outcomes: kFound (at least one TXT record; each record's strings joined), kNotFound (the name
// does not exist, or holds no TXT record: an answer, so cached for its TTL too), kTemporary (no
// answer by the deadline, SERVFAIL, REFUSED, a truncated or malformed answer). A TTL of 0 is not
// cached; a TTL above a day is kept a day. A temporary failure is held for kTemporaryHold, so
// that the other requests of the run, from a domain whose DNS is down, are put off at once
// instead of each waiting out the deadline; the next poll asks again.
//
// Threads: Lookup may be called from any thread; the cache is guarded by a mutex. The clock is
// injected for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace envoy {

class StopSignal;

class DnsTxtLookup {
 public:
  static constexpr std::chrono::seconds kTemporaryHold{2};

  enum class Result { kFound, kNotFound, kTemporary };
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `server` empty: the system's resolver; else a numeric IPv4 or IPv6 address, with `port`.
  DnsTxtLookup(std::string server, unsigned port, std::chrono::milliseconds deadline,
               Now now = nullptr);

  // Looks `name` up (from the cache while its answer lasts). kFound: *records holds the TXT
  // records. *detail says what failed otherwise.
  Result Lookup(const std::string& name, const StopSignal* stop, std::vector<std::string>* records,
                std::string* detail);

  // How many queries were sent (tests and benchmarks).
  uint64_t queries() const;

 private:
  struct Cached {
    Result result = Result::kNotFound;
    std::vector<std::string> records;
    std::string detail;  // what failed, for kNotFound and kTemporary
    Clock::time_point expires;
  };
  Result Query(const std::string& name, const StopSignal* stop, std::vector<std::string>* records,
               uint32_t* ttl, std::string* detail);

  const std::string server_;
  const unsigned port_;
  const std::chrono::milliseconds deadline_;
  const Now now_;
  mutable std::mutex mutex_;
  std::map<std::string, Cached> cache_;  // guarded by mutex_; lower-case names
  uint64_t queries_ = 0;                 // guarded by mutex_
};

}  // namespace envoy
