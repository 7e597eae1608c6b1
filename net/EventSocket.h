// EventSocket: one TCP conversation at a time, driven by readiness events.
//
// EventSocket owns one non-blocking IPv4 socket per conversation and runs a single-threaded
// event loop on poll(2) inside ConnectAndRun. The loop dispatches four kinds of event to the
// virtual handlers, in this fixed order whenever several are seen together: the connection was
// established (OnConnect), the socket is writable (OnSend, after queued output was flushed), the
// socket is readable (OnReceive), the peer closed gracefully (OnClose). A handler that returns
// false ends the conversation with success.
//
// How readiness maps onto the events:
//  - the connect completed when the socket becomes writable; its pending error (SO_ERROR) tells
//    whether it succeeded;
//  - "writable" is delivered once after the connect and again each time queued output could not
//    be handed over at once and the socket can take more (edge-style, so a handler is not called
//    in a busy loop);
//  - "readable" is delivered while data waits, after each Receive; a Receive that filled the
//    whole buffer is followed by the next "readable" at once, without a wait;
//  - a graceful close is a Receive of 0 bytes: OnClose runs after the OnReceive that saw it;
//  - an abortive close is a Receive error (a reset, for example): the conversation ends with
//    failure and OnClose is not called.
//
// The timeout limits every single wait (the connect, and each gap between network events), not
// the conversation as a whole. Every socket is created with TCP_NODELAY, so that the last small
// segment of a conversation is not held back waiting for a delayed acknowledgement.
//
// Threads: no lock of its own. ConnectAndRun blocks the calling thread and all handlers run on
// it; one object serves one conversation at a time (a second ConnectAndRun from inside a handler
// fails with kErrorIsConnected).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace envoy {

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

  // Runs one conversation with the IPv4 `address`. True: it ended because a handler returned
  // false or the peer closed gracefully. False: it failed to start, or ended by timeout
  // (LastError kErrorWaitTimeout), a network error or an abortive close; LastError tells why.
  // The socket is closed and any queued output discarded before it returns.
  bool ConnectAndRun(const sockaddr_in& address);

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

  void SetLastError(int32_t error) { last_error_ = error; }

 private:
  enum class Ending { kNone, kSuccess, kFailure };

  // Flushes PendingOutput as far as the socket takes it; false on a hard send error.
  bool FlushPendingOutput();
  // Sends from `data` until done or would-block; returns bytes sent, or -1 on a hard error.
  ptrdiff_t SendSome(const char* data, size_t length);
  bool Finish(Ending ending);

  int32_t last_error_ = 0;
  bool ready_ = false;
  bool connected_ = false;
  uint32_t timeout_ms_;
  int socket_ = -1;

  // Output the socket did not accept yet, oldest first. The head chunk may be partly sent:
  // head_offset_ bytes of it are gone already (so a large tail is never copied again).
  std::deque<std::string> pending_output_;
  size_t head_offset_ = 0;

  bool write_armed_ = false;   // deliver "writable" when the socket can take data
  bool read_armed_ = false;    // deliver "readable" when data waits
  bool peer_closed_ = false;   // a Receive saw the graceful close
  bool peer_aborted_ = false;  // a Receive failed: abortive close
  bool more_to_read_ = false;  // the last Receive filled its whole buffer
};

}  // namespace envoy
