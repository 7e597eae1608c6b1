#include "net/HttpClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "net/HostLookup.h"
#include "net/NetErrors.h"

namespace envoy {
namespace {

// Looks `host` up in one address family; false when it has no address there.
bool ResolveFamily(const std::string& host, int family, HttpClient::HostRecord* record) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  record->official_name = result->ai_canonname != nullptr ? result->ai_canonname : host;
  record->address_type = family;
  record->address_length = family == AF_INET ? 4 : 16;
  for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
    std::array<uint8_t, 16> octets{};
    if (family == AF_INET && it->ai_family == AF_INET && it->ai_addrlen >= sizeof(sockaddr_in)) {
      memcpy(octets.data(), &reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr, 4);
    } else if (family == AF_INET6 && it->ai_family == AF_INET6 &&
               it->ai_addrlen >= sizeof(sockaddr_in6)) {
      memcpy(octets.data(), &reinterpret_cast<const sockaddr_in6*>(it->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    bool seen = false;
    for (const auto& known : record->addresses) seen = seen || known == octets;
    if (!seen) record->addresses.push_back(octets);
  }
  freeaddrinfo(result);
  return !record->addresses.empty();
}

// The first IPv4 addresses of a name, or its IPv6 addresses when it has none; a bracketed
// IPv6 literal as itself.
bool Resolve(const std::string& host, HttpClient::HostRecord* record) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::array<uint8_t, 16> octets{};
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), octets.data()) != 1) {
      return false;
    }
    record->official_name = host;
    record->address_type = AF_INET6;
    record->address_length = 16;
    record->addresses.push_back(octets);
    return true;
  }
  if (ResolveFamily(host, AF_INET, record)) return true;
  *record = HttpClient::HostRecord();
  return ResolveFamily(host, AF_INET6, record);
}

}  // namespace

HttpClient::HttpClient(int default_port, uint32_t timeout_ms)
    : EventSocket(timeout_ms), default_port_(default_port) {}

HttpClient::~HttpClient() = default;

std::string HttpClient::UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  static const char kKept[] = "/&=-_.!~*'()";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == ' ') {
      out.push_back('+');
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               (u != 0 && strchr(kKept, c) != nullptr)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

bool HttpClient::Request(int port, const std::string& method, const std::string& host,
                         const std::string& path, const std::string& query,
                         const std::string& header_text, const std::string& body, bool tls) {
  if (!IsReady()) return false;
  DiscardPendingOutput();
  response_.Reset();
  response_bytes_ = 0;
  response_too_large_ = false;
  request_sent_ = false;

  if (port <= 0) port = tls ? kHttpsDefaultPort : default_port_;
  if (port > 65535) {
    SetLastError(kErrorAddressNotAvailable);
    return false;
  }
  auto cached = host_cache_.find(host);
  if (cached == host_cache_.end()) {
    HostRecord record;
    if (!Resolve(host, &record)) {
      SetLastError(kErrorAddressNotAvailable);
      return false;
    }
    ++resolutions_;
    cached = host_cache_.emplace(host, std::move(record)).first;
  }
  ServerAddress address;
  const HostRecord& found = cached->second;
  if (found.address_type == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    memcpy(&v6->sin6_addr, found.addresses.front().data(), 16);
    address.length = sizeof(sockaddr_in6);
  } else {
    in_addr v4;
    memcpy(&v4, found.addresses.front().data(), 4);
    sockaddr_in socket_address = MakeSocketAddress(v4, port);
    memcpy(&address.storage, &socket_address, sizeof socket_address);
    address.length = sizeof socket_address;
  }

  target_ = UrlEncode(path);
  if (!query.empty()) target_ += "?" + UrlEncode(query);
  method_ = method;
  header_text_ = header_text;
  body_ = body;
  SetImplicitTls(tls, UnbracketedHost(host));
  bool result = ConnectAndRun(address.get(), address.length);
  std::string().swap(body_);
  // OnReceive ends the exchange when the response outgrows the limit; that is a failure.
  return result && !response_too_large_;
}

bool HttpClient::OnSend() {
  if (request_sent_) return true;
  std::string request;
  request.reserve(method_.size() + target_.size() + header_text_.size() + body_.size() + 32);
  request += method_;
  request += ' ';
  request += target_;
  request += " HTTP/1.0\r\n";
  request += header_text_;
  request += "\r\n";
  request += body_;
  Send(request);
  request_sent_ = true;
  return true;
}

bool HttpClient::OnReceive() {
  ptrdiff_t count = 0;
  if (!Receive(read_buffer_, sizeof read_buffer_, &count)) return false;
  if (count <= 0) return true;
  response_bytes_ += static_cast<size_t>(count);
  if (response_bytes_ > max_response_bytes_) {
    response_too_large_ = true;
    return false;
  }
  response_.Append(read_buffer_, static_cast<size_t>(count));
  return true;
}

}  // namespace envoy
