/*
 * Asks one DNS server for the TXT records of a name and remembers the outcome while it holds.
 * Lookup tries the cache under the mutex, lets go of it, and hands a miss to Query, which sends
 * one datagram and waits for the matching reply. The ttl Query leaves behind, 0 unless it sets
 * one, tells Lookup whether and how long to keep an answer. The injected clock governs cache
 * expiry alone; the network wait runs on the real steady clock.
 */
#include "net/DnsTxtLookup.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/DescriptorWait.h"
#include "net/StopSignal.h"
#include "platform/AsciiCase.h"

namespace envoy {

namespace {

constexpr uint32_t kLongestTtl = 24 * 60 * 60;

// The descriptor closed when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// The server to ask: the given one, or the first of the system's resolver configuration.
bool ServerAddress(const std::string& server, unsigned port, sockaddr_storage* address,
                   socklen_t* length, std::string* detail) {
  std::memset(address, 0, sizeof *address);
  if (server.empty()) {
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0 || state.nscount == 0) {
      *detail = "no DNS server is configured";
      return false;
    }
    // The configured entry is a whole sockaddr_in with its own port, so `port` plays no part on
    // this path.
    std::memcpy(address, &state.nsaddr_list[0], sizeof state.nsaddr_list[0]);
    *length = sizeof(sockaddr_in);
    res_nclose(&state);
    return true;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
  if (inet_pton(AF_INET, server.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *length = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, server.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *length = sizeof *v6;
    return true;
  }
  *detail = "not an address: " + server;
  return false;
}

}  // namespace

DnsTxtLookup::DnsTxtLookup(std::string server, unsigned port, std::chrono::milliseconds deadline,
                           Now now)
    : server_(std::move(server)),
      port_(port),
      deadline_(deadline),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

uint64_t DnsTxtLookup::queries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

DnsTxtLookup::Result DnsTxtLookup::Lookup(const std::string& name, const StopSignal* stop,
                                          std::vector<std::string>* records,
                                          std::string* detail) {
  // DNS names ignore case, so spellings that differ only in case share one entry; the query
  // carries the name as given.
  const std::string key = AsciiLowered(name);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = cache_.find(key);
    if (found != cache_.end() && found->second.expires > now_()) {
      *records = found->second.records;
      if (found->second.result != Result::kFound) *detail = found->second.detail;
      return found->second.result;
    }
    if (found != cache_.end()) cache_.erase(found);
    // Counted before Query runs, so one that fails before sending counts too. The lock ends with
    // this block, so a slow server does not block other lookups; two threads missing the same name
    // both ask, and the later result overwrites the entry.
    ++queries_;
  }
  uint32_t ttl = 0;
  records->clear();
  const Result result = Query(name, stop, records, &ttl, detail);
  // Read after Query, so a stop raised during the wait is seen. It also yields kTemporary but says
  // nothing about the domain, so it is not held.
  const bool stopped = stop != nullptr && stop->Raised();
  if (result == Result::kTemporary && !stopped) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The hold starts when the query has failed, so a deadline longer than the hold does not use
    // it up.
    cache_[key] = Cached{result, {}, *detail, now_() + kTemporaryHold};
  } else if (result != Result::kTemporary && ttl > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_[key] = Cached{result, *records, *detail,
                         now_() + std::chrono::seconds(ttl > kLongestTtl ? kLongestTtl : ttl)};
  }
  return result;
}

DnsTxtLookup::Result DnsTxtLookup::Query(const std::string& name, const StopSignal* stop,
                                         std::vector<std::string>* records, uint32_t* ttl,
                                         std::string* detail) {
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  unsigned char query[NS_PACKETSZ];
  // res_nmkquery only needs the state for its id and options: no configuration is read.
  state.options = RES_DEFAULT;
  const int query_length =
      res_nmkquery(&state, ns_o_query, name.c_str(), ns_c_in, ns_t_txt, nullptr, 0, nullptr,
                   query, sizeof query);
  // The name itself cannot be encoded, so no server is asked; ttl stays 0 and Lookup does not
  // cache this kNotFound.
  if (query_length <= 0) {
    *detail = "cannot make a DNS query for " + name;
    return Result::kNotFound;
  }
  sockaddr_storage address;
  socklen_t address_length = 0;
  if (!ServerAddress(server_, port_, &address, &address_length, detail)) {
    return Result::kTemporary;
  }
  Descriptor socket_fd;
  socket_fd.fd = socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Connecting a UDP socket sends nothing: it fixes the peer, so the kernel passes on only
  // datagrams from that address and port. The chain stops at the first failing call.
  if (socket_fd.fd < 0 ||
      connect(socket_fd.fd, reinterpret_cast<sockaddr*>(&address), address_length) != 0 ||
      send(socket_fd.fd, query, static_cast<size_t>(query_length), 0) != query_length) {
    *detail = std::string("cannot send the DNS query: ") + std::strerror(errno);
    return Result::kTemporary;
  }
  const uint16_t id = static_cast<uint16_t>(query[0] << 8 | query[1]);
  // One fixed end for the whole loop: datagrams that are passed over do not extend the wait.
  const auto until = Clock::now() + deadline_;
  unsigned char answer[NS_MAXMSG];
  int answer_length = 0;
  while (true) {
    pollfd socket_wait = {socket_fd.fd, POLLIN, 0};
    const WaitResult waited = WaitForDescriptors(&socket_wait, 1, stop, until);
    if (waited == WaitResult::kDeadline) {
      *detail = "no DNS answer for " + name + " in time";
      return Result::kTemporary;
    }
    if (waited == WaitResult::kStopped) {
      *detail = "stopped";
      return Result::kTemporary;
    }
    if (waited != WaitResult::kReady || (socket_wait.revents & POLLIN) == 0) continue;
    answer_length = static_cast<int>(recv(socket_fd.fd, answer, sizeof answer, 0));
    // A DNS header takes 12 octets, so the id below is there to read. A recv error gives -1 and
    // goes back to waiting too.
    if (answer_length < 12) continue;
    if (static_cast<uint16_t>(answer[0] << 8 | answer[1]) != id) continue;  // not ours
    break;
  }
  ns_msg message;
  if (ns_initparse(answer, answer_length, &message) != 0) {
    *detail = "a malformed DNS answer for " + name;
    return Result::kTemporary;
  }
  if (ns_msg_getflag(message, ns_f_tc)) {
    *detail = "a truncated DNS answer for " + name;
    return Result::kTemporary;
  }
  const int rcode = ns_msg_getflag(message, ns_f_rcode);
  if (rcode == ns_r_nxdomain) {
    *detail = "no key record at " + name;
    *ttl = 60;  // a negative answer is kept a minute
    return Result::kNotFound;
  }
  if (rcode != ns_r_noerror) {
    *detail = "the DNS server failed for " + name + " (rcode " + std::to_string(rcode) + ")";
    return Result::kTemporary;
  }
  uint32_t lowest = kLongestTtl;
  for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&message, ns_s_an, i, &rr) != 0) {
      *detail = "a malformed DNS answer for " + name;
      return Result::kTemporary;
    }
    // Other types can stand in the answer, such as a CNAME leading to the TXT record; neither
    // their data nor their TTL counts.
    if (ns_rr_type(rr) != ns_t_txt) continue;
    // A TXT record is a sequence of strings, each a length octet and its octets.
    const unsigned char* data = ns_rr_rdata(rr);
    const size_t size = ns_rr_rdlen(rr);
    std::string text;
    // The octets 2 'a' 'b' 1 'c' (size 5) give "abc": at goes 0, 3, 5. A string said to run past
    // the record ends the loop, keeping the text before it.
    for (size_t at = 0; at < size;) {
      const size_t length = data[at];
      if (at + 1 + length > size) break;
      text.append(reinterpret_cast<const char*>(data + at + 1), length);
      at += 1 + length;
    }
    records->push_back(std::move(text));
    // The records are cached together, so the shortest-lived one decides: TTLs of 300 and 60 give
    // 60, and a single 0 keeps the whole answer out of the cache.
    if (ns_rr_ttl(rr) < lowest) lowest = ns_rr_ttl(rr);
  }
  if (records->empty()) {
    *detail = "no key record at " + name;
    *ttl = 60;
    return Result::kNotFound;
  }
  *ttl = lowest;
  return Result::kFound;
}

}  // namespace envoy
