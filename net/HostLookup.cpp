/*
 * Turns host names, address literals and mail server fields into socket addresses, with an
 * optional limit on how long the caller waits. The blocking resolver tries a bracketed IPv6
 * literal, then IPv4, then IPv6. The bounded variant runs that resolver on a detached thread and
 * waits on an eventfd, so that a stop signal or a deadline can end the wait although getaddrinfo
 * itself cannot be interrupted. Name queries go through one replaceable function pointer, which is
 * process-wide state. The remaining helpers work on addresses or text alone and query no name
 * server.
 */
#include "net/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "net/DescriptorWait.h"
#include "net/ImapText.h"
#include "net/StopSignal.h"
#include "platform/AsciiCase.h"
#include "platform/AsciiText.h"

namespace envoy {
namespace {

// Null means getaddrinfo. A replacement must return a list that freeaddrinfo can release, because
// the callers free both kinds the same way.
std::atomic<NameLookupFunction> name_lookup{nullptr};

int LookUp(const char* host, const addrinfo* hints, addrinfo** result) {
  NameLookupFunction lookup = name_lookup.load(std::memory_order_acquire);
  return lookup != nullptr ? lookup(host, nullptr, hints, result)
                           : getaddrinfo(host, nullptr, hints, result);
}

// What a background lookup hands back. Shared by the waiting caller and the lookup's thread:
// whichever lets go last frees it, so a caller that has given up leaves nothing behind.
struct PendingLookup {
  explicit PendingLookup(int done_fd) : done_fd(done_fd) {}
  ~PendingLookup() { close(done_fd); }
  const int done_fd;  // eventfd, readable once the lookup has ended
  // Guards done, found and address, which the lookup's thread writes and the waiting caller reads.
  std::mutex lock;
  bool done = false;
  bool found = false;
  ServerAddress address;
};

// A host that ResolveServer answers without a name server: an address literal.
bool IsAddressLiteral(const std::string& host) {
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return true;
  // Only the brackets are checked. Malformed text between them still counts as a literal, since
  // ResolveServer rejects it without asking a name server.
  return host.size() >= 2 && host.front() == '[' && host.back() == ']';
}

}  // namespace

void SetNameLookupForTesting(NameLookupFunction lookup) {
  name_lookup.store(lookup, std::memory_order_release);
}

// Zero, negative values and values above 65535 all yield default_port, so a parsed 70000 is
// replaced rather than truncated to 16 bits.
int PortFromText(const std::string& text, int default_port) {
  int32_t value = LeadingNumber(text);
  return value > 0 && value <= 65535 ? static_cast<int>(value) : default_port;
}

// Takes the first IPv4 entry of the answer and ignores the rest. The address is copied out before
// the list is freed.
bool ResolveIpv4(const std::string& host, in_addr* address) {
  // A dotted address needs no lookup.
  if (inet_pton(AF_INET, host.c_str(), address) == 1) return true;
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (LookUp(host.c_str(), &hints, &result) != 0 || result == nullptr) {
    return false;
  }
  bool found = false;
  for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
    if (it->ai_family == AF_INET && it->ai_addrlen >= sizeof(sockaddr_in)) {
      *address = reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr;
      found = true;
      break;
    }
  }
  freeaddrinfo(result);
  return found;
}

sockaddr_in MakeSocketAddress(in_addr address, int port) {
  sockaddr_in result;
  memset(&result, 0, sizeof result);
  result.sin_family = AF_INET;
  result.sin_port = htons(static_cast<uint16_t>(port));
  result.sin_addr = address;
  return result;
}

// Blocks for as long as the name lookup takes. The result is built in a local, so *address stays
// untouched on failure.
bool ResolveServer(const std::string& host, int port, ServerAddress* address) {
  ServerAddress result;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1) {
      return false;
    }
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    result.length = sizeof(sockaddr_in6);
    *address = result;
    return true;
  }
  // IPv4 wins for a host that has both families; the IPv6 query runs only after this one found
  // nothing, so one call can cost two lookups.
  in_addr v4;
  if (ResolveIpv4(host, &v4)) {
    sockaddr_in socket_address = MakeSocketAddress(v4, port);
    memcpy(&result.storage, &socket_address, sizeof socket_address);
    result.length = sizeof socket_address;
    *address = result;
    return true;
  }
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (LookUp(host.c_str(), &hints, &found) != 0 || found == nullptr) return false;
  bool ok = false;
  for (addrinfo* it = found; it != nullptr; it = it->ai_next) {
    if (it->ai_family == AF_INET6 && it->ai_addrlen >= sizeof(sockaddr_in6)) {
      memcpy(&result.storage, it->ai_addr, sizeof(sockaddr_in6));
      // The query names no service, so the returned entry carries no port and it has to be filled
      // in here.
      reinterpret_cast<sockaddr_in6*>(&result.storage)->sin6_port =
          htons(static_cast<uint16_t>(port));
      result.length = sizeof(sockaddr_in6);
      ok = true;
      break;
    }
  }
  freeaddrinfo(found);
  if (ok) *address = result;
  return ok;
}

// Answers literals directly and hands real names to a thread. After a time-out or a stop that
// thread may still be running, but it touches only the shared PendingLookup, never *address.
LookupOutcome ResolveServerWithin(const std::string& host, int port, const StopSignal* stop,
                                  uint32_t timeout_ms, ServerAddress* address) {
  if (stop != nullptr && stop->Raised()) return LookupOutcome::kStopped;
  // The fallback runs on the calling thread, where neither the timeout nor the stop signal can cut
  // it short.
  auto inline_lookup = [&] {
    return ResolveServer(host, port, address) ? LookupOutcome::kFound : LookupOutcome::kNotFound;
  };
  if (IsAddressLiteral(host)) return inline_lookup();
  const int done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (done_fd < 0) return inline_lookup();
  auto pending = std::make_shared<PendingLookup>(done_fd);
  try {
    // Everything is captured by value because the thread can outlive this call and its arguments.
    // Its copy of pending also keeps the eventfd open until the write below.
    std::thread([pending, host, port] {
      ServerAddress found;
      const bool ok = ResolveServer(host, port, &found);
      std::lock_guard<std::mutex> guard(pending->lock);
      pending->done = true;
      pending->found = ok;
      pending->address = found;
      // Written after done is set, so a caller woken by the descriptor finds the result once it
      // gets the lock.
      const uint64_t one = 1;
      (void)!write(pending->done_fd, &one, sizeof one);
    }).detach();
  } catch (const std::system_error&) {
    return inline_lookup();  // no thread to be had: look it up here, as without a stop
  }
  // One absolute deadline covers all passes of the loop, so an early wake-up does not extend the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A lookup that finishes as the deadline passes still counts: the result is looked at once
  // more before the time-out is reported.
  for (bool due = false;;) {
    {
      std::lock_guard<std::mutex> guard(pending->lock);
      if (pending->done) {
        if (!pending->found) return LookupOutcome::kNotFound;
        *address = pending->address;
        return LookupOutcome::kFound;
      }
    }
    if (due) return LookupOutcome::kTimedOut;
    pollfd done_wait = {done_fd, POLLIN, 0};
    const WaitResult waited = WaitForDescriptors(&done_wait, 1, stop, deadline);
    // A failed wait is reported like a name that does not resolve.
    if (waited == WaitResult::kFailed) return LookupOutcome::kNotFound;
    if (waited == WaitResult::kStopped) return LookupOutcome::kStopped;
    due = waited == WaitResult::kDeadline;
  }
}

bool IsLoopbackAddress(const ServerAddress& address) {
  if (address.storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.storage.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

// Any family other than AF_INET6 is written as IPv4, so the address must be filled in beforehand.
void SetServerPort(ServerAddress* address, int port) {
  const uint16_t network_port = htons(static_cast<uint16_t>(port));
  if (address->storage.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address->storage)->sin6_port = network_port;
  } else {
    reinterpret_cast<sockaddr_in*>(&address->storage)->sin_port = network_port;
  }
}

std::string UnbracketedHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

MailServerField SplitMailServerField(const std::string& field, const char* implicit_scheme,
                                     const char* starttls_scheme) {
  MailServerField result;
  result.host = field;
  for (auto [scheme, mode] : {std::pair{implicit_scheme, TlsMode::kImplicit},
                              std::pair{starttls_scheme, TlsMode::kStartTls}}) {
    std::string prefix = std::string(scheme) + "://";
    if (StartsWithIgnoringAsciiCase(field, prefix)) {
      std::string rest = field.substr(prefix.size());
      result.host = rest.substr(0, rest.find('/'));
      result.tls = mode;
      break;
    }
  }
  return result;
}

// The order matters: the SMTP split comes last because it returns the field unchanged when no
// scheme matches, which makes it the fallback for plain host names.
std::string ServerHostName(const std::string& field) {
  ImapServerField imap;
  if (ParseImapServerField(field, &imap)) return imap.host;
  MailServerField pop = SplitMailServerField(field, "pop3s", "pop3+starttls");
  if (pop.tls != TlsMode::kPlain) return pop.host;
  return SplitMailServerField(field, "smtps", "smtp+starttls").host;
}

}  // namespace envoy
