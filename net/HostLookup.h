// HostLookup: the port-text rule and the IPv4 name lookup shared by the network clients.
//
// Threads: both functions are thread-safe (getaddrinfo, no static state).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace envoy {

// The decimal number at the start of `text`: leading blanks and one sign are allowed, reading
// stops at the first character that is not a digit; 0 when there are no digits. Values beyond
// the 32-bit range are clamped to it.
int32_t LeadingNumber(const std::string& text);

// The decimal number at the start of `text`: leading blanks and one sign are allowed, reading
// stops at the first character that is not a digit. Returns that number when it is a TCP port
// (1 to 65535), otherwise `default_port`.
int PortFromText(const std::string& text, int default_port);

// Resolves `host` (a name or a dotted IPv4 address) and stores its first IPv4 address, in
// network order, in `*address`. Returns false, leaving `*address` unchanged, when it does not
// resolve.
bool ResolveIpv4(const std::string& host, in_addr* address);

// An IPv4 socket address for `address` and `port` (host order).
sockaddr_in MakeSocketAddress(in_addr address, int port);

}  // namespace envoy
