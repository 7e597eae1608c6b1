// HostLookup: the port-text rule, the scheme of a mail server field and the name lookup shared
// by the network clients.
//
// Name lookup: a name with IPv4 addresses is reached at its first IPv4 address; a name with
// none at its first IPv6 address. An IPv6 literal is written in brackets ("[::1]").
//
// A name that needs a name server can be waited for (ResolveServerWithin): the lookup then runs
// on a thread of its own while the caller waits on it, its stop signal and its time limit, so a
// silent name server holds no session past a stop.
//
// Threads: all functions are thread-safe (getaddrinfo; the only static state is the lookup
// function tests put in place).
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace envoy {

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

// A resolved server: the socket address and its length.
struct ServerAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Resolves `host` for `port` (host order): "[v6 literal]" as that IPv6 address; otherwise the
// first IPv4 address (dotted addresses need no lookup), or, when the name has none, its first
// IPv6 address. False, leaving *address unchanged, when nothing resolves.
bool ResolveServer(const std::string& host, int port, ServerAddress* address);

class StopSignal;

// How a waited-for lookup ended.
enum class LookupOutcome {
  kFound,     // *address holds the server's address
  kNotFound,  // the name does not resolve (or the lookup could not be made)
  kTimedOut,  // no answer within the time limit
  kStopped,   // the stop signal was raised first
};

// ResolveServer for a conversation that must stay stoppable. Literal addresses resolve at
// once; a name is looked up on a thread of its own, and the wait for it ends when the answer
// comes, when `stop` (nullptr: none) is raised, or after `timeout_ms`. A lookup given up on
// goes on to its own end in the background and its answer is dropped. *address is set only
// with kFound.
LookupOutcome ResolveServerWithin(const std::string& host, int port, const StopSignal* stop,
                                  uint32_t timeout_ms, ServerAddress* address);

// The function that looks names up, getaddrinfo's signature. Tests put a slow one in place to
// stand for a name server that does not answer; nullptr restores getaddrinfo.
using NameLookupFunction = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
void SetNameLookupForTesting(NameLookupFunction lookup);

// Sets the port (host order) of a resolved address.
void SetServerPort(ServerAddress* address, int port);

// Whether a resolved address is a loopback address of this machine: 127.0.0.0/8, ::1, or
// 127.0.0.0/8 mapped into IPv6. Credentials may cross a connection to one in the clear.
bool IsLoopbackAddress(const ServerAddress& address);

// `host` without the brackets of an IPv6 literal: the name that TLS sends and verifies.
std::string UnbracketedHost(const std::string& host);

// How a mail server field asks for TLS.
enum class TlsMode {
  kPlain,     // no scheme: the conversation as it always was
  kImplicit,  // pop3s:// or smtps://: TLS from the first byte
  kStartTls,  // pop3+starttls:// or smtp+starttls://: plain greeting, then STLS or STARTTLS
};

// A PopServerHost or SmtpServerHost field split into its scheme and host.
struct MailServerField {
  TlsMode tls = TlsMode::kPlain;
  std::string host;  // what is resolved and named in reports: the field without its scheme
};

// Splits `field`. `implicit_scheme` and `starttls_scheme` are "pop3s" and "pop3+starttls" (or
// "smtps" and "smtp+starttls"), matched ignoring ASCII case and followed by "://". The host is
// the text after "://" up to a '/' if there is one. A field without one of the schemes is the
// host unchanged.
MailServerField SplitMailServerField(const std::string& field, const char* implicit_scheme,
                                     const char* starttls_scheme);

// The server as reports name it: a PopServerHost or SmtpServerHost field without its TLS
// scheme (any of the four, or an imap* scheme, whose port and folder go too); other fields
// unchanged.
std::string ServerHostName(const std::string& field);

}  // namespace envoy
