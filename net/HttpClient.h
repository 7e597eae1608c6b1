// HttpClient: one HTTP exchange at a time: resolve, connect, write one request, read the
// response; by default over HTTP/1.0, one connection per request, read until the server closes.
//
// The request goes out in one Send from the first "writable" event of the exchange. The
// response is assembled by an HttpResponseReader as it arrives (see there for the head rules
// and where a body ends). A chunked body is decoded; a body whose chunks cannot be read fails
// the request (LastError EPROTO). Without keep-alive everything after the head until the server
// closes is the body: Content-Length neither shortens nor lengthens it.
//
// Keep-alive (SetKeepAlive(true)): requests go out as HTTP/1.1 (the caller's lines must carry
// Host), and a response that leaves its connection reusable (HttpResponseReader::
// ConnectionReusable: HTTP/1.1, its end known from its length or its chunks, no "Connection:
// close") keeps the connection open, parked (EventSocket.h), for the next request to the same
// server: the same ServerShareKey, TLS or not, and the same client certificate. A response that
// does not (an HTTP/1.0 server, "Connection: close", a body that ends with the close) is read to
// its end and the connection closed. A kept connection is used again only when it has been idle
// less than the idle limit (SetKeptIdleLimit, default kHttpKeptIdleMs) and the server has sent
// nothing and not closed it meanwhile; else it is closed and the request goes on a new one. A
// kept connection left idle for the limit is closed by the process's idle closer
// (IdleConnectionCloser.h), which also keeps at most the share's cap (kHttpMostKeptPerServer
// without a share) of idle connections to one server (ServerShareKey) for all clients
// together, closing the one idle longest when another is kept. Between requests a kept connection holds no slot of its server
// (ServerShare): each request takes its slot as it starts, over a kept connection or a new one,
// and gives it back when its response is read, so a kept connection never keeps another client
// from its server, and a client holding a kept connection to one server while it waits for a
// slot of another holds nothing a third could be waiting for.
// A request that fails on a kept connection before any octet of an answer came back (the
// server closed or reset the connection as the request crossed it, or the request could not be
// written) is sent once more, on a new connection. It is never sent again once an octet of the
// answer came, nor after a wait that ran out or a stop: a service that is still working on the
// request must not be handed it twice.
//
// TLS: Request with `tls` true runs the exchange over TLS (HTTPS), verifying the server against
// the host name (see TlsContext.h); the default port is then 443. The request and the reading of
// the response are the same octets as over plain TCP. A new connection offers the TLS session
// of the last one back (EventSocket.h); a kept connection makes no handshake at all.
//
// Sign-in (SetSignIn): every request carries an Authorization header, HTTP Basic (RFC 7617) with
// the user and password, or a bearer token (RFC 6750) from an AccessTokenSource for the
// sign-in's scope; a request that gets 401 with a bearer token gives the token back
// (AccessTokenSource::Rejected) and is sent once more with a fresh one. Credentials go only over
// HTTPS or to a loopback address: to any other server over plain HTTP the request is not sent.
// A sign-in may also name a client certificate and key (PEM files), presented over HTTPS to a
// server that asks for one; they are read at the first HTTPS request and kept. When a request is
// not sent because of its sign-in, Request is false and SignInFailure() says why in one line
// (one of the kHttpSignIn* texts below, never a secret).
//
// Host names are resolved once per client, by the resolver all clients share (HostLookup.h): the
// HostCache keeps the address of every resolved host until the client is destroyed.
//
// Threads: one client belongs to one session's processing thread; Request blocks that thread
// for the whole exchange and the handlers run on it. Between two requests a kept connection
// belongs to the idle closer's thread, which may close it; the client takes it back
// (IdleConnectionCloser::Unwatch) before it uses or closes it. No lock of its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/EventSocket.h"
#include "net/HostLookup.h"
#include "net/HttpResponseReader.h"
#include "net/ServerShare.h"

namespace envoy {

inline constexpr int kHttpDefaultPort = 80;
inline constexpr int kHttpsDefaultPort = 443;
inline constexpr uint32_t kHttpTimeoutMs = 10000;
// A kept connection idle this long is closed rather than used again.
inline constexpr uint32_t kHttpKeptIdleMs = 2000;
// The most connections to one server kept idle by all clients together, when no ServerShare
// with a cap says (with one: its cap).
inline constexpr size_t kHttpMostKeptPerServer = 10;
// The most octets (head and body) one response may bring. A peer that sends more is cut off, so
// that a broken or hostile service cannot exhaust the gateway's memory.
inline constexpr size_t kHttpMaxResponseBytes = size_t{256} << 20;
// The most octets the head (status line and header lines) may take; a response whose head has
// not ended by then counts as too large.
inline constexpr size_t kHttpMaxHeadBytes = size_t{1} << 20;

// Why a request was not sent because of its sign-in.
inline constexpr const char kHttpSignInInClear[] =
    "Sign-in refused: credentials go only over HTTPS or to a loopback address.";
inline constexpr const char kHttpSignInBadUser[] =
    "Sign-in refused: the user name holds a colon or a control character.";
inline constexpr const char kHttpSignInBadPassword[] =
    "Sign-in refused: the password holds a control character.";
inline constexpr const char kHttpSignInNoTokenPrefix[] = "No access token: ";
inline constexpr const char kHttpSignInCertificatePrefix[] = "Client certificate not usable: ";

class AccessTokenSource;

// How the requests of a client sign in.
struct HttpSignIn {
  enum class Method { kNone, kBasic, kBearer };
  Method method = Method::kNone;
  std::string user = {};                     // kBasic
  std::string password = {};                 // kBasic
  AccessTokenSource* tokens = nullptr;       // kBearer; not owned, outlives the client
  std::string scope = {};                    // kBearer: the scope the token is asked for
  std::string client_certificate_file = {};  // PEM; both set: presented over HTTPS
  std::string client_key_file = {};          // PEM
};

class HttpClient : public EventSocket {
 public:
  explicit HttpClient(int default_port = kHttpDefaultPort, uint32_t timeout_ms = kHttpTimeoutMs);
  ~HttpClient() override;

  // Runs one exchange: `method` on `path` (and `query`, when not empty), both URL-encoded, at
  // `host` on `port` (the default port when not above 0). `header_text` is sent unchanged (each
  // line ending in CR LF), then the empty line, then `body`. True when the exchange ran to its
  // end (the server closed, the response ended, or a handler ended it); false when the host did
  // not resolve or the
  // port cannot exist (LastError kErrorAddressNotAvailable, nothing sent), or the connection
  // failed, broke or timed out. The results stay readable until the next Request.
  // `host` may be a bracketed IPv6 literal; a name without IPv4 addresses is reached over IPv6.
  // `tls`: HTTPS (port kHttpsDefaultPort when not above 0); a failed handshake gives false with
  // TlsFailed() and TlsFailure(). With a sign-in (SetSignIn), false also when the request was
  // not sent because of it (SignInFailure() says why), and a 401 to a bearer token is followed
  // by one more exchange with a fresh token (Exchanges() counts them; the results are the last
  // exchange's).
  bool Request(int port, const std::string& method, const std::string& host,
               const std::string& path, const std::string& query, const std::string& header_text,
               const std::string& body, bool tls = false);

  // The status code as a number (its leading digits; 0 when there are none or no status line).
  int StatusCode() const { return response_.StatusCode(); }
  // The text after the first ':' of the first header line whose name (the text before that
  // ':') equals `name` ignoring ASCII case; the blank after the colon is kept. Empty when none.
  std::string ResponseHeader(const std::string& name) const {
    return response_.ResponseHeader(name);
  }
  // The body octets received after the head.
  const std::string& ResponseBody() const { return response_.Body(); }
  const std::vector<std::string>& HeaderLines() const { return response_.HeaderLines(); }
  int MajorVersion() const { return response_.MajorVersion(); }
  int MinorVersion() const { return response_.MinorVersion(); }
  bool HeadComplete() const { return response_.HeadComplete(); }
  // true when the last Request ended because the response grew beyond the limit; Request then
  // returned false.
  bool ResponseTooLarge() const { return response_too_large_; }
  // The response size limit (kHttpMaxResponseBytes unless set); for tests.
  void SetMaxResponseBytes(size_t limit) { max_response_bytes_ = limit; }
  // How many names were resolved (each once, then served from the HostCache).
  int Resolutions() const { return resolutions_; }
  // With a share (not owned; nullptr: none, the default), every request first takes a slot
  // of its server (ServerShare.h), waiting at most the time-out for one; none free in that
  // time: false with kErrorWaitTimeout, and nothing is sent.
  void SetServerShare(ServerShare* share) { share_ = share; }

  // Later requests sign in as `sign_in` says (see above); a copy is kept. A kept connection
  // made with another client certificate is closed.
  void SetSignIn(HttpSignIn sign_in);

  // Keep-alive on or off for later requests (see above; default off). Off closes a kept
  // connection.
  void SetKeepAlive(bool on);
  bool KeepAlive() const { return keep_alive_; }
  // How long a kept connection may have been idle and still carry the next request (default
  // kHttpKeptIdleMs; tests change it).
  void SetKeptIdleLimit(uint32_t ms) { kept_idle_limit_ms_ = ms; }
  // Closes the kept connection, if any.
  void CloseKeptConnection();
  // A connection is kept open for the next request.
  bool ConnectionKept();
  // How many connections this client has opened, over its life.
  uint64_t ConnectionsMade() const { return connections_made_; }
  // How many exchanges went over a kept connection, over the client's life.
  uint64_t ExchangesReused() const { return exchanges_reused_; }
  // How many requests were sent once more on a new connection (see above), over its life.
  uint64_t RequestsSentAgain() const { return requests_sent_again_; }
  // Why the last Request was not sent because of its sign-in; empty when it was not that.
  const std::string& SignInFailure() const { return sign_in_failure_; }
  // How many exchanges the last Request held (2: a bearer token was refused and replaced).
  int Exchanges() const { return exchanges_; }

  // Escapes `text` for the request target: a space becomes '+', letters, digits and
  // "/&=-_.!~*'()" stay, every other octet becomes '%' and two upper-case hex digits.
  static std::string UrlEncode(const std::string& text);

 protected:
  bool OnSend() override;
  bool OnReceive() override;

 private:
  // The Authorization header line for this request (empty without a sign-in), fetching a
  // token when the sign-in needs one. false: SignInFailure() or LastError() says why.
  bool AuthorizationLine(bool tls, const ServerAddress& address, std::string* line);
  bool UseClientCertificate(bool tls);
  bool Exchange(const ServerAddress& address, const std::string& authorization);
  // Clears the response state for an exchange.
  void BeginExchange(const std::string& authorization);
  // Takes the kept connection back from the idle closer; true when it may carry the request
  // (the same key, idle within the limit, nothing from the server meanwhile), else closes it.
  bool TakeKept();
  // Sends the request on the kept connection and reads the response.
  bool ExchangeOnKept();
  // After an exchange: a connection left parked is handed to the idle closer.
  void KeepIfParked();
  // How many idle connections to one server the idle closer keeps.
  size_t MostKept() const;
  std::string RequestText() const;

  int default_port_;
  ServerShare* share_ = nullptr;
  HttpSignIn sign_in_;
  std::shared_ptr<const TlsClientCertificate> client_certificate_;
  std::string sign_in_failure_;
  std::string token_;  // the bearer token of the request in hand
  int exchanges_ = 0;
  std::map<std::string, ServerAddress> host_cache_;  // the HostCache: host -> first address
  int resolutions_ = 0;

  std::string method_;
  std::string target_;
  std::string caller_headers_;
  std::string header_text_;  // the caller's lines, then the Authorization line
  std::string body_;
  bool request_sent_ = false;

  bool keep_alive_ = false;
  uint32_t kept_idle_limit_ms_ = kHttpKeptIdleMs;
  std::string connection_key_;  // the server of the request in hand (see SetKeepAlive)
  std::string kept_key_;        // the server of the kept connection
  std::string share_key_;       // ServerShareKey of the request in hand
  std::string kept_share_key_;  // ... and of the kept connection
  std::chrono::steady_clock::time_point kept_since_{};
  uint64_t connections_made_ = 0;
  uint64_t exchanges_reused_ = 0;
  uint64_t requests_sent_again_ = 0;
  bool response_broken_ = false;

  HttpResponseReader response_;
  size_t response_bytes_ = 0;
  size_t max_response_bytes_ = kHttpMaxResponseBytes;
  bool response_too_large_ = false;
  char read_buffer_[4096];
};

}  // namespace envoy
