#include "net/SmtpClient.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "net/AccessTokenSource.h"
#include "net/ConnectionFailure.h"
#include "net/NetErrors.h"
#include "net/ReportText.h"
#include "net/Sasl.h"
#include "net/StopSignal.h"
#include "platform/AsciiCase.h"

namespace envoy {

using S = SmtpClient::State;
using R = ReplyClass;

// The SMTP conversation: for the reply that completed in a state, the report to make, the
// action, and the next state. A pair without a row changes nothing.
// clang-format off
const SmtpClient::Row SmtpClient::kTable[] = {
    // state                  reply       report               action                        next
    {S::kAwaitGreeting,      R::kOk,     nullptr,             &SmtpClient::SendHelo,        S::kAwaitHeloReply},
    {S::kAwaitGreeting,      R::kError,  kSmtpBadGreeting,    &SmtpClient::Refused,         S::kAwaitQuitReply},
    {S::kAwaitGreeting,      R::kClosed, kSmtpClosedEarly,    &SmtpClient::Finish,          S::kDone},

    // smtp+starttls://: greeting, EHLO, STARTTLS, the handshake (OnTlsReady sends HELO).
    {S::kAwaitTlsGreeting,   R::kOk,     nullptr,             &SmtpClient::SendEhlo,        S::kAwaitEhloReply},
    {S::kAwaitTlsGreeting,   R::kError,  kSmtpBadGreeting,    &SmtpClient::Refused,         S::kAwaitQuitReply},
    {S::kAwaitTlsGreeting,   R::kClosed, kSmtpClosedEarly,    &SmtpClient::Finish,          S::kDone},
    {S::kAwaitEhloReply,     R::kOk,     nullptr,             &SmtpClient::CheckEhlo,       S::kAwaitStartTlsReply},
    {S::kAwaitEhloReply,     R::kError,  nullptr,             &SmtpClient::RefuseEhlo,      S::kAwaitQuitReply},
    {S::kAwaitEhloReply,     R::kClosed, kSmtpClosedEarly,    &SmtpClient::Finish,          S::kDone},
    {S::kAwaitStartTlsReply, R::kOk,     nullptr,             &SmtpClient::StartTlsNow,     S::kAwaitTls},
    {S::kAwaitStartTlsReply, R::kError,  nullptr,             &SmtpClient::RefuseStartTls,  S::kAwaitQuitReply},
    {S::kAwaitStartTlsReply, R::kClosed, kSmtpClosedEarly,    &SmtpClient::Finish,          S::kDone},
    {S::kAwaitTls,           R::kClosed, kSmtpClosedEarly,    &SmtpClient::Finish,          S::kDone},

    // With a user to sign in: EHLO instead of HELO, then AUTH (OnTlsReady sends EHLO after
    // STARTTLS), then MAIL FROM.
    {S::kAwaitAuthGreeting,  R::kOk,     nullptr,             &SmtpClient::SendAuthEhlo,    S::kAwaitAuthEhloReply},
    {S::kAwaitAuthGreeting,  R::kError,  kSmtpBadGreeting,    &SmtpClient::Refused,         S::kAwaitQuitReply},
    {S::kAwaitAuthGreeting,  R::kClosed, kSmtpClosedEarly,    &SmtpClient::Finish,          S::kDone},
    {S::kAwaitAuthEhloReply, R::kOk,     nullptr,             &SmtpClient::StartAuth,       S::kAwaitAuthReply},
    {S::kAwaitAuthEhloReply, R::kError,  kSmtpEhloRejected,   &SmtpClient::Refused,         S::kAwaitQuitReply},
    {S::kAwaitAuthEhloReply, R::kClosed, kSmtpClosedEarly,    &SmtpClient::Finish,          S::kDone},
    {S::kAwaitAuthReply,     R::kOk,     nullptr,             &SmtpClient::ContinueAuth,    S::kAwaitMailReply},
    {S::kAwaitAuthReply,     R::kError,  nullptr,             &SmtpClient::AuthRefused,     S::kAwaitQuitReply},
    {S::kAwaitAuthReply,     R::kClosed, kSmtpClosedEarly,    &SmtpClient::Finish,          S::kDone},

    {S::kAwaitHeloReply,     R::kOk,     nullptr,             &SmtpClient::SendMailFrom,    S::kAwaitMailReply},
    {S::kAwaitHeloReply,     R::kError,  kSmtpHeloRejected,   &SmtpClient::Refused,         S::kAwaitQuitReply},
    {S::kAwaitHeloReply,     R::kClosed, kSmtpClosedEarly,    &SmtpClient::Finish,          S::kDone},

    {S::kAwaitMailReply,     R::kOk,     nullptr,             &SmtpClient::SendRcpt,        S::kAwaitRcptReply},
    {S::kAwaitMailReply,     R::kError,  kSmtpMailRejected,   &SmtpClient::Refused,         S::kAwaitQuitReply},
    {S::kAwaitMailReply,     R::kClosed, kSmtpClosedEarly,    &SmtpClient::Finish,          S::kDone},

    {S::kAwaitRcptReply,     R::kOk,     nullptr,             &SmtpClient::SendData,        S::kAwaitDataReply},
    {S::kAwaitRcptReply,     R::kError,  kSmtpRcptRejected,   &SmtpClient::Refused,         S::kAwaitQuitReply},
    {S::kAwaitRcptReply,     R::kClosed, kSmtpClosedEarly,    &SmtpClient::Finish,          S::kDone},

    {S::kAwaitDataReply,     R::kOk,     nullptr,             &SmtpClient::SendText,        S::kAwaitDataAccepted},
    {S::kAwaitDataReply,     R::kError,  kSmtpDataRejected,   &SmtpClient::Refused,         S::kAwaitQuitReply},
    {S::kAwaitDataReply,     R::kClosed, kSmtpClosedEarly,    &SmtpClient::Finish,          S::kDone},

    {S::kAwaitDataAccepted,  R::kOk,     nullptr,             &SmtpClient::Delivered,       S::kAwaitQuitReply},
    {S::kAwaitDataAccepted,  R::kError,  kSmtpTransferFailed, &SmtpClient::Refused,         S::kAwaitQuitReply},
    {S::kAwaitDataAccepted,  R::kClosed, kSmtpClosedEarly,    &SmtpClient::Finish,          S::kDone},

    // Several messages per conversation: RSET after a refused one, then kept for the next.
    {S::kAwaitResetReply,    R::kOk,     nullptr,             &SmtpClient::KeepOpen,        S::kKept},
    {S::kAwaitResetReply,    R::kError,  nullptr,             &SmtpClient::Quit,            S::kAwaitQuitReply},
    {S::kAwaitResetReply,    R::kClosed, nullptr,             &SmtpClient::Finish,          S::kDone},
    {S::kKept,               R::kClosed, nullptr,             &SmtpClient::Finish,          S::kDone},

    {S::kAwaitQuitReply,     R::kOk,     nullptr,             &SmtpClient::Hangup,          S::kDone},
    {S::kAwaitQuitReply,     R::kError,  nullptr,             &SmtpClient::Hangup,          S::kDone},
    {S::kAwaitQuitReply,     R::kClosed, nullptr,             &SmtpClient::Finish,          S::kDone},
};
// clang-format on

namespace {

bool HoldsLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool HoldsControl(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The reply code and the enhanced status code of a reply ("535 5.7.8"): what a report may
// quote of it. The text after them is the server's and is left out.
std::string ReplyCodes(const std::string& reply) {
  size_t end = 0;
  while (end < reply.size() && end < 16 &&
         ((reply[end] >= '0' && reply[end] <= '9') || reply[end] == '.' ||
          (reply[end] == ' ' && end + 1 < reply.size() && reply[end + 1] >= '0' &&
           reply[end + 1] <= '9'))) {
    ++end;
  }
  return end == 0 ? "none" : reply.substr(0, end);
}

}  // namespace

std::string SmtpWireText(const std::string& message) {
  std::string wire;
  wire.reserve(message.size() + message.size() / 32 + 8);
  bool line_start = true;
  for (size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (line_start && c == '.') wire.push_back('.');
    if (c == '\r' || c == '\n') {
      // CR LF, a bare CR and a bare LF all end a line, and all go out as CR LF.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      wire.append("\r\n");
      line_start = true;
    } else {
      wire.push_back(c);
      line_start = false;
    }
  }
  wire.append(line_start ? ".\r\n" : "\r\n.\r\n");
  return wire;
}

// Ends the kept conversations of every SmtpClient once they have been idle for their limit. One
// thread for the process at most, started when a conversation is kept and none runs; it ends when
// it wakes and finds none kept (so that a stopping process has none of it left). A client hands
// its kept conversation over (Watch) at the end of a SendMail and takes it back (Unwatch) before
// anything else touches it, so the connection is used by one thread at a time, the lock ordering
// the two.
class SmtpIdleCloser {
 public:
  static SmtpIdleCloser& Get() {
    static SmtpIdleCloser* closer = new SmtpIdleCloser;  // outlives every client: never deleted
    return *closer;
  }
  void Watch(SmtpClient* client, std::chrono::steady_clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    watched_[client] = deadline;
    // The closer sleeps until its earliest deadline: woken only for an earlier one.
    if (deadline < next_) wake_.notify_one();
  }
  // After it, the client's kept conversation is its own again, or closed (Parked() false).
  void Unwatch(const SmtpClient* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_.erase(const_cast<SmtpClient*>(client));
  }
  bool Kept(const SmtpClient* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    return client->Parked();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      auto next = std::chrono::steady_clock::time_point::max();
      for (auto it = watched_.begin(); it != watched_.end();) {
        if (it->second <= now) {
          it->first->CloseIdle();
          it = watched_.erase(it);
        } else {
          next = std::min(next, it->second);
          ++it;
        }
      }
      if (watched_.empty()) {
        started_ = false;  // the next Watch starts a thread again
        return;
      }
      next_ = next;
      wake_.wait_until(lock, next);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<SmtpClient*, std::chrono::steady_clock::time_point> watched_;  // guarded by mutex_
  bool started_ = false;                                                  // guarded by mutex_
  // When the closer wakes next by itself; guarded by mutex_.
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::time_point::min();
};

SmtpClient::SmtpClient(int default_port, uint32_t timeout_ms)
    : LineConversation({"smtps", "smtp+starttls", default_port, kSmtpImplicitTlsPort}, timeout_ms),
      default_port_(default_port) {}

void SmtpClient::SetSignIn(SmtpSignIn sign_in) {
  CloseKeptConversation();  // it signed in as the old one
  sign_in_ = std::move(sign_in);
}

SmtpClient::~SmtpClient() {
  SmtpIdleCloser::Get().Unwatch(this);
  ClosePark();
}

bool SmtpClient::ConversationKept() const { return SmtpIdleCloser::Get().Kept(this); }

void SmtpClient::CloseIdle() {
  if (!Parked()) return;
  // Plain TCP: QUIT, not waited for. Its bytes go straight to the socket, past the
  // conversation's own state, which the session's thread may read meanwhile.
  if (!TlsActive()) send(ParkedFd(), "QUIT\r\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
  ClosePark();
  slot_.Reset();
}

bool SmtpClient::SendMail(const std::string& host, const std::string& port_text,
                          const std::string& sender, const std::string& recipient,
                          const std::string& client_name, const std::string& message) {
  outcome_ = MailOutcome::kConnectFailed;
  refused_for_message_ = false;
  refusal_codes_.clear();
  token_refused_ = false;
  token_retry_left_ = true;
  std::string().swap(token_);
  if (!IsReady()) return false;
  std::string().swap(wire_text_);
  if (HoldsLineBreakOrNul(host) || HoldsLineBreakOrNul(sender) || HoldsLineBreakOrNul(recipient) ||
      HoldsLineBreakOrNul(client_name)) {
    return false;
  }
  signing_in_ = !sign_in_.user.empty();
  if (signing_in_ && HoldsControl(sign_in_.user)) return false;
  const std::string share_key =
      ServerShareKey(host, static_cast<uint16_t>(std::atoi(port_text.c_str())));
  const bool kept = KeepsFor(host, port_text, client_name, share_key);
  sender_ = sender;
  recipient_ = recipient;
  client_name_ = client_name;
  try {
    wire_text_ = SmtpWireText(message);
  } catch (const std::bad_alloc&) {
    return false;  // no memory for the copy of the message
  }
  bool held = false;
  if (kept && ContinueKept(&held)) {
    FinishSend(host, port_text, client_name);
    return outcome_ == MailOutcome::kDelivered;
  }
  held = false;
  signed_in_ = false;
  if (!slot_.Acquire(share_, share_key, StopSignalInUse(),
                     std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout()))) {
    SetLastError(StopSignalInUse() && StopSignalInUse()->Raised() ? kErrorStopped
                                                                  : kErrorWaitTimeout);
    return false;
  }
  if (!signing_in_ || PrepareSignIn(host, port_text)) {
    held = Converse(host, port_text);
    // A token the server refused may only have expired early: once more, with a fresh one.
    if (token_refused_ && token_retry_left_) {
      sign_in_.tokens->Rejected(token_);
      token_refused_ = false;
      token_retry_left_ = false;
      outcome_ = MailOutcome::kConnectFailed;
      held = FetchToken() && Converse(host, port_text);
      // A second refusal is final; Converse has reported it.
      if (token_refused_) sign_in_.tokens->Rejected(token_);
    }
  }
  if (!held && (TlsFailed() || outcome_ == MailOutcome::kConnectFailed)) {
    outcome_ = MailOutcome::kConnectFailed;
  }
  FinishSend(host, port_text, client_name);
  return outcome_ == MailOutcome::kDelivered;
}

void SmtpClient::FinishSend(const std::string& host, const std::string& port_text,
                            const std::string& client_name) {
  std::string().swap(wire_text_);
  std::string().swap(token_);
  if (LastError() == kErrorStopped && outcome_ != MailOutcome::kDelivered) {
    outcome_ = MailOutcome::kTemporary;
  }
  // Another connection waiting for a slot of this server is let in before the next message.
  if (Parked() && share_ != nullptr &&
      share_->Waiting(ServerShareKey(host, static_cast<uint16_t>(std::atoi(port_text.c_str())))) >
          0) {
    CloseKeptConversation();
  }
  if (!Parked()) {
    slot_.Reset();
    return;
  }
  kept_host_ = host;
  kept_port_ = port_text;
  kept_client_ = client_name;
  kept_since_ = std::chrono::steady_clock::now();
  SmtpIdleCloser::Get().Watch(this, kept_since_ + std::chrono::milliseconds(kept_idle_limit_ms_));
}

bool SmtpClient::KeepsFor(const std::string& host, const std::string& port_text,
                          const std::string& client_name, const std::string& share_key) {
  SmtpIdleCloser::Get().Unwatch(this);
  if (!Parked()) return false;
  bool usable = host == kept_host_ && port_text == kept_port_ && client_name == kept_client_ &&
                std::chrono::steady_clock::now() - kept_since_ <
                    std::chrono::milliseconds(kept_idle_limit_ms_) &&
                (share_ == nullptr || share_->Waiting(share_key) == 0);
  if (usable) {
    // Anything the server sent meanwhile (a 421 before it goes, its close) ends the kept one.
    pollfd descriptor{ParkedFd(), POLLIN, 0};
    usable = poll(&descriptor, 1, 0) == 0;
  }
  if (!usable) CloseKeptConversation();
  return usable;
}

bool SmtpClient::ContinueKept(bool* held) {
  reusing_ = true;
  text_sent_ = false;
  kept_gone_ = false;
  outcome_ = MailOutcome::kTemporary;
  SetParkable(false);
  state_ = State::kAwaitMailReply;
  SendMailFrom();
  *held = Continue();
  reusing_ = false;
  if (text_sent_) return true;
  const bool gone =
      kept_gone_ || (!*held && LastError() != kErrorWaitTimeout && LastError() != kErrorStopped);
  if (!gone) return true;
  ClosePark();
  outcome_ = MailOutcome::kConnectFailed;
  refused_for_message_ = false;
  refusal_codes_.clear();
  return false;
}

void SmtpClient::CloseKeptConversation() {
  SmtpIdleCloser::Get().Unwatch(this);
  if (Parked()) {
    SetParkable(false);
    state_ = State::kAwaitQuitReply;
    Quit();
    Continue();
    ClosePark();
  }
  slot_.Reset();
}

std::string SmtpClient::LastFailureText() const {
  if (outcome_ == MailOutcome::kDelivered) return {};
  if (!refusal_codes_.empty()) return "reply " + refusal_codes_;
  if (LastError() == kErrorStopped) return "stopped";
  return std::string(outcome_ == MailOutcome::kConnectFailed ? "no connection: "
                                                             : "the conversation broke off: ") +
         ConnectionFailureReason(LastError(), TlsFailed());
}

bool SmtpClient::Converse(const std::string& host, const std::string& port_text) {
  const bool starttls =
      SplitMailServerField(host, "smtps", "smtp+starttls").tls == TlsMode::kStartTls;
  if (starttls) {
    state_ = State::kAwaitTlsGreeting;
  } else {
    state_ = signing_in_ ? State::kAwaitAuthGreeting : State::kAwaitGreeting;
  }
  auth_.End();
  signed_in_ = false;
  carried_ = 0;
  text_sent_ = false;
  const bool held = Run(host, port_text, Framing::kSmtpReply);
  auth_.End();
  return held;
}

bool SmtpClient::PrepareSignIn(const std::string& host, const std::string& port_text) {
  const MailServerField field = SplitMailServerField(host, "smtps", "smtp+starttls");
  server_name_ = field.host;
  server_port_ = PortFromText(
      port_text, field.tls == TlsMode::kImplicit ? kSmtpImplicitTlsPort : default_port_);
  if (field.tls == TlsMode::kPlain) {
    // Without TLS only a server on this very machine may see the credentials. The lookup is
    // the one the conversation then uses (EventSocket keeps it).
    ServerAddress address;
    if (!ResolveServerFor(field.host, server_port_, &address)) return false;
    if (!IsLoopbackAddress(address)) {
      Report(
          SignInReport(FormatText(kSmtpSignInInClear, field.host.c_str(), sign_in_.user.c_str())));
      return false;  // kConnectFailed: nothing was sent; the reply waits for a better setting
    }
  }
  return !sign_in_.oauth || FetchToken();
}

bool SmtpClient::FetchToken() {
  std::string().swap(token_);
  std::string err = "the entry has no token source";
  const StopSignal* stop = StopSignalInUse();
  bool got = sign_in_.tokens != nullptr && sign_in_.tokens->Token("", stop, &token_, &err);
  if (got && (token_.empty() || HoldsControl(token_))) {
    got = false;
    err = "the token endpoint gave a token that cannot be sent";
  }
  if (got) return true;
  std::string().swap(token_);
  if (stop != nullptr && stop->Raised()) {
    SetLastError(kErrorStopped);
    outcome_ = MailOutcome::kTemporary;
    return false;
  }
  Report(SignInReport(
      FormatText(kSmtpSignInNoToken, server_name_.c_str(), sign_in_.user.c_str(), err.c_str())));
  outcome_ = MailOutcome::kConnectFailed;  // no conversation was held
  return false;
}

ReplyClass SmtpClient::Classify(std::string_view status_line) const {
  if (state_ == State::kAwaitAuthReply) {
    // 235 ends the exchange, 334 is a challenge that the mechanism answers.
    return !status_line.empty() && (status_line[0] == '2' || status_line[0] == '3')
               ? ReplyClass::kOk
               : ReplyClass::kError;
  }
  const char expected = state_ == State::kAwaitDataReply ? '3' : '2';
  return !status_line.empty() && status_line[0] == expected ? ReplyClass::kOk : ReplyClass::kError;
}

void SmtpClient::OnReply(ReplyClass reply_class, const std::string& status_line) {
  reply_ = status_line;
  answered_state_ = state_;
  RunReplyTable(this, kTable, &state_, reply_class, [this, reply_class](const char* text) {
    // A kept conversation that is gone before this message's text went out is no failure of the
    // message: it goes on a new conversation.
    if (reusing_ && !text_sent_ &&
        (reply_class == ReplyClass::kClosed || reply_.starts_with("421"))) {
      kept_gone_ = true;
      return;
    }
    Report(FillReport(text));
    if (text == kSmtpClosedEarly) outcome_ = MailOutcome::kTemporary;
    if ((text == kSmtpDataRejected || text == kSmtpTransferFailed) && !sign_in_.mailbox.empty()) {
      Report(FormatText(kSmtpDataRefusedBecause, Host().c_str(), sign_in_.mailbox.c_str(),
                        ReplyCodes(reply_).c_str()));
    }
  });
}

std::string SmtpClient::SignInReport(std::string text) const {
  if (sign_in_.mailbox.empty()) return text;
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text + ", for mailbox <" + sign_in_.mailbox + ">.";
}

std::string SmtpClient::FillReport(const char* text) const {
  const char* host = Host().c_str();
  if (text == kSmtpHeloRejected) return FormatText(kSmtpHeloRejected, client_name_.c_str(), host);
  if (text == kSmtpEhloRejected) return FormatText(kSmtpEhloRejected, client_name_.c_str(), host);
  if (text == kSmtpMailRejected) return FormatText(kSmtpMailRejected, host, sender_.c_str());
  if (text == kSmtpRcptRejected) return FormatText(kSmtpRcptRejected, host, recipient_.c_str());
  if (text == kSmtpDataRejected) return FormatText(kSmtpDataRejected, host);
  if (text == kSmtpTransferFailed) return FormatText(kSmtpTransferFailed, host);
  if (text == kSmtpClosedEarly) return FormatText(kSmtpClosedEarly, host);
  return FormatText(kSmtpBadGreeting, host);
}

void SmtpClient::OnConnected() {
  outcome_ = MailOutcome::kTemporary;  // from here on, anything short of 2xx is not final
}

void SmtpClient::OnLineTooLong() {
  Report(FormatText(kSmtpReplyTooLong, Host().c_str()));
  if (outcome_ != MailOutcome::kDelivered) outcome_ = MailOutcome::kTemporary;
}

void SmtpClient::OnTlsReady() {
  if (signing_in_) {
    // The extensions offered before TLS do not count (RFC 3207): EHLO again, inside TLS.
    state_ = State::kAwaitAuthEhloReply;
    SendAuthEhlo();
    return;
  }
  state_ = State::kAwaitHeloReply;
  SendHelo();
}

void SmtpClient::SendHelo() { SendCommand("HELO " + client_name_ + "\r\n", Framing::kSmtpReply); }

void SmtpClient::SendMailFrom() {
  if (sign_in_only_) {
    // As far as a probe goes: the server would take a mail now.
    outcome_ = MailOutcome::kDelivered;
    state_ = State::kAwaitQuitReply;
    Quit();
    return;
  }
  ++carried_;
  SendCommand("MAIL FROM: <" + sender_ + ">\r\n", Framing::kSmtpReply);
}

bool SmtpClient::SignInOnly(const std::string& host, const std::string& port_text,
                            const std::string& client_name) {
  CloseKeptConversation();  // the probe holds a conversation of its own, from the greeting
  sign_in_only_ = true;
  const bool ok = SendMail(host, port_text, "", "", client_name, "");
  sign_in_only_ = false;
  return ok;
}

void SmtpClient::SendRcpt() {
  SendCommand("RCPT TO: <" + recipient_ + ">\r\n", Framing::kSmtpReply);
}

void SmtpClient::SendData() { SendCommand("DATA\r\n", Framing::kSmtpReply); }

// Text and end marker in one write.
void SmtpClient::SendText() {
  text_sent_ = true;
  SendCommand(wire_text_, Framing::kSmtpReply);
}

void SmtpClient::Delivered() {
  outcome_ = MailOutcome::kDelivered;
  MessageAccepted();
  if (KeepAfterThis()) {
    state_ = State::kKept;
    KeepOpen();
    return;
  }
  Quit();
}

bool SmtpClient::KeepAfterThis() const {
  return carried_ < per_conversation_ && !reply_.starts_with("421");
}

// Nothing more is expected: the loop parks the connection (EventSocket.h) and SendMail returns.
void SmtpClient::KeepOpen() {
  Expect(Framing::kNone);
  SetParkable(true);
}

void SmtpClient::SendReset() { SendCommand("RSET\r\n", Framing::kSmtpReply); }

// A refusal that has been reported: 4xx may pass, anything else will not.
void SmtpClient::Refused() {
  outcome_ =
      !reply_.empty() && reply_[0] == '4' ? MailOutcome::kTemporary : MailOutcome::kPermanent;
  refusal_codes_ = ReplyCodes(reply_);
  // The table has moved on to kAwaitQuitReply; the refused step is the one the reply answered.
  refused_for_message_ =
      outcome_ == MailOutcome::kTemporary &&
      (answered_state_ == State::kAwaitRcptReply || answered_state_ == State::kAwaitDataReply ||
       answered_state_ == State::kAwaitDataAccepted);
  // A refused message ends its transaction, not the conversation: RSET, and on with the next.
  const bool transaction =
      answered_state_ == State::kAwaitMailReply || answered_state_ == State::kAwaitRcptReply ||
      answered_state_ == State::kAwaitDataReply || answered_state_ == State::kAwaitDataAccepted;
  if (transaction && KeepAfterThis()) {
    state_ = State::kAwaitResetReply;
    SendReset();
    return;
  }
  Quit();
}

void SmtpClient::SendEhlo() {
  CollectContinuationLines(true);
  SendCommand("EHLO " + client_name_ + "\r\n", Framing::kSmtpReply);
}

void SmtpClient::RefuseTls(const char* reason) {
  Report(FormatText(kTlsHandshakeFailed, Host().c_str(), reason));
  MarkTlsRefused();
  outcome_ = MailOutcome::kConnectFailed;
  Quit();
}

void SmtpClient::RefuseEhlo() {
  CollectContinuationLines(false);
  RefuseTls(kSmtpEhloRefused);
}

void SmtpClient::CheckEhlo() {
  CollectContinuationLines(false);
  // Every line after the first names one extension: "250-STARTTLS" or "250 STARTTLS".
  bool offered = false;
  const std::vector<std::string>& lines = ReplyLines();
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string keyword = lines[i].size() > 4 ? lines[i].substr(4) : "";
    keyword = keyword.substr(0, keyword.find(' '));
    if (EqualsIgnoringAsciiCase(keyword, "STARTTLS")) offered = true;
  }
  if (!offered) {
    state_ = State::kAwaitQuitReply;
    RefuseTls(kSmtpStartTlsNotOffered);
    return;
  }
  SendCommand("STARTTLS\r\n", Framing::kSmtpReply);
}

void SmtpClient::RefuseStartTls() { RefuseTls(kSmtpStartTlsRefused); }

void SmtpClient::StartTlsNow() {
  const char* refusal = nullptr;
  if (!BeginStartTls(&refusal)) {
    if (refusal != nullptr) Report(FormatText(kTlsHandshakeFailed, Host().c_str(), refusal));
    outcome_ = MailOutcome::kConnectFailed;
    state_ = State::kAwaitQuitReply;
    Quit();
  }
}

std::optional<SaslMechanism> SmtpClient::ChooseMechanism(const std::vector<std::string>& ehlo_lines,
                                                         bool oauth) {
  std::vector<std::string> offered;
  for (size_t i = 1; i < ehlo_lines.size(); ++i) {
    // "250-AUTH PLAIN LOGIN", or the older "250-AUTH=PLAIN LOGIN".
    const std::string& line = ehlo_lines[i];
    if (line.size() < 9 || !EqualsIgnoringAsciiCase(line.substr(4, 4), "AUTH") ||
        (line[8] != ' ' && line[8] != '=')) {
      continue;
    }
    size_t at = 9;
    while (at < line.size() && offered.size() < 64) {
      size_t end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      if (end > at) offered.push_back(line.substr(at, end - at));
      at = end + 1;
    }
  }
  SaslMechanism chosen = SaslMechanism::kPlain;
  if (!ChooseSaslMechanism(
          offered, oauth ? SaslCredential::kAccessToken : SaslCredential::kPassword, &chosen)) {
    return std::nullopt;
  }
  return chosen;
}

void SmtpClient::SendAuthEhlo() {
  CollectContinuationLines(true);
  SendCommand("EHLO " + client_name_ + "\r\n", Framing::kSmtpReply);
}

std::string SmtpClient::ExchangeSecret(SaslMechanism mechanism) const {
  if (!sign_in_.oauth) return sign_in_.password;
  // The user and the token were checked for control characters before the conversation.
  std::string message;
  SaslInitialResponse(mechanism, sign_in_.user, token_, UnbracketedHost(Host()), server_port_,
                      &message);
  return message;
}

void SmtpClient::StartAuth() {
  CollectContinuationLines(false);
  const std::optional<SaslMechanism> mechanism = ChooseMechanism(ReplyLines(), sign_in_.oauth);
  if (!mechanism) {
    Report(SignInReport(
        FormatText(kSmtpSignInNoMechanism, Host().c_str(), sign_in_.user.c_str(),
                   (std::string(SaslMechanismsNeeded(sign_in_.oauth ? SaslCredential::kAccessToken
                                                                    : SaslCredential::kPassword)) +
                    " is needed")
                       .c_str())));
    outcome_ = MailOutcome::kTemporary;
    state_ = State::kAwaitQuitReply;
    Quit();
    return;
  }
  static constexpr SaslProtocol kSmtpSasl = {.command = "AUTH",
                                             .longest_command_line = kSmtpMaxCommandLine};
  std::string secret = ExchangeSecret(*mechanism);
  const std::string command = auth_.Begin(kSmtpSasl, *mechanism, sign_in_.user, secret, true);
  std::string().swap(secret);
  SendCommand(command + "\r\n", Framing::kSmtpReply);
}

void SmtpClient::ContinueAuth() {
  if (reply_[0] == '2') {
    auth_.End();
    signed_in_ = true;
    if (signed_in_before_.insert(Host() + '\0' + sign_in_.user).second) {
      Report(SignInReport(FormatText(kSmtpSignedIn, Host().c_str(), sign_in_.user.c_str(),
                                     SaslMechanismName(auth_.mechanism()))));
    }
    SendMailFrom();
    return;
  }
  // A challenge (334): the table has moved on; the exchange goes on instead.
  state_ = State::kAwaitAuthReply;
  std::string_view challenge(reply_);
  challenge.remove_prefix(std::min<size_t>(challenge.size(), 4));
  std::string line;
  if (auth_.Challenge(challenge, &line) == SaslRounds::Next::kEnd) {
    // The server keeps the exchange going whatever the client says: cut off, for now.
    Report(SignInReport(FormatText(kSmtpSignInEndless, Host().c_str(), sign_in_.user.c_str(),
                                   SaslMechanismName(auth_.mechanism()))));
    outcome_ = MailOutcome::kTemporary;
    Hangup();
    return;
  }
  SendCommand(line + "\r\n", Framing::kSmtpReply);
}

void SmtpClient::AuthRefused() {
  const bool passing = !reply_.empty() && reply_[0] == '4';
  token_refused_ = !passing && sign_in_.oauth;
  outcome_ = passing ? MailOutcome::kTemporary : MailOutcome::kPermanent;
  refusal_codes_ = ReplyCodes(reply_);
  auth_.End();
  // A working sign-in after this one is reported again.
  signed_in_before_.erase(Host() + '\0' + sign_in_.user);
  // A refused token is reported only when a fresh one was refused too (SendMail retries).
  if (!token_refused_ || !token_retry_left_) {
    Report(SignInReport(FormatText(
        passing ? kSmtpSignInDeferred : kSmtpSignInRefused, Host().c_str(), sign_in_.user.c_str(),
        SaslMechanismName(auth_.mechanism()), ReplyCodes(reply_).c_str())));
  }
  Quit();
}

void SmtpClient::Quit() { SendCommand("QUIT\r\n", Framing::kSmtpReply); }

void SmtpClient::Finish() { Expect(Framing::kNone); }

// The reply to QUIT ends the conversation: the client closes at once instead of waiting for the
// server's close, as any SMTP client may (the same bytes cross the wire; one wait less).
void SmtpClient::Hangup() {
  Finish();
  EndConversation();
}

}  // namespace envoy
