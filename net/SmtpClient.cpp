#include "net/SmtpClient.h"

#include <chrono>
#include <cstdlib>
#include <new>

#include "net/NetErrors.h"
#include "net/ReportText.h"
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

    {S::kAwaitQuitReply,     R::kOk,     nullptr,             &SmtpClient::Hangup,          S::kDone},
    {S::kAwaitQuitReply,     R::kError,  nullptr,             &SmtpClient::Hangup,          S::kDone},
    {S::kAwaitQuitReply,     R::kClosed, nullptr,             &SmtpClient::Finish,          S::kDone},
};
// clang-format on

namespace {

bool HoldsLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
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

SmtpClient::SmtpClient(int default_port, uint32_t timeout_ms)
    : LineConversation({"smtps", "smtp+starttls", default_port, kSmtpImplicitTlsPort},
                       timeout_ms) {}

SmtpClient::~SmtpClient() = default;

bool SmtpClient::SendMail(const std::string& host, const std::string& port_text,
                          const std::string& sender, const std::string& recipient,
                          const std::string& client_name, const std::string& message) {
  outcome_ = MailOutcome::kConnectFailed;
  refused_for_message_ = false;
  if (!IsReady()) return false;
  std::string().swap(wire_text_);
  if (HoldsLineBreakOrNul(host) || HoldsLineBreakOrNul(sender) || HoldsLineBreakOrNul(recipient) ||
      HoldsLineBreakOrNul(client_name)) {
    return false;
  }
  const bool starttls =
      SplitMailServerField(host, "smtps", "smtp+starttls").tls == TlsMode::kStartTls;
  state_ = starttls ? State::kAwaitTlsGreeting : State::kAwaitGreeting;
  sender_ = sender;
  recipient_ = recipient;
  client_name_ = client_name;
  try {
    wire_text_ = SmtpWireText(message);
  } catch (const std::bad_alloc&) {
    return false;  // no memory for the copy of the message
  }
  ServerShareSlot slot;
  if (!slot.Acquire(share_, ServerShareKey(host, static_cast<uint16_t>(std::atoi(port_text.c_str()))),
                    StopSignalInUse(),
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout()))) {
    SetLastError(StopSignalInUse() && StopSignalInUse()->Raised() ? kErrorStopped : kErrorWaitTimeout);
    return false;
  }
  const bool held = Run(host, port_text, Framing::kSmtpReply);
  std::string().swap(wire_text_);
  if (!held && (TlsFailed() || outcome_ == MailOutcome::kConnectFailed)) {
    outcome_ = MailOutcome::kConnectFailed;
  }
  if (LastError() == kErrorStopped && outcome_ != MailOutcome::kDelivered) {
    outcome_ = MailOutcome::kTemporary;
  }
  return outcome_ == MailOutcome::kDelivered;
}

ReplyClass SmtpClient::Classify(std::string_view status_line) const {
  const char expected = state_ == State::kAwaitDataReply ? '3' : '2';
  return !status_line.empty() && status_line[0] == expected ? ReplyClass::kOk : ReplyClass::kError;
}

void SmtpClient::OnReply(ReplyClass reply_class, const std::string& status_line) {
  reply_ = status_line;
  answered_state_ = state_;
  RunReplyTable(this, kTable, &state_, reply_class, [this](const char* text) {
    ReportText(FillReport(text));
    if (text == kSmtpClosedEarly) outcome_ = MailOutcome::kTemporary;
  });
}

std::string SmtpClient::FillReport(const char* text) const {
  const char* host = Host().c_str();
  if (text == kSmtpHeloRejected) return FormatText(kSmtpHeloRejected, client_name_.c_str(), host);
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
  ReportText(FormatText(kSmtpReplyTooLong, Host().c_str()));
  if (outcome_ != MailOutcome::kDelivered) outcome_ = MailOutcome::kTemporary;
}

void SmtpClient::OnTlsReady() {
  state_ = State::kAwaitHeloReply;
  SendHelo();
}

void SmtpClient::SendHelo() { SendCommand("HELO " + client_name_ + "\r\n", Framing::kSmtpReply); }

void SmtpClient::SendMailFrom() {
  SendCommand("MAIL FROM: <" + sender_ + ">\r\n", Framing::kSmtpReply);
}

void SmtpClient::SendRcpt() { SendCommand("RCPT TO: <" + recipient_ + ">\r\n", Framing::kSmtpReply); }

void SmtpClient::SendData() { SendCommand("DATA\r\n", Framing::kSmtpReply); }

// Text and end marker in one write.
void SmtpClient::SendText() { SendCommand(wire_text_, Framing::kSmtpReply); }

void SmtpClient::Delivered() {
  outcome_ = MailOutcome::kDelivered;
  MessageAccepted();
  Quit();
}

// A refusal that has been reported: 4xx may pass, anything else will not.
void SmtpClient::Refused() {
  outcome_ = !reply_.empty() && reply_[0] == '4' ? MailOutcome::kTemporary : MailOutcome::kPermanent;
  // The table has moved on to kAwaitQuitReply; the refused step is the one the reply answered.
  refused_for_message_ = outcome_ == MailOutcome::kTemporary &&
                         (answered_state_ == State::kAwaitRcptReply ||
                          answered_state_ == State::kAwaitDataReply ||
                          answered_state_ == State::kAwaitDataAccepted);
  Quit();
}

void SmtpClient::SendEhlo() {
  CollectContinuationLines(true);
  SendCommand("EHLO " + client_name_ + "\r\n", Framing::kSmtpReply);
}

void SmtpClient::RefuseTls(const char* reason) {
  ReportText(FormatText(kTlsHandshakeFailed, Host().c_str(), reason));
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
    if (refusal != nullptr) ReportText(FormatText(kTlsHandshakeFailed, Host().c_str(), refusal));
    outcome_ = MailOutcome::kConnectFailed;
    state_ = State::kAwaitQuitReply;
    Quit();
  }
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
