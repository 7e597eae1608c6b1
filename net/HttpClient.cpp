#include "net/HttpClient.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "net/ConnectionFailure.h"
#include "net/HostLookup.h"
#include "net/NetErrors.h"

namespace envoy {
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
    ServerAddress resolved;
    if (!ResolveServerFor(host, port, &resolved)) {
      CountConnectionFailure(host, port, LastError(), false);
      return false;
    }
    ++resolutions_;
    cached = host_cache_.emplace(host, resolved).first;
  }
  ServerAddress address = cached->second;
  SetServerPort(&address, port);

  target_ = UrlEncode(path);
  if (!query.empty()) target_ += "?" + UrlEncode(query);
  method_ = method;
  header_text_ = header_text;
  body_ = body;
  SetImplicitTls(tls, UnbracketedHost(host));
  ServerShareSlot slot;
  if (!slot.Acquire(share_, ServerShareKey(host, static_cast<uint16_t>(port)), StopSignalInUse(),
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout()))) {
    SetLastError(StopSignalInUse() && StopSignalInUse()->Raised() ? kErrorStopped : kErrorWaitTimeout);
    return false;
  }
  bool result = ConnectAndRun(address.get(), address.length);
  std::string().swap(body_);
  if (!result) CountConnectionFailure(host, port, LastError(), TlsFailed());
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
  if (!response_.HeadComplete() && response_bytes_ > kHttpMaxHeadBytes) {
    response_too_large_ = true;  // an endless status or header line
    return false;
  }
  return true;
}

}  // namespace envoy
