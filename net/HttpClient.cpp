#include "net/HttpClient.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "net/HostLookup.h"
#include "net/NetErrors.h"

namespace envoy {
namespace {

bool Resolve(const std::string& host, HttpClient::HostRecord* record) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  record->official_name = result->ai_canonname != nullptr ? result->ai_canonname : host;
  record->address_type = AF_INET;
  record->address_length = 4;
  for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
    if (it->ai_family != AF_INET || it->ai_addrlen < sizeof(sockaddr_in)) continue;
    std::array<uint8_t, 4> octets;
    memcpy(octets.data(), &reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr, 4);
    bool seen = false;
    for (const auto& known : record->addresses) seen = seen || known == octets;
    if (!seen) record->addresses.push_back(octets);
  }
  freeaddrinfo(result);
  return !record->addresses.empty();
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
                         const std::string& header_text, const std::string& body) {
  if (!IsReady()) return false;
  DiscardPendingOutput();
  response_.Reset();
  request_sent_ = false;

  if (port <= 0) port = default_port_;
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
  in_addr address;
  memcpy(&address, cached->second.addresses.front().data(), 4);

  target_ = UrlEncode(path);
  if (!query.empty()) target_ += "?" + UrlEncode(query);
  method_ = method;
  header_text_ = header_text;
  body_ = body;
  bool result = ConnectAndRun(MakeSocketAddress(address, port));
  std::string().swap(body_);
  return result;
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
  response_.Append(read_buffer_, static_cast<size_t>(count));
  return true;
}

}  // namespace envoy
