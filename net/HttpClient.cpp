#include "net/HttpClient.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "net/HostLookup.h"
#include "net/NetErrors.h"

namespace envoy {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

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
  std::string().swap(received_);
  head_scanned_ = 0;
  header_lines_.clear();
  status_code_text_.clear();
  head_complete_ = false;
  status_line_parsed_ = false;
  request_sent_ = false;
  major_ = 1;
  minor_ = 0;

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
  request += " HTTP/" + std::to_string(major_) + "." + std::to_string(minor_) + "\r\n";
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
  received_.append(read_buffer_, static_cast<size_t>(count));
  if (!head_complete_) ReadHead();
  return true;
}

void HttpClient::TakeEverythingAsBody() {
  major_ = 0;
  minor_ = 9;
  status_code_text_.clear();
  header_lines_.clear();
  head_complete_ = true;
}

bool HttpClient::ParseStatusLine(const std::string& line) {
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t blank; (blank = line.find(' ', start)) != std::string::npos; start = blank + 1) {
    words.push_back(line.substr(start, blank - start));
  }
  words.push_back(line.substr(start));
  size_t marker = words[0].find("HTTP/");
  if (marker == std::string::npos) return false;
  std::string version = words[0].substr(marker + 5);
  size_t dot = version.find('.');
  if (dot == std::string::npos || words.size() < 2) return false;
  major_ = LeadingNumber(version.substr(0, dot));
  minor_ = LeadingNumber(version.substr(dot + 1));
  status_code_text_ = words[1];
  return true;
}

void HttpClient::ReadHead() {
  size_t taken = 0;  // octets of received_ already split into lines
  if (!status_line_parsed_) {
    const char* lf = static_cast<const char*>(memchr(received_.data() + head_scanned_, '\n',
                                                     received_.size() - head_scanned_));
    if (lf == nullptr) {
      head_scanned_ = received_.size();
      return;
    }
    size_t end = static_cast<size_t>(lf - received_.data());
    size_t line_end = end > 0 && received_[end - 1] == '\r' ? end - 1 : end;
    status_line_parsed_ = true;
    if (!ParseStatusLine(received_.substr(0, line_end)) || major_ == 0) {
      // No readable status line: the whole response is the body.
      TakeEverythingAsBody();
      return;
    }
    taken = end + 1;
    head_scanned_ = taken;
  }
  // Header lines, each taken only once its CR LF has arrived.
  for (;;) {
    const char* lf = static_cast<const char*>(memchr(received_.data() + head_scanned_, '\n',
                                                     received_.size() - head_scanned_));
    if (lf == nullptr) {
      head_scanned_ = received_.size();
      break;
    }
    size_t end = static_cast<size_t>(lf - received_.data());
    head_scanned_ = end + 1;
    if (end == taken || received_[end - 1] != '\r') continue;  // a bare LF stays in the line
    std::string line = received_.substr(taken, end - 1 - taken);
    taken = end + 1;
    if (line.empty()) {
      head_complete_ = true;
      break;
    }
    header_lines_.push_back(std::move(line));
  }
  received_.erase(0, taken);
  head_scanned_ -= taken;
  if (head_complete_) CompleteHead();
}

void HttpClient::CompleteHead() {
  std::vector<std::string> unfolded;
  for (std::string& line : header_lines_) {
    if (!unfolded.empty() && (line[0] == ' ' || line[0] == '\t')) {
      unfolded.back() += line;
    } else {
      unfolded.push_back(std::move(line));
    }
  }
  header_lines_ = std::move(unfolded);
}

int HttpClient::StatusCode() const {
  int code = 0;
  for (char c : status_code_text_) {
    if (c < '0' || c > '9' || code > 100000000) break;
    code = code * 10 + (c - '0');
  }
  return code;
}

std::string HttpClient::ResponseHeader(const std::string& name) const {
  for (const std::string& line : header_lines_) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (EqualsIgnoringAsciiCase(line.substr(0, colon), name)) return line.substr(colon + 1);
  }
  return std::string();
}

}  // namespace envoy
