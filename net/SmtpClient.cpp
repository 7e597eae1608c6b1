#include "net/SmtpClient.h"

#include <new>

#include "net/HostLookup.h"
#include "net/NetErrors.h"
#include "net/ReportText.h"
#include "net/StartTlsStep.h"
#include "net/StateMachine.h"

namespace envoy {

using S = SmtpClient::State;

// The SMTP conversation. A pair without an entry changes nothing.
// clang-format off
const SmtpClient::Transition SmtpClient::kTransitions[] = {
    // state                  event                  action                      next
    {S::kAwaitGreeting,     Event::kLinesReceived, &SmtpClient::CheckGreeting, S::kAwaitHeloReply},
    {S::kAwaitGreeting,     Event::kClosed,        &SmtpClient::ClosedEarly,   S::kDone},

    {S::kAwaitHeloReply,    Event::kLinesReceived, &SmtpClient::CheckHelo,     S::kAwaitMailReply},
    {S::kAwaitHeloReply,    Event::kClosed,        &SmtpClient::ClosedEarly,   S::kDone},
    {S::kAwaitHeloReply,    Event::kFailed,        &SmtpClient::Quit,          S::kAwaitQuitReply},

    {S::kAwaitMailReply,    Event::kLinesReceived, &SmtpClient::CheckMail,     S::kAwaitRcptReply},
    {S::kAwaitMailReply,    Event::kClosed,        &SmtpClient::ClosedEarly,   S::kDone},
    {S::kAwaitMailReply,    Event::kFailed,        &SmtpClient::Quit,          S::kAwaitQuitReply},

    {S::kAwaitRcptReply,    Event::kLinesReceived, &SmtpClient::CheckRcpt,     S::kAwaitDataReply},
    {S::kAwaitRcptReply,    Event::kClosed,        &SmtpClient::ClosedEarly,   S::kDone},
    {S::kAwaitRcptReply,    Event::kFailed,        &SmtpClient::Quit,          S::kAwaitQuitReply},

    {S::kAwaitDataReply,    Event::kLinesReceived, &SmtpClient::CheckData,     S::kAwaitDataAccepted},
    {S::kAwaitDataReply,    Event::kClosed,        &SmtpClient::ClosedEarly,   S::kDone},
    {S::kAwaitDataReply,    Event::kFailed,        &SmtpClient::Quit,          S::kAwaitQuitReply},

    {S::kAwaitDataAccepted, Event::kLinesReceived, &SmtpClient::CheckAccepted, S::kFinishing},
    {S::kAwaitDataAccepted, Event::kClosed,        &SmtpClient::ClosedEarly,   S::kDone},
    {S::kAwaitDataAccepted, Event::kFailed,        &SmtpClient::Quit,          S::kAwaitQuitReply},

    {S::kFinishing,         Event::kLinesReceived, &SmtpClient::Quit,          S::kAwaitQuitReply},
    {S::kFinishing,         Event::kClosed,        &SmtpClient::Finish,        S::kDone},
    {S::kFinishing,         Event::kFailed,        &SmtpClient::Quit,          S::kAwaitQuitReply},
    {S::kFinishing,         Event::kCompleted,     &SmtpClient::Quit,          S::kAwaitQuitReply},

    {S::kAwaitQuitReply,    Event::kLinesReceived, &SmtpClient::Finish,        S::kDone},
    {S::kAwaitQuitReply,    Event::kClosed,        &SmtpClient::Finish,        S::kDone},
    {S::kAwaitQuitReply,    Event::kFailed,        &SmtpClient::Finish,        S::kDone},

    // smtp+starttls://: greeting, EHLO, STARTTLS, the handshake, then HELO inside TLS.
    {S::kAwaitTlsGreeting,  Event::kLinesReceived, &SmtpClient::CheckGreetingForTls, S::kAwaitEhloReply},
    {S::kAwaitTlsGreeting,  Event::kClosed,        &SmtpClient::ClosedEarly,   S::kDone},

    {S::kAwaitEhloReply,    Event::kLinesReceived, &SmtpClient::CheckEhlo,     S::kAwaitStartTlsReply},
    {S::kAwaitEhloReply,    Event::kClosed,        &SmtpClient::ClosedEarly,   S::kDone},
    {S::kAwaitEhloReply,    Event::kFailed,        &SmtpClient::Quit,          S::kAwaitQuitReply},

    {S::kAwaitStartTlsReply, Event::kLinesReceived, &SmtpClient::CheckStartTls, S::kAwaitTls},
    {S::kAwaitStartTlsReply, Event::kClosed,       &SmtpClient::ClosedEarly,   S::kDone},
    {S::kAwaitStartTlsReply, Event::kFailed,       &SmtpClient::Quit,          S::kAwaitQuitReply},

    {S::kAwaitTls,          Event::kTlsReady,      &SmtpClient::SendHelo,      S::kAwaitHeloReply},
    {S::kAwaitTls,          Event::kClosed,        &SmtpClient::ClosedEarly,   S::kDone},
    {S::kAwaitTls,          Event::kFailed,        &SmtpClient::Quit,          S::kAwaitQuitReply},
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
    : EventSocket(timeout_ms), default_port_(default_port) {}

SmtpClient::~SmtpClient() = default;

bool SmtpClient::SendMail(const std::string& host, const std::string& port_text,
                          const std::string& sender, const std::string& recipient,
                          const std::string& client_name, const std::string& message) {
  outcome_ = MailOutcome::kConnectFailed;
  if (!IsReady()) return false;
  reply_lines_.DropPending();
  reply_lines_.ClearLines();
  std::string().swap(wire_text_);
  state_ = State::kAwaitGreeting;
  tls_refused_ = false;
  collecting_ehlo_ = false;
  reply_lines_.SetDropContinuationLines(true);

  if (HoldsLineBreakOrNul(host) || HoldsLineBreakOrNul(sender) || HoldsLineBreakOrNul(recipient) ||
      HoldsLineBreakOrNul(client_name)) {
    return false;
  }
  MailServerField field = SplitMailServerField(host, "smtps", "smtp+starttls");
  tls_mode_ = field.tls;
  if (tls_mode_ == TlsMode::kStartTls) state_ = State::kAwaitTlsGreeting;
  host_ = field.host;
  sender_ = sender;
  recipient_ = recipient;
  client_name_ = client_name;
  try {
    wire_text_ = SmtpWireText(message);
  } catch (const std::bad_alloc&) {
    return false;  // no memory for the copy of the message
  }

  int port = PortFromText(port_text,
                          tls_mode_ == TlsMode::kImplicit ? kSmtpImplicitTlsPort : default_port_);
  ServerAddress address;
  if (!ResolveServer(host_, port, &address)) {
    SetLastError(kErrorAddressNotAvailable);
    return false;
  }
  SetImplicitTls(tls_mode_ == TlsMode::kImplicit, UnbracketedHost(host_));
  ConnectAndRun(address.get(), address.length);
  if (TlsFailed()) {
    ReportText(FormatText(kTlsHandshakeFailed, host_.c_str(), TlsFailure().c_str()));
    outcome_ = MailOutcome::kConnectFailed;
    return false;
  }
  if (tls_refused_) outcome_ = MailOutcome::kConnectFailed;
  if (LastError() == kErrorStopped && outcome_ != MailOutcome::kDelivered) {
    outcome_ = MailOutcome::kTemporary;
  }
  return outcome_ == MailOutcome::kDelivered;
}

bool SmtpClient::OnConnect() {
  std::lock_guard<std::mutex> guard(lock_);
  outcome_ = MailOutcome::kTemporary;  // from here on, anything short of 2xx is not final
  return true;
}

bool SmtpClient::OnReceive() {
  std::lock_guard<std::mutex> guard(lock_);
  ptrdiff_t count = 0;
  if (!Receive(receive_buffer_, sizeof receive_buffer_, &count)) return false;
  if (count <= 0) return true;
  if (reply_lines_.Append(receive_buffer_, static_cast<size_t>(count)) > 0) {
    // The EHLO reply is judged once its final line has arrived.
    if (collecting_ehlo_) {
      const std::string& last = reply_lines_.Back();
      if (last.size() >= 4 && last[3] == '-') return true;
    }
    Run(Event::kLinesReceived);
  }
  return true;
}

bool SmtpClient::OnTlsStarted() {
  std::lock_guard<std::mutex> guard(lock_);
  Run(Event::kTlsReady);
  return true;
}

void SmtpClient::OnClose() {
  std::lock_guard<std::mutex> guard(lock_);
  Run(Event::kClosed);
}

void SmtpClient::Run(Event event) { RunTransitions(this, kTransitions, &state_, event); }

void SmtpClient::Refuse(const std::string& report) {
  ReportText(report);
  const bool temporary = reply_lines_.HasLine() && !reply_lines_.Front().empty() &&
                         reply_lines_.Front()[0] == '4';
  outcome_ = temporary ? MailOutcome::kTemporary : MailOutcome::kPermanent;
}

bool SmtpClient::Accepted(char digit) const {
  return reply_lines_.HasLine() && !reply_lines_.Front().empty() &&
         reply_lines_.Front()[0] == digit;
}

SmtpClient::Event SmtpClient::CheckGreeting() {
  if (!Accepted('2')) {
    Refuse(FormatText(kSmtpBadGreeting, host_.c_str()));
    return Event::kFailed;
  }
  reply_lines_.ClearLines();
  Send("HELO " + client_name_ + "\r\n");
  return Event::kNone;
}

SmtpClient::Event SmtpClient::CheckGreetingForTls() {
  if (!Accepted('2')) {
    Refuse(FormatText(kSmtpBadGreeting, host_.c_str()));
    return Event::kFailed;
  }
  reply_lines_.ClearLines();
  collecting_ehlo_ = true;
  reply_lines_.SetDropContinuationLines(false);
  Send("EHLO " + client_name_ + "\r\n");
  return Event::kNone;
}

void SmtpClient::RefuseTls(const char* reason) {
  ReportText(FormatText(kTlsHandshakeFailed, host_.c_str(), reason));
  tls_refused_ = true;
}

SmtpClient::Event SmtpClient::CheckEhlo() {
  collecting_ehlo_ = false;
  reply_lines_.SetDropContinuationLines(true);
  const std::string& last = reply_lines_.Back();
  if (last.empty() || last[0] != '2') {
    RefuseTls(kSmtpEhloRefused);
    return Event::kFailed;
  }
  // Every line after the first names one extension: "250-STARTTLS" or "250 STARTTLS".
  bool offered = false;
  bool first = true;
  while (reply_lines_.HasLine()) {
    std::string keyword = reply_lines_.Front().size() > 4 ? reply_lines_.Front().substr(4) : "";
    reply_lines_.PopFront();
    keyword = keyword.substr(0, keyword.find(' '));
    for (char& c : keyword) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (!first && keyword == "STARTTLS") offered = true;
    first = false;
  }
  if (!offered) {
    RefuseTls(kSmtpStartTlsNotOffered);
    return Event::kFailed;
  }
  Send("STARTTLS\r\n");
  return Event::kNone;
}

SmtpClient::Event SmtpClient::CheckStartTls() {
  if (!Accepted('2')) {
    RefuseTls(kSmtpStartTlsRefused);
    return Event::kFailed;
  }
  const char* refusal = nullptr;
  if (!SwitchToTls(this, &reply_lines_, host_, &refusal)) {
    if (refusal != nullptr) RefuseTls(refusal);
    tls_refused_ = true;
    return Event::kFailed;
  }
  return Event::kNone;
}

SmtpClient::Event SmtpClient::SendHelo() {
  reply_lines_.ClearLines();
  Send("HELO " + client_name_ + "\r\n");
  return Event::kNone;
}

SmtpClient::Event SmtpClient::CheckHelo() {
  if (!Accepted('2')) {
    Refuse(FormatText(kSmtpHeloRejected, client_name_.c_str(), host_.c_str()));
    return Event::kFailed;
  }
  reply_lines_.ClearLines();
  Send("MAIL FROM: <" + sender_ + ">\r\n");
  return Event::kNone;
}

SmtpClient::Event SmtpClient::CheckMail() {
  if (!Accepted('2')) {
    Refuse(FormatText(kSmtpMailRejected, host_.c_str(), sender_.c_str()));
    return Event::kFailed;
  }
  reply_lines_.ClearLines();
  Send("RCPT TO: <" + recipient_ + ">\r\n");
  return Event::kNone;
}

SmtpClient::Event SmtpClient::CheckRcpt() {
  if (!Accepted('2')) {
    Refuse(FormatText(kSmtpRcptRejected, host_.c_str(), recipient_.c_str()));
    return Event::kFailed;
  }
  reply_lines_.ClearLines();
  Send("DATA\r\n");
  return Event::kNone;
}

SmtpClient::Event SmtpClient::CheckData() {
  if (!Accepted('3')) {
    Refuse(FormatText(kSmtpDataRejected, host_.c_str()));
    return Event::kFailed;
  }
  reply_lines_.ClearLines();
  Send(wire_text_);  // text and end marker in one write
  return Event::kNone;
}

SmtpClient::Event SmtpClient::CheckAccepted() {
  if (!Accepted('2')) {
    Refuse(FormatText(kSmtpTransferFailed, host_.c_str()));
    return Event::kFailed;
  }
  reply_lines_.ClearLines();
  outcome_ = MailOutcome::kDelivered;
  return Event::kCompleted;
}

SmtpClient::Event SmtpClient::Quit() {
  reply_lines_.ClearLines();
  Send("QUIT\r\n");
  return Event::kNone;
}

// The server closed before its verdict on the message: it has not taken it.
SmtpClient::Event SmtpClient::ClosedEarly() {
  ReportText(FormatText(kSmtpClosedEarly, host_.c_str()));
  reply_lines_.ClearLines();
  return Event::kNone;
}

SmtpClient::Event SmtpClient::Finish() {
  reply_lines_.ClearLines();
  return Event::kNone;
}

}  // namespace envoy
