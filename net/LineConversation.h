// LineConversation: the engine under the line-oriented mail clients (POP3, SMTP, IMAP).
//
// A protocol client derives from LineConversation and keeps only what is its own: its table of
// (state, class of reply) -> (report, action, next state), and its acceptance rule (Classify).
// Everything else is here:
//  - the run: Run splits the server field into its TLS scheme and host, picks the port,
//    resolves the host (HostLookup), connects, and runs the conversation to its end on the
//    calling thread;
//  - the TLS modes: implicit TLS from the first byte, or the STARTTLS step (BeginStartTls)
//    after the protocol's own go-ahead, which refuses text that came before the handshake;
//  - the reply reader: CR LF lines assembled across reads (only CR LF ends a line; a bare CR or
//    LF stays in the line), each handed over as it completes, so memory holds one line, never a
//    whole reply; the framing of the reply expected next tells when a reply is complete;
//  - the limits: a line longer than LineLimit() ends the conversation (OnLineTooLong decides
//    the report), and so does a stop (EventSocket::SetStopSignal) or an exchange that is too
//    slow (EventSocket: every SendCommand starts a new exchange with a fresh budget).
//
// Framings (what completes the reply expected next):
//  - kSingleLine: the first line (POP3 status, a greeting);
//  - kSmtpReply: the first line whose fourth character is not '-' (a line shorter than four
//    characters is final); continuation lines are dropped unless CollectContinuationLines,
//    which keeps them, in order, in ReplyLines(). A reply longer than kMaxCollectedReplyBytes
//    in all ends the conversation as a line over the limit does;
//  - kDotTerminated: a POP3 multi-line answer: the status line is classified first; an error
//    completes the reply at once; after an ok each following line goes, dot-unstuffing undone,
//    to OnReplyLine, until the line "." completes the reply;
//  - kCustom: a client with its own reply grammar (IMAP: tagged and untagged replies, literals)
//    receives every line through OnCustomLine and decides itself when a reply is complete,
//    calling CompleteReply(class, status line) to run its table. A literal announced at the end
//    of a line ("{123}") is taken with ReadLiteral(123) from inside OnCustomLine: the next 123
//    bytes go, in pieces as they arrive, to OnLiteralBytes, untouched by line assembly, and line
//    assembly resumes after them.
//
// With no reply expected (kNone: the conversation is over, or the client is between replies)
// text is not read; more than kMaxReplyLineBytes of it ends the conversation quietly.
//
// The end of a reply calls OnReply(class, status line) with class kOk or kError from Classify;
// the peer's graceful close calls OnReply(kClosed, "") in whatever state the client is. The
// client's OnReply then looks up its table: the row of (state, class) gives the report to make
// (a constant text, formatted by the client), the action (which sends the next command with
// SendCommand, naming the framing of its reply), and the next state; a pair without a row
// changes nothing (Pop3Client.cpp and SmtpClient.cpp are the models).
//
// A client with its own reply parser (IMAP) plugs in like this:
//  1. derive from LineConversation with its Protocol ({"imaps", "imap+starttls", 143, 993});
//  2. start with Run(field, port_text, Framing::kCustom) and send each command with
//     SendCommand(text, Framing::kCustom) (or Expect(kCustom) to wait without sending);
//  3. parse in OnCustomLine: untagged lines ("* ...") as they come, a literal "{n}" at a line's
//     end with ReadLiteral(n) (the n bytes arrive in OnLiteralBytes, and the line that follows
//     them comes to OnCustomLine again), and the tagged line that ends the command with
//     CompleteReply(kOk or kError, line), which runs OnReply and so the client's table;
//  4. for STARTTLS, call BeginStartTls from OnReply after the tagged OK, and go on in OnTlsReady;
//  5. raise LineLimit() (SetLineLimit) while a large literal or line is allowed, and lower it
//     again after. Classify is still required; a custom client may classify its tagged line
//     with it before calling CompleteReply.
//
// Reports: every text the client (or this layer: a failed TLS handshake) reports goes through
// Report, to the sink of SetReportSink, or to the system log (ReportText) without one; the owner
// of a mailbox's clients gives them its report limiter, so that a text repeated at every
// attempt is written once a window.
//
// Ending: EndConversation from any handler closes the connection once the handler returns
// (Run then returns true: the conversation ended as the client wished). A stop, a time-out or a
// network error end it with failure (Run false, LastError tells why); a line over the limit
// ends it at once after OnLineTooLong (Run true: the client has reported it).
//
// Threads: Run and every handler run on the calling thread. The conversation's lock guards the
// client's state inside the handlers (it is held around OnReply, OnReplyLine, OnCustomLine,
// OnLiteralBytes, OnConnected, OnTlsReady and OnLineTooLong) and never across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/EventSocket.h"
#include "net/HostLookup.h"
#include "net/TlsContext.h"

namespace envoy {

// The class of a complete reply, as the client's acceptance rule sees it, or the peer's close.
enum class ReplyClass { kOk, kError, kClosed };

// The longest reply line the mail clients accept outside a message: RFC 5321 allows 512 octets
// for an SMTP reply line and POP3 status lines are shorter still; this leaves room for servers
// that chatter.
inline constexpr size_t kMaxReplyLineBytes = 64 * 1024;
// The most text kept of one multi-line SMTP reply whose lines are collected (EHLO).
inline constexpr size_t kMaxCollectedReplyBytes = 256 * 1024;

// One row of a client's conversation table: in `state`, a reply of class `reply` reports
// `report` (nullptr: nothing), moves the conversation to `next` and runs `action`.
template <typename Client, typename State>
struct ReplyRow {
  State state;
  ReplyClass reply;
  const char* report;
  void (Client::*action)();
  State next;
};

// The one way the clients run their tables: finds the row of (*state, reply), hands its report
// text to `report`, sets *state to the row's next state, then runs the row's action on
// `client`. false: the table has no such row and nothing changes.
template <typename Client, typename State, size_t N, typename Report>
bool RunReplyTable(Client* client, const ReplyRow<Client, State> (&table)[N], State* state,
                   ReplyClass reply, Report&& report) {
  for (const ReplyRow<Client, State>& row : table) {
    if (row.state != *state || row.reply != reply) continue;
    if (row.report != nullptr) report(row.report);
    *state = row.next;
    (client->*row.action)();
    return true;
  }
  return false;
}

class LineConversation : public EventSocket {
 public:
  enum class Framing { kNone, kSingleLine, kSmtpReply, kDotTerminated, kCustom };

  // The schemes of the server field ("pop3s", "pop3+starttls"), the port when the port text
  // names none, and the port of implicit TLS.
  struct Protocol {
    const char* implicit_scheme;
    const char* starttls_scheme;
    int default_port;
    int implicit_tls_port;
  };

  LineConversation(Protocol protocol, uint32_t timeout_ms);
  ~LineConversation() override;

  // The host of the current (or last) conversation, without its scheme: what reports name.
  const std::string& Host() const { return host_; }
  TlsMode Tls() const { return tls_mode_; }

  // Lines longer than this (without CR LF) end the conversation. Default kMaxReplyLineBytes;
  // a client may raise it while a message is being read.
  void SetLineLimit(size_t bytes) { line_limit_ = bytes; }
  size_t LineLimit() const { return line_limit_; }

  // Where the reports of later conversations go (empty: the system log). Called on the
  // conversation's thread; set it before a conversation, not during one.
  using ReportSink = std::function<void(const std::string& text)>;
  void SetReportSink(ReportSink sink) { report_sink_ = std::move(sink); }

 protected:
  // Runs one conversation with the server field `field` (a host, or a scheme of the protocol
  // and a host) at the port of `port_text`. The client has set up its own state before.
  // `first` is the framing of the server's first reply (the greeting). True: the conversation
  // ended normally (the server closed, or the client ended it, a rejection and a line over the
  // limit included). False: the host did not resolve (LastError kErrorAddressNotAvailable),
  // the connection could not be made or failed (time-out, too slow, network error, abortive
  // close, stop), or TLS could not be established; a TLS failure has been reported
  // (kTlsHandshakeFailed, once, with the reason). False too when the client ended it with
  // MarkServerFault.
  bool Run(const std::string& field, const std::string& port_text, Framing first);
  // Goes on with a conversation that Run (or an earlier Continue) left parked (EventSocket.h:
  // Parking); returns as Run.
  bool Continue();

  // The client's acceptance rule for the status line of the reply in hand.
  virtual ReplyClass Classify(std::string_view status_line) const = 0;
  // A reply is complete (or the peer closed: kClosed, empty line).
  virtual void OnReply(ReplyClass reply_class, const std::string& status_line) = 0;
  // One line of a kDotTerminated answer, dot-unstuffing undone, without CR LF.
  virtual void OnReplyLine(std::string_view line) { (void)line; }
  // kCustom framing: one line, without CR LF.
  virtual void OnCustomLine(std::string_view line) { (void)line; }
  // Bytes of a literal announced with ReadLiteral.
  virtual void OnLiteralBytes(std::string_view bytes) { (void)bytes; }
  // The connection is up (after the handshake, with implicit TLS).
  virtual void OnConnected() {}
  // STARTTLS has completed: the conversation goes on inside TLS.
  virtual void OnTlsReady() {}
  // A line has outgrown LineLimit(); the conversation ends when this returns. The client
  // reports (or not).
  virtual void OnLineTooLong() {}

  // Sends `command` (CR LF included) and expects a reply of `framing`; starts a new exchange.
  void SendCommand(const std::string& command, Framing framing);
  // Expects a reply of `framing` without sending anything.
  void Expect(Framing framing);
  // kSmtpReply only: keep (true) or drop the continuation lines of the replies that follow.
  void CollectContinuationLines(bool on) { collect_continuation_ = on; }
  // The continuation lines of the last collected reply, then its final line.
  const std::vector<std::string>& ReplyLines() const { return reply_lines_; }
  // kCustom only: completes the reply in hand and runs OnReply.
  void CompleteReply(ReplyClass reply_class, const std::string& status_line);
  // kCustom only, from OnCustomLine: the next `count` bytes are a literal.
  void ReadLiteral(uint64_t count) { literal_left_ = count; }

  // From OnReply, after the go-ahead to STLS / STARTTLS: starts the handshake. false: it was
  // not started, and the conversation must end (the client sends QUIT or ends it): *refusal is
  // then the reason to report (kTlsDataAfterReply when text came after the go-ahead), or
  // nullptr when the socket recorded a TLS failure of its own (Run reports it).
  bool BeginStartTls(const char** refusal);
  // The conversation ended before TLS was up, for a reason the client reported already
  // (refused STLS, STARTTLS not offered): Run returns false.
  void MarkTlsRefused() { tls_refused_ = true; }
  // The client ends the conversation for a fault of the server's that it has reported (a
  // sign-in the server never lets end): Run returns false, a temporary failure of the server.
  void MarkServerFault() { server_fault_ = true; }

  // Reports `text` (a formatted report of the client's) to the sink, or to the system log.
  void Report(const std::string& text) const;

  // Closes the connection once the running handler returns.
  void EndConversation() { ending_ = true; }
  bool Ending() const { return ending_; }

  bool OnConnect() final;
  bool OnReceive() final;
  void OnClose() final;
  bool OnTlsStarted() final;

  // Hands the bytes of one read to the line assembly (OnReceive does; the fuzz target feeds a
  // conversation without a socket). Lines complete as they arrive, whatever the cut.
  void Feed(const char* data, size_t length);

 private:
  void HandleLine(std::string_view line);
  // What Run and Continue return when the loop has returned `result`.
  bool Ended(bool result);
  void Complete(ReplyClass reply_class, std::string_view status_line);

  Protocol protocol_;
  ReportSink report_sink_;
  std::mutex lock_;
  std::string host_;
  int port_ = 0;  // of the conversation in hand
  TlsMode tls_mode_ = TlsMode::kPlain;
  bool tls_refused_ = false;
  bool server_fault_ = false;
  bool ending_ = false;
  Framing framing_ = Framing::kNone;
  bool status_seen_ = false;  // kDotTerminated: the status line was ok, lines follow
  std::string status_line_;
  bool collect_continuation_ = false;
  std::vector<std::string> reply_lines_;
  size_t collected_bytes_ = 0;
  size_t reply_bytes_ = 0;  // text of the reply in hand (or, with nothing expected, since)
  size_t line_limit_ = kMaxReplyLineBytes;
  std::string partial_;  // the start of a line whose CR LF has not arrived
  uint64_t literal_left_ = 0;
  bool unread_after_line_ = false;  // bytes follow the line being handled
  bool too_long_ = false;
  char receive_buffer_[4096];
};

}  // namespace envoy
