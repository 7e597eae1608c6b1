/*
 * Runs HTTP requests over an event-driven socket. Request resolves the host, prepares the sign-in
 * and takes a server slot; Exchange then sends on the kept connection or a new one, while
 * OnReceive feeds the response reader until the response ends. A parked connection is shared with
 * the idle closer's thread: Unwatch has to come before any use or close of it, and Watch hands it
 * over again. Failures are told through LastError, sign_in_failure_ or the response flags. Strings
 * that held credentials or request data are swapped with empty ones, which gives up their buffers.
 */
#include "net/HttpClient.h"

#include <errno.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "net/ConnectionFailure.h"
#include "mime/Base64Codec.h"
#include "net/AccessTokenSource.h"
#include "net/HostLookup.h"
#include "net/IdleConnectionCloser.h"
#include "net/NetErrors.h"
#include "net/StopSignal.h"
#include "net/TlsContext.h"
#include "platform/AsciiText.h"

namespace envoy {
HttpClient::HttpClient(int default_port, uint32_t timeout_ms)
    : EventSocket(timeout_ms), default_port_(default_port) {}

// The idle closer may still hold a pointer to this client, so it has to let go before the members
// are destroyed.
HttpClient::~HttpClient() { CloseKeptConnection(); }

void HttpClient::SetKeepAlive(bool on) {
  if (!on) CloseKeptConnection();
  keep_alive_ = on;
}

void HttpClient::CloseKeptConnection() {
  IdleConnectionCloser::Get().Unwatch(this);
  ClosePark(/*clean=*/true);  // a close_notify keeps the TLS session for the next connection
  kept_key_.clear();
}

// A share whose cap is 0 counts like no share, and the default of kHttpMostKeptPerServer applies.
size_t HttpClient::MostKept() const {
  return share_ != nullptr && share_->cap() > 0 ? share_->cap() : kHttpMostKeptPerServer;
}

// Takes the connection off the watch to look at it, because the closer's thread could be closing
// it at that moment.
bool HttpClient::ConnectionKept() {
  IdleConnectionCloser& closer = IdleConnectionCloser::Get();
  closer.Unwatch(this);
  const bool kept = Parked();
  if (kept) {
    // The deadline still counts from kept_since_, so asking does not lengthen the idle time: kept
    // at 0 ms with a limit of 2000 ms and asked at 1500 ms, it is still due at 2000 ms.
    closer.Watch(this, kept_since_ + std::chrono::milliseconds(kept_idle_limit_ms_),
                 kept_share_key_, MostKept());
  }
  return kept;
}

namespace {

bool HoldsControl(const std::string& text) {
  for (char c : text) {
    // Without the cast, octets from 0x80 up would be negative where char is signed and would count
    // as control characters. A CR or LF let through would end the header line early.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

// File names are compared, not contents: the same two names keep the loaded certificate and the
// kept connection.
void HttpClient::SetSignIn(HttpSignIn sign_in) {
  if (sign_in.client_certificate_file != sign_in_.client_certificate_file ||
      sign_in.client_key_file != sign_in_.client_key_file) {
    client_certificate_.reset();
    CloseKeptConnection();  // it presented the old certificate
  }
  sign_in_ = std::move(sign_in);
}

// Both files must be named, else no certificate is presented. The null setting also takes back one
// that an earlier HTTPS request set. After a failed load the pointer stays null, so the next HTTPS
// request tries again.
bool HttpClient::UseClientCertificate(bool tls) {
  if (!tls || sign_in_.client_certificate_file.empty() || sign_in_.client_key_file.empty()) {
    SetTlsClientCertificate(nullptr);
    return true;
  }
  if (client_certificate_ == nullptr) {
    std::string reason;
    client_certificate_ = TlsClientCertificate::Load(sign_in_.client_certificate_file,
                                                     sign_in_.client_key_file, &reason);
    if (client_certificate_ == nullptr) {
      sign_in_failure_ = kHttpSignInCertificatePrefix + reason + ".";
      return false;
    }
  }
  SetTlsClientCertificate(client_certificate_);
  return true;
}

bool HttpClient::AuthorizationLine(bool tls, const ServerAddress& address, std::string* line) {
  line->clear();
  if (sign_in_.method == HttpSignIn::Method::kNone) return true;
  // Basic credentials are as good as clear text, and a bearer token is the credential itself.
  if (!tls && !IsLoopbackAddress(address)) {
    // The resolved address decides, not the name: "localhost" passes only because it resolved to a
    // loopback address.
    sign_in_failure_ = kHttpSignInInClear;
    return false;
  }
  if (sign_in_.method == HttpSignIn::Method::kBasic) {
    // The server splits the pair at its first colon, so user "a:b" with password "c" would be read
    // as user "a" with password "b:c". A colon in the password does no harm.
    if (HoldsControl(sign_in_.user) || sign_in_.user.find(':') != std::string::npos) {
      sign_in_failure_ = kHttpSignInBadUser;
      return false;
    }
    if (HoldsControl(sign_in_.password)) {
      sign_in_failure_ = kHttpSignInBadPassword;
      return false;
    }
    std::string encoded;
    Base64Codec::Encode(sign_in_.user + ":" + sign_in_.password, &encoded);
    *line = "Authorization: Basic " + encoded + "\r\n";
    return true;
  }
  // Stands as the reason when the sign-in names no token source, since Token is then not called.
  std::string err = "no token source";
  const StopSignal* stop = StopSignalInUse();
  std::string().swap(token_);
  bool got =
      sign_in_.tokens != nullptr && sign_in_.tokens->Token(sign_in_.scope, stop, &token_, &err);
  if (got && (token_.empty() || HoldsControl(token_))) {
    got = false;
    err = "the token endpoint gave a token that cannot be sent";
  }
  if (!got) {
    std::string().swap(token_);
    // A stop during the token fetch is reported as kErrorStopped and leaves sign_in_failure_
    // empty, so callers can tell it from a refused sign-in.
    if (stop != nullptr && stop->Raised()) {
      SetLastError(kErrorStopped);
    } else {
      sign_in_failure_ = kHttpSignInNoTokenPrefix + err;
    }
    return false;
  }
  *line = "Authorization: Bearer " + token_ + "\r\n";
  return true;
}

void HttpClient::BeginExchange(const std::string& authorization) {
  DiscardPendingOutput();
  response_.Reset();
  // The answer to HEAD may announce a body length although no body follows, so the reader has to
  // know the method.
  response_.SetHeadRequest(method_ == "HEAD");
  response_bytes_ = 0;
  response_too_large_ = false;
  response_broken_ = false;
  request_sent_ = false;
  header_text_ = caller_headers_ + authorization;
  ++exchanges_;
}

// After false no connection is left parked: there was none, or it has been closed here. The idle
// time must be below the limit, so at exactly 2000 ms of 2000 the connection is not used.
bool HttpClient::TakeKept() {
  IdleConnectionCloser::Get().Unwatch(this);
  if (!Parked()) return false;
  bool usable = keep_alive_ && kept_key_ == connection_key_ &&
                std::chrono::steady_clock::now() - kept_since_ <
                    std::chrono::milliseconds(kept_idle_limit_ms_);
  if (usable) {
    // Anything the server sent meanwhile (its close, most often) ends the kept connection.
    pollfd descriptor{ParkedFd(), POLLIN, 0};
    // With a zero time-out, poll gives 0 only when there is no data, hang-up or error; its own
    // failure (-1) also rules the connection out.
    usable = poll(&descriptor, 1, 0) == 0;
  }
  if (!usable) CloseKeptConnection();
  return usable;
}

bool HttpClient::ExchangeOnKept() {
  ++exchanges_reused_;
  // Parking has to be earned again by this response: OnReceive allows it once the response is
  // whole and reusable.
  SetParkable(false);
  StartExchange();
  // Set before the write so that OnSend does not send the request a second time while Resume runs.
  request_sent_ = true;
  if (!Send(RequestText())) {
    ClosePark();
    return false;
  }
  return Resume();
}

void HttpClient::KeepIfParked() {
  if (!Parked()) {
    kept_key_.clear();
    return;
  }
  kept_key_ = connection_key_;
  kept_share_key_ = share_key_;
  kept_since_ = std::chrono::steady_clock::now();
  // Comes last, because from here the closer's thread may close the connection; the key and time
  // of the kept connection are already stored.
  IdleConnectionCloser::Get().Watch(this, kept_since_ + std::chrono::milliseconds(kept_idle_limit_ms_),
                                    kept_share_key_, MostKept());
}

bool HttpClient::Exchange(const ServerAddress& address, const std::string& authorization) {
  BeginExchange(authorization);
  bool result = false;
  bool done = false;
  if (TakeKept()) {
    result = ExchangeOnKept();
    // The server may have closed the idle connection as the request crossed it: when not an
    // octet of an answer came, it never took the request, and it goes once more on a new
    // connection. Not after a wait that ran out (the service may be working on it) or a stop.
    const bool unanswered = response_bytes_ == 0 && (!result || !response_.HeadComplete()) &&
                            LastError() != kErrorWaitTimeout && LastError() != kErrorStopped;
    // Asks the signal itself as well, since a stop may have been raised without showing in
    // LastError.
    if (unanswered && !(StopSignalInUse() && StopSignalInUse()->Raised())) {
      ClosePark();
      ++requests_sent_again_;
      BeginExchange(authorization);
      // BeginExchange has counted twice by now: from 0 to 1, then 2, and back to 1 here.
      --exchanges_;  // the same exchange, sent again
    } else {
      done = true;
    }
  }
  if (!done) {
    ++connections_made_;
    result = ConnectAndRun(address.get(), address.length);
  }
  if (keep_alive_) KeepIfParked();
  std::string().swap(header_text_);
  // OnReceive ends the exchange when the response outgrows the limit or its chunks cannot be
  // read; that is a failure.
  if (response_broken_) SetLastError(EPROTO);
  return result && !response_too_large_ && !response_broken_;
}

// A '+' in the text becomes "%2B" and so stays distinct from a space. A '%' becomes "%25", so text
// that is already escaped gets escaped twice. The test for zero is needed because strchr also
// finds the terminating NUL of kKept.
std::string HttpClient::UrlEncode(const std::string& text) {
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
      // The high half comes first: octet 0xC3 gives 12 and 3, so "%C3".
      out.push_back(kUpperHexDigits[u >> 4]);
      out.push_back(kUpperHexDigits[u & 15]);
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
  response_broken_ = false;
  request_sent_ = false;
  sign_in_failure_.clear();
  exchanges_ = 0;

  if (port <= 0) port = tls ? kHttpsDefaultPort : default_port_;
  if (port > 65535) {
    SetLastError(kErrorAddressNotAvailable);
    return false;
  }
  // The cache is keyed by host alone, and the port is set on a copy afterwards, so ports 443 and
  // 8443 of one host share an entry. A failed lookup is not stored, and the next request tries
  // again.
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

  // A '?' in the path is escaped to "%3F", so only the one added below starts the query.
  target_ = UrlEncode(path);
  if (!query.empty()) target_ += "?" + UrlEncode(query);
  method_ = method;
  std::string authorization;
  // Runs before a slot is taken, so waiting for this first token keeps no other client from the
  // server.
  if (!UseClientCertificate(tls) || !AuthorizationLine(tls, address, &authorization)) {
    std::string().swap(token_);
    return false;
  }
  caller_headers_ = header_text;
  body_ = body;
  SetImplicitTls(tls, UnbracketedHost(host));
  const std::string share_key = ServerShareKey(host, static_cast<uint16_t>(port));
  share_key_ = share_key;
  // The certificate object's address stands for the certificate. SetSignIn closes the kept
  // connection when it drops a certificate, so a later object at the same address cannot match an
  // old key.
  connection_key_ = share_key + (tls ? " tls " : " plain ") +
                    std::to_string(reinterpret_cast<uintptr_t>(client_certificate_.get()));
  // Lives to the end of the request, so the repeat after a 401 runs under the same slot.
  ServerShareSlot slot;
  if (!slot.Acquire(share_, share_key, StopSignalInUse(),
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout()))) {
    SetLastError(StopSignalInUse() && StopSignalInUse()->Raised() ? kErrorStopped : kErrorWaitTimeout);
    std::string().swap(token_);
    std::string().swap(authorization);
    std::string().swap(caller_headers_);
    std::string().swap(body_);
    return false;
  }
  bool result = Exchange(address, authorization);
  if (result && sign_in_.method == HttpSignIn::Method::kBearer && StatusCode() == 401) {
    // The token may have been revoked or expired early: once more with a fresh one.
    sign_in_.tokens->Rejected(token_);
    result = AuthorizationLine(tls, address, &authorization) && Exchange(address, authorization);
    // A second 401 is final for this request, but that token is given back too.
    if (result && StatusCode() == 401) sign_in_.tokens->Rejected(token_);
  }
  std::string().swap(token_);
  std::string().swap(authorization);
  std::string().swap(caller_headers_);
  std::string().swap(body_);
  // A response that outgrew its limit came over a working connection: no connection failure.
  if (!result && !response_too_large_ && !response_broken_) {
    CountConnectionFailure(host, port, LastError(), TlsFailed());
  }
  return result;
}

// Adds no Host or Content-Length line; those have to be among the caller's lines. The 32 spare
// octets cover the 14 that the separators, version and line ends take.
std::string HttpClient::RequestText() const {
  std::string request;
  request.reserve(method_.size() + target_.size() + header_text_.size() + body_.size() + 32);
  request += method_;
  request += ' ';
  request += target_;
  request += keep_alive_ ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n";
  request += header_text_;
  request += "\r\n";
  request += body_;
  return request;
}

bool HttpClient::OnSend() {
  if (request_sent_) return true;
  Send(RequestText());
  request_sent_ = true;
  return true;
}

bool HttpClient::OnReceive() {
  ptrdiff_t count = 0;
  if (!Receive(read_buffer_, sizeof read_buffer_, &count)) return false;
  if (count <= 0) return true;
  response_bytes_ += static_cast<size_t>(count);
  // Checked before the append, so octets beyond the limit are never stored. The limit itself is
  // still allowed.
  if (response_bytes_ > max_response_bytes_) {
    response_too_large_ = true;
    return false;
  }
  response_.Append(read_buffer_, static_cast<size_t>(count));
  // The count covers head and body, so it is held against the head limit only while the head is
  // open; a long body after a finished head passes.
  if (!response_.HeadComplete() && response_bytes_ > kHttpMaxHeadBytes) {
    response_too_large_ = true;  // an endless status or header line
    return false;
  }
  if (response_.Broken()) {
    response_broken_ = true;
    return false;
  }
  // Without keep-alive a complete response does not stop the reading, which goes on until the
  // server closes.
  if (keep_alive_ && response_.Ended()) {
    // The response is whole: the connection waits for the next request, or is closed now.
    if (!response_.ConnectionReusable()) return false;
    SetParkable(true);
  }
  return true;
}

}  // namespace envoy
