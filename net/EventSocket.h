// EventSocket: one TCP conversation at a time, driven by readiness events.
//
// EventSocket owns one non-blocking TCP socket (IPv4 or IPv6) per conversation and runs a
// single-threaded event loop on poll(2) inside ConnectAndRun. The loop dispatches four kinds of
// event to the virtual handlers, in this fixed order whenever several are seen together: the
// connection was established (OnConnect), the socket is writable (OnSend, after queued output was
// flushed), the socket is readable (OnReceive), the peer closed gracefully (OnClose). A handler
// that returns false ends the conversation with success.
//
// How readiness maps onto the events:
//  - the connect completed when the socket becomes writable; an error or hang-up beside it means
//    it failed, and its pending error (SO_ERROR) tells why;
//  - "writable" is delivered once right after the connect (the socket has just shown it) and
//    again each time queued output could not be handed over at once and the socket can take
//    more (edge-style, so a handler is not called in a busy loop);
//  - "readable" is delivered while data waits, after each Receive; a Receive that filled the
//    whole buffer is followed by the next "readable" at once, without a wait;
//  - a graceful close is a Receive of 0 bytes: OnClose runs after the OnReceive that saw it;
//  - an abortive close is a Receive error (a reset, for example): the conversation ends with
//    failure and OnClose is not called.
//
// TLS (TlsStream.h): a conversation can run over TLS from its first byte (SetImplicitTls before
// ConnectAndRun: OnConnect runs once the handshake is done) or switch to TLS part way (StartTls from a handler,
// after the protocol's STARTTLS exchange: OnTlsStarted runs once the handshake is done). The
// handshake runs inside the same poll loop with the same per-wait timeout. Send and Receive then
// carry the decrypted bytes; data that TLS has decrypted but the handler has not read yet is
// delivered as "readable" without waiting for the socket. The server is always verified (see
// TlsContext.h); a failed handshake ends the conversation with failure, LastError
// kErrorTlsHandshake (or kErrorWaitTimeout) and TlsFailed() true with OpenSSL's reason in
// TlsFailure(). The object keeps the last session the server offered and offers it back when it
// next starts TLS with the same server name (TlsResumed() tells whether the server took it).
//
// Two limits on time. The timeout limits every single wait (the connect, and each gap between
// network events). Besides, each exchange must keep a lowest pace: an exchange starts with the
// conversation (connect, TLS handshake, first reply) and again at every StartExchange (a
// protocol client calls it when it sends a command); it must end within one timeout plus one
// second for every MinimumRate() bytes moved in it (sent or received). So a peer that trickles
// one byte per wait ends after about one timeout, while a large transfer over a slow but steady
// link (anything faster than the minimum rate) gets all the time it needs. An exchange that runs
// out of time ends the conversation like a wait that timed out: failure, LastError
// kErrorWaitTimeout (for a handshake that the server keeps feeding too slowly, TlsFailed() with
// "the server is too slow"; StopSignal raised: kErrorStopped at once, see SetStopSignal). Every socket is
// created with TCP_NODELAY, so that the last small segment of a conversation is not held back
// waiting for a delayed acknowledgement.
//
// Parking: a protocol that waits on purpose for its peer (IMAP's IDLE) can hand the wait to
// someone else. While a handler has said SetParkable(true), a wait of the loop for input alone
// (nothing to send, nothing decrypted or read ahead that waits) does not happen: ConnectAndRun
// (or Resume) returns true at once with Parked() true, and the connection stays open on
// ParkedFd(). Resume, when that descriptor is readable (or whenever the owner likes), runs the
// loop again on the same connection, handlers and budget as before; ClosePark drops it. A
// parked connection is closed by the destructor.
//
// Threads: no lock of its own. ConnectAndRun and Resume block the calling thread and all
// handlers run on it; one object serves one conversation at a time (a second ConnectAndRun from
// inside a handler, or while parked, fails with kErrorIsConnected). A parked object may be
// resumed on another thread than the one that parked it, one at a time.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "net/HostLookup.h"
#include "net/StopSignal.h"
#include "net/TlsContext.h"
#include "net/TlsStream.h"

namespace envoy {

// The default lowest pace of an exchange: 4 KiB/s, below any link a mail or SOAP server is
// reached through, far above a peer that trickles to hold the gateway.
inline constexpr uint32_t kMinimumTransferRate = 4096;

class EventSocket {
 public:
  explicit EventSocket(uint32_t timeout_ms);
  virtual ~EventSocket();

  EventSocket(const EventSocket&) = delete;
  EventSocket& operator=(const EventSocket&) = delete;

  bool IsReady() const { return ready_; }
  bool IsConnected() const { return connected_; }
  int32_t LastError() const { return last_error_; }
  uint32_t Timeout() const { return timeout_ms_; }

  // Changes the wait limit for later conversations (tests use short ones).
  void SetTimeout(uint32_t timeout_ms) { timeout_ms_ = timeout_ms; }

  // The lowest pace of an exchange, in bytes per second (see above); 0 turns the rule off, so
  // that only the timeout of each wait applies. Default kMinimumTransferRate.
  void SetMinimumRate(uint32_t bytes_per_second) { minimum_rate_ = bytes_per_second; }
  uint32_t MinimumRate() const { return minimum_rate_; }

  // From a handler: a new exchange (a command and its reply) starts now, with a fresh budget.
  void StartExchange();
  // Bytes sent and received in the current conversation.
  uint64_t BytesMoved() const { return bytes_moved_; }

  // Every later wait also watches `stop` (nullptr: none). Once it is raised, the conversation
  // ends at once with failure and LastError kErrorStopped, without calling another handler.
  // A conversation started while it is raised fails before it connects. Not owned.
  void SetStopSignal(const StopSignal* stop) { stop_ = stop; }
  const StopSignal* StopSignalInUse() const { return stop_; }

  // Resolves `host` for `port` as the next conversation's server, waiting on the name server no
  // longer than the timeout and not past the stop signal. False: LastError says why,
  // kErrorAddressNotAvailable (it does not resolve), kErrorWaitTimeout or kErrorStopped. The
  // answer is used again for the same host and port within kLookupReuseMs: a session talks to
  // one server over and over, and a lookup on a thread costs about as much as a conversation
  // with a local server.
  bool ResolveServerFor(const std::string& host, int port, ServerAddress* address);

  // Runs one conversation with the IPv4 `address`. True: it ended because a handler returned
  // false or the peer closed gracefully. False: it failed to start, or ended by timeout
  // (LastError kErrorWaitTimeout), a network error or an abortive close; LastError tells why.
  // The socket is closed and any queued output discarded before it returns.
  bool ConnectAndRun(const sockaddr_in& address);
  // The same for an IPv4 or IPv6 socket address of `length` bytes.
  bool ConnectAndRun(const sockaddr* address, socklen_t length);

  // The last ConnectAndRun or Resume returned with the connection kept open (see Parking).
  bool Parked() const { return parked_; }
  // The descriptor to watch for input while parked; -1 when not parked.
  int ParkedFd() const { return parked_ ? socket_ : -1; }
  // Runs the loop again on the parked connection. Returns as ConnectAndRun; false at once
  // (kErrorNotInitialised) when nothing is parked.
  bool Resume();
  // Closes a parked connection without another handler. `clean`: over TLS a close_notify is
  // sent first (not waited for), which keeps the TLS session resumable for the next connection.
  void ClosePark(bool clean = false);

  // Later conversations run over TLS from their first byte, verifying the server against
  // `server_name` (a host name, or an IPv4/IPv6 address without brackets). `on` false: plain.
  void SetImplicitTls(bool on, const std::string& server_name);
  // Later TLS conversations present `certificate` to a server that asks for one (nullptr:
  // none). Shared: the object keeps a reference.
  void SetTlsClientCertificate(std::shared_ptr<const TlsClientCertificate> certificate) {
    client_certificate_ = std::move(certificate);
  }

  // From inside a handler: starts the TLS handshake on the running plain connection, verifying
  // `server_name`. The handshake runs once the handler has returned; when it is done,
  // OnTlsStarted runs, and from then on Send and Receive go through TLS. False (nothing
  // started) when no conversation runs, TLS is on already, or output is still queued.
  bool StartTls(const std::string& server_name);

  // TLS is established on the current conversation.
  bool TlsActive() const { return tls_phase_ == TlsPhase::kOn; }
  // The TLS session of the current (or last) conversation resumed an earlier one.
  bool TlsResumed() const { return tls_resumed_; }
  // The last conversation failed in its TLS handshake (or a TLS record was bad); TlsFailure()
  // then holds OpenSSL's reason. Both are cleared when a conversation starts.
  bool TlsFailed() const { return tls_failed_; }
  const std::string& TlsFailure() const { return tls_failure_; }

  // Hands `length` bytes to the connection, after anything already queued. True: sent or
  // queued. False: the socket refused them (LastError set); the bytes are dropped.
  bool Send(const char* data, size_t length);
  bool Send(const std::string& data) { return Send(data.data(), data.size()); }

  // One read of at most `capacity` bytes into `buffer`. True with *count >= 1: bytes read.
  // True with *count 0: the peer has closed its side. True with *count -1: nothing available.
  // False: a read error (LastError set), which this layer treats as an abortive close.
  bool Receive(char* buffer, size_t capacity, ptrdiff_t* count);

  // Frees every queued chunk of output.
  void DiscardPendingOutput();

 protected:
  virtual bool OnConnect() { return true; }
  virtual bool OnReceive() { return true; }
  virtual bool OnSend() { return true; }
  virtual void OnClose() {}
  // TLS started by StartTls is up. Base: returns true.
  virtual bool OnTlsStarted() { return true; }
  // A wait of the established, plain or TLS, conversation ran out of time (the timeout, or the
  // exchange's budget). true: the handler has dealt with the quiet (a protocol that waits on
  // purpose, IMAP's IDLE, ends its wait and starts a new exchange) and the conversation goes
  // on; false (the base): it ends with failure, LastError kErrorWaitTimeout.
  virtual bool OnWaitTimeout() { return false; }

  void SetLastError(int32_t error) { last_error_ = error; }
  // From a handler: waits for input alone park the conversation (see Parking) while on.
  void SetParkable(bool on) { parkable_ = on; }

 private:
  enum class Ending { kNone, kSuccess, kFailure };
  enum class TlsPhase { kOff, kHandshaking, kOn };
  // What one step of the loop decided: go on, or end the conversation.
  enum class Step { kGoOn, kSuccess, kFailure, kPark };

  // The steps of ConnectAndRun, in order.
  bool BeginConversation();
  // The event loop, until the conversation ends or parks.
  bool RunLoop();
  bool OpenSocket(const sockaddr* address, socklen_t length);
  // The poll interest for the next wait; drives the TLS handshake when one is running.
  Step PrepareWait(pollfd* descriptor);
  // Waits for the socket (or the stop signal) within the timeout and the exchange's budget;
  // kGoOn with descriptor->revents set when something happened.
  Step Wait(pollfd* descriptor, bool handshaking);
  // The connect completed: checks it, and starts implicit TLS or calls OnConnect.
  Step CompleteConnect(short seen);
  // Delivers the "writable" that follows the connect or the handshake.
  Step FirstWritable();
  // Hands what the socket reported to OnSend, OnReceive and OnClose.
  Step Dispatch(short seen);

  bool BeginTls(const std::string& server_name);
  void FailTls(int32_t error, const std::string& reason);
  // Takes over the error and reason of a failed TlsStream operation.
  void TakeTlsFailure();

  // Flushes PendingOutput as far as the socket takes it; false on a hard send error.
  bool FlushPendingOutput();
  // Sends from `data` until done or would-block; returns bytes sent, or -1 on a hard error.
  ptrdiff_t SendSome(const char* data, size_t length);
  bool Finish(Ending ending);
  // Milliseconds left in the current exchange's budget (at most the timeout); 0 when it is
  // spent. With no minimum rate, the timeout.
  int64_t WaitAllowed() const;

  static constexpr int64_t kLookupReuseMs = 60000;
  std::string looked_up_host_;  // the last lookup that found its server, and when
  int looked_up_port_ = 0;
  ServerAddress looked_up_;
  int64_t looked_up_at_ms_ = INT64_MIN / 2;

  int32_t last_error_ = 0;
  bool ready_ = false;
  bool connected_ = false;
  uint32_t timeout_ms_;
  int socket_ = -1;
  const StopSignal* stop_ = nullptr;
  uint32_t minimum_rate_;
  int64_t exchange_start_ms_ = 0;  // steady clock, when the current exchange started
  uint64_t exchange_start_bytes_ = 0;
  uint64_t bytes_moved_ = 0;
  uint64_t bytes_received_ = 0;  // of bytes_moved_, those the peer sent
  uint64_t exchange_start_received_ = 0;
  int64_t last_received_ms_ = 0;  // steady clock, when the handshake last read from the peer

  // Output the socket did not accept yet, oldest first. The head chunk may be partly sent:
  // head_offset_ bytes of it are gone already (so a large tail is never copied again).
  std::deque<std::string> pending_output_;
  size_t head_offset_ = 0;

  bool write_armed_ = false;   // deliver "writable" when the socket can take data
  bool read_armed_ = false;    // deliver "readable" when data waits
  bool peer_closed_ = false;   // a Receive saw the graceful close
  bool peer_aborted_ = false;  // a Receive failed: abortive close
  bool more_to_read_ = false;  // the last Receive filled its whole buffer

  bool parkable_ = false;  // a wait for input alone parks the conversation
  bool parked_ = false;    // the loop returned with the connection kept

  bool implicit_tls_ = false;
  std::string implicit_server_name_;
  TlsPhase tls_phase_ = TlsPhase::kOff;
  TlsStream tls_;
  std::shared_ptr<const TlsClientCertificate> client_certificate_;
  bool tls_failed_ = false;
  bool tls_resumed_ = false;
  std::string tls_failure_;
  bool tls_write_wants_read_ = false;  // a TLS write waits for the socket to become readable
  bool tls_read_wants_write_ = false;  // a TLS read waits for the socket to become writable
};

}  // namespace envoy
