// MetricsListener: a small HTTP server that answers GET /metrics with the gateway's metrics.
//
// Off unless the product key's MetricsListen value names an address ("host:port", for example
// 127.0.0.1:9469; "[::1]:9469" for IPv6; the host may be a name, resolved once at the start).
// An address that is not a loopback one is served too, after kMetricsNotLoopbackText in the
// system log: the metrics name mailboxes and servers, and anyone who can reach the port reads
// them.
//
// The listener is a handler on a ServerLoop (ServerLoop.h): one thread of its own, non-blocking
// sockets throughout. Each connection carries one request and is closed after the answer
// (Connection: close):
//  - GET /metrics (a query string is ignored; HTTP/1.0 or 1.1) gets 200 with the text that the
//    render function returns, as "text/plain; version=0.0.4; charset=utf-8"; HEAD is not served;
//  - another method gets 405, another path 404, a request line that cannot be read 400;
//  - a head longer than kMetricsMaxRequestBytes gets 431 without being read further;
//  - a client that has not sent its head, or not read the answer, within kMetricsClientTimeoutMs
//    of its accept is dropped (a slow client costs one connection slot for that long);
//  - at most kMetricsMaxClients connections are held at once. A newcomer beyond that takes the
//    place of one that has made no progress for kMetricsStallMs (sent nothing of its request,
//    or taken nothing of its answer): the oldest one whose request has not come, or else the
//    one being answered that has taken none of it for longest. So neither idle clients nor
//    clients that ask and never read keep a scraper out, and a scraper that reads, however
//    slowly, keeps its place. Until one is to go, the newcomer waits in the listening socket's
//    queue, in the order it came (at most kMetricsStallMs behind clients that do nothing).
// A request body is never read. Rendering runs on the listener's thread; it must not block on
// anything a session holds (MetricsRegistry::Render takes no such lock).
//
// Threads: Start and Stop (and the destructor, which stops) are called from one thread, the
// service's run thread; the render function runs on the listener's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ServerLoop.h"

namespace envoy {

inline constexpr size_t kMetricsMaxRequestBytes = 8192;
inline constexpr int kMetricsClientTimeoutMs = 5000;
inline constexpr size_t kMetricsMaxClients = 16;
// How long a client may make no progress (send nothing of its request, take nothing of its
// answer) before a newcomer may take its place: far beyond what a client that reads needs to
// take the next part of its answer, however busy the machine.
inline constexpr int kMetricsStallMs = 2000;

// The system log texts of the listener (LogEvent).
inline constexpr const char* kMetricsListeningText = "Metrics are served at http://%s/metrics";
inline constexpr const char* kMetricsNotLoopbackText =
    "Warning: MetricsListen <%s> is not a loopback address; anyone who can reach it can read "
    "the gateway's metrics, which name its mailboxes and servers";
inline constexpr const char* kMetricsListenFailedText =
    "Error: metrics cannot be served at <%s>: %s";

class MetricsListener {
 public:
  using RenderFunction = std::function<std::string()>;

  MetricsListener() = default;
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Splits "host:port" ("[v6]:port") into its host and port (1..65535). false: not of that
  // form, with *err saying why.
  static bool ParseListenAddress(const std::string& text, std::string* host, uint16_t* port,
                                 std::string* err);

  // Binds `address` and starts serving `render` on the listener's thread; reports
  // kMetricsNotLoopbackText when the bound address is not a loopback one (and
  // kMetricsListeningText when it starts). false: nothing is served; *err says why (the
  // caller reports it).
  bool Start(const std::string& address, RenderFunction render, std::string* err);

  // Stops serving and joins the thread; open connections are closed. Safe when not started.
  void Stop();

  // How long a client may take (kMetricsClientTimeoutMs unless set); before Start, for tests.
  void SetClientTimeout(int ms) { client_timeout_ms_ = ms; }
  // How long a client may make no progress before it can lose its place (kMetricsStallMs
  // unless set); before Start, for tests.
  void SetStallAllowance(int ms) { stall_ms_ = ms; }

  // The port actually bound (useful when the address said port 0, as tests do); 0 before Start.
  uint16_t port() const { return port_; }
  bool running() const { return loop_.running(); }
  // Whether the last Start bound a loopback address.
  bool loopback() const { return loopback_; }

 private:
  std::unique_ptr<ServerHandler> handler_;
  uint16_t port_ = 0;
  bool loopback_ = false;
  int client_timeout_ms_ = kMetricsClientTimeoutMs;
  int stall_ms_ = kMetricsStallMs;
  ServerLoop loop_;  // stopped before the handler goes
};

}  // namespace envoy
