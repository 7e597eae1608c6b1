#include "net/Pop3Client.h"

#include "net/HostLookup.h"
#include "net/NetErrors.h"
#include "net/ReportText.h"
#include "net/StartTlsStep.h"
#include "net/StateMachine.h"

namespace envoy {

using S = Pop3Client::State;

// The POP3 conversation. A pair without an entry changes nothing.
// clang-format off
const Pop3Client::Transition Pop3Client::kTransitions[] = {
    // state                event                   action                       next
    {S::kAwaitGreeting,   Event::kLinesReceived,   &Pop3Client::CheckGreeting,  S::kAwaitUserReply},
    {S::kAwaitGreeting,   Event::kClosed,          &Pop3Client::Finish,         S::kDone},

    {S::kAwaitUserReply,  Event::kLinesReceived,   &Pop3Client::CheckUser,      S::kAwaitPassReply},
    {S::kAwaitUserReply,  Event::kClosed,          &Pop3Client::Finish,         S::kDone},
    {S::kAwaitUserReply,  Event::kFailed,          &Pop3Client::Quit,           S::kAwaitQuitReply},

    {S::kAwaitPassReply,  Event::kLinesReceived,   &Pop3Client::CheckPass,      S::kAwaitStatReply},
    {S::kAwaitPassReply,  Event::kClosed,          &Pop3Client::Finish,         S::kDone},
    {S::kAwaitPassReply,  Event::kFailed,          &Pop3Client::Quit,           S::kAwaitQuitReply},

    {S::kAwaitStatReply,  Event::kLinesReceived,   &Pop3Client::NextMessage,    S::kAwaitRetrReply},
    {S::kAwaitStatReply,  Event::kClosed,          &Pop3Client::Finish,         S::kDone},
    {S::kAwaitStatReply,  Event::kFailed,          &Pop3Client::Quit,           S::kAwaitQuitReply},

    {S::kAwaitRetrReply,  Event::kLinesReceived,   &Pop3Client::CollectMessage, S::kReadingMessage},
    {S::kAwaitRetrReply,  Event::kClosed,          &Pop3Client::Finish,         S::kDone},
    {S::kAwaitRetrReply,  Event::kFailed,          &Pop3Client::Quit,           S::kAwaitQuitReply},
    {S::kAwaitRetrReply,  Event::kNoMoreMessages,  &Pop3Client::Quit,           S::kAwaitQuitReply},

    {S::kReadingMessage,  Event::kLinesReceived,   &Pop3Client::CollectMessage, S::kReadingMessage},
    {S::kReadingMessage,  Event::kClosed,          &Pop3Client::Finish,         S::kDone},
    {S::kReadingMessage,  Event::kFailed,          &Pop3Client::Quit,           S::kAwaitQuitReply},
    {S::kReadingMessage,  Event::kMessageComplete, &Pop3Client::DeleteMessage,  S::kAwaitDeleReply},
    {S::kReadingMessage,  Event::kMessageKept,     &Pop3Client::SkipMessage,    S::kAwaitRetrReply},

    {S::kAwaitDeleReply,  Event::kLinesReceived,   &Pop3Client::NextMessage,    S::kAwaitRetrReply},
    {S::kAwaitDeleReply,  Event::kClosed,          &Pop3Client::Finish,         S::kDone},

    {S::kAwaitQuitReply,  Event::kLinesReceived,   &Pop3Client::Finish,         S::kDone},
    {S::kAwaitQuitReply,  Event::kClosed,          &Pop3Client::Finish,         S::kDone},

    // pop3+starttls://: greeting, STLS, the handshake, then USER inside TLS.
    {S::kAwaitTlsGreeting, Event::kLinesReceived,  &Pop3Client::CheckGreetingForTls, S::kAwaitStlsReply},
    {S::kAwaitTlsGreeting, Event::kClosed,         &Pop3Client::Finish,         S::kDone},

    {S::kAwaitStlsReply,  Event::kLinesReceived,   &Pop3Client::CheckStls,      S::kAwaitTls},
    {S::kAwaitStlsReply,  Event::kClosed,          &Pop3Client::Finish,         S::kDone},
    {S::kAwaitStlsReply,  Event::kFailed,          &Pop3Client::Quit,           S::kAwaitQuitReply},

    {S::kAwaitTls,        Event::kTlsReady,        &Pop3Client::SendUser,       S::kAwaitUserReply},
    {S::kAwaitTls,        Event::kClosed,          &Pop3Client::Finish,         S::kDone},
    {S::kAwaitTls,        Event::kFailed,          &Pop3Client::Quit,           S::kAwaitQuitReply},
};
// clang-format on

Pop3Client::Pop3Client(int default_port, uint32_t timeout_ms)
    : EventSocket(timeout_ms), default_port_(default_port) {}

Pop3Client::~Pop3Client() = default;

bool Pop3Client::Connect(const std::string& host, const std::string& port_text,
                         const std::string& mailbox, const std::string& password) {
  if (!IsReady()) return false;
  reply_lines_.DropPending();
  reply_lines_.ClearLines();
  retrieved_.clear();
  current_message_.clear();
  remaining_ = 0;
  current_number_ = 0;
  lines_in_reply_ = 0;
  tls_refused_ = false;
  quit_withheld_ = false;

  MailServerField field = SplitMailServerField(host, "pop3s", "pop3+starttls");
  tls_mode_ = field.tls;
  state_ = tls_mode_ == TlsMode::kStartTls ? State::kAwaitTlsGreeting : State::kAwaitGreeting;
  mailbox_ = mailbox;
  password_ = password;
  host_ = field.host;
  int port = PortFromText(port_text,
                          tls_mode_ == TlsMode::kImplicit ? kPop3ImplicitTlsPort : default_port_);
  ServerAddress address;
  if (!ResolveServer(host_, port, &address)) {
    SetLastError(kErrorAddressNotAvailable);
    return false;
  }
  SetImplicitTls(tls_mode_ == TlsMode::kImplicit, UnbracketedHost(host_));
  bool result = ConnectAndRun(address.get(), address.length);
  if (TlsFailed()) {
    ReportText(FormatText(kTlsHandshakeFailed, host_.c_str(), TlsFailure().c_str()));
    return false;
  }
  return result && !tls_refused_;
}

bool Pop3Client::OnReceive() {
  std::lock_guard<std::mutex> guard(lock_);
  ptrdiff_t count = 0;
  if (!Receive(receive_buffer_, sizeof receive_buffer_, &count)) return false;
  if (count <= 0) return true;
  if (reply_lines_.Append(receive_buffer_, static_cast<size_t>(count)) > 0) {
    Run(Event::kLinesReceived);
  }
  return !quit_withheld_;
}

void Pop3Client::OnClose() {
  std::lock_guard<std::mutex> guard(lock_);
  Run(Event::kClosed);
}

bool Pop3Client::OnTlsStarted() {
  std::lock_guard<std::mutex> guard(lock_);
  Run(Event::kTlsReady);
  return true;
}

void Pop3Client::Run(Event event) { RunTransitions(this, kTransitions, &state_, event); }

bool Pop3Client::Accepted() const {
  return reply_lines_.HasLine() && !reply_lines_.Front().empty() && reply_lines_.Front()[0] == '+';
}

void Pop3Client::SendCommand(const std::string& command) { Send(command); }

Pop3Client::Event Pop3Client::CheckGreeting() {
  if (!Accepted()) {
    ReportText(FormatText(kPop3BadGreeting, host_.c_str()));
    return Event::kFailed;
  }
  reply_lines_.ClearLines();
  SendCommand("USER " + mailbox_ + "\r\n");
  return Event::kNone;
}

Pop3Client::Event Pop3Client::CheckGreetingForTls() {
  if (!Accepted()) {
    ReportText(FormatText(kPop3BadGreeting, host_.c_str()));
    return Event::kFailed;
  }
  reply_lines_.ClearLines();
  SendCommand("STLS\r\n");
  return Event::kNone;
}

void Pop3Client::RefuseTls(const char* reason) {
  ReportText(FormatText(kTlsHandshakeFailed, host_.c_str(), reason));
  tls_refused_ = true;
}

Pop3Client::Event Pop3Client::CheckStls() {
  if (!Accepted()) {
    RefuseTls(kPop3StlsRefused);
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

Pop3Client::Event Pop3Client::SendUser() {
  reply_lines_.ClearLines();
  SendCommand("USER " + mailbox_ + "\r\n");
  return Event::kNone;
}

Pop3Client::Event Pop3Client::CheckUser() {
  if (!Accepted()) {
    ReportText(FormatText(kPop3MailboxRejected, mailbox_.c_str(), host_.c_str()));
    return Event::kFailed;
  }
  reply_lines_.ClearLines();
  SendCommand("PASS " + password_ + "\r\n");
  return Event::kNone;
}

Pop3Client::Event Pop3Client::CheckPass() {
  if (!Accepted()) {
    ReportText(FormatText(kPop3PasswordRejected, mailbox_.c_str(), host_.c_str()));
    return Event::kFailed;
  }
  reply_lines_.ClearLines();
  SendCommand("STAT\r\n");
  return Event::kNone;
}

Pop3Client::Event Pop3Client::NextMessage() {
  if (!Accepted()) {
    if (current_number_ == 0) {
      ReportText(FormatText(kPop3StatRejected, mailbox_.c_str(), host_.c_str()));
    } else {
      ReportText(
          FormatText(kPop3DeleRejected, current_number_ - 1, mailbox_.c_str(), host_.c_str()));
    }
    return Event::kFailed;
  }
  if (current_number_ == 0) {
    const std::string& line = reply_lines_.Front();
    size_t blank = line.find(' ');
    remaining_ = blank == std::string::npos ? 0 : LeadingNumber(line.substr(blank + 1));
    current_number_ = 1;
  }
  reply_lines_.ClearLines();
  return RetrieveNext();
}

Pop3Client::Event Pop3Client::RetrieveNext() {
  if (remaining_ <= 0) return Event::kNoMoreMessages;
  lines_in_reply_ = 0;
  SendCommand("RETR " + std::to_string(current_number_) + "\r\n");
  return Event::kNone;
}

Pop3Client::Event Pop3Client::CollectMessage() {
  if (lines_in_reply_ == 0) {
    if (!Accepted()) {
      ReportText(FormatText(kPop3RetrRejected, current_number_, mailbox_.c_str(), host_.c_str()));
      return Event::kFailed;
    }
    reply_lines_.PopFront();
    lines_in_reply_ = 1;
    current_message_.clear();
  }
  while (reply_lines_.HasLine()) {
    std::string& line = reply_lines_.Front();
    if (line.size() == 1 && line[0] == '.') {
      // The end line stays queued; DeleteMessage or SkipMessage empties the queue.
      if (hooks_.message_retrieved &&
          !hooks_.message_retrieved(current_number_, current_message_)) {
        current_message_.clear();
        return Event::kMessageKept;
      }
      retrieved_.push_back(std::move(current_message_));
      current_message_.clear();
      return Event::kMessageComplete;
    }
    if (!line.empty() && line[0] == '.') line.erase(0, 1);
    ++lines_in_reply_;
    current_message_.push_back(std::move(line));
    reply_lines_.PopFront();
  }
  return Event::kNone;
}

Pop3Client::Event Pop3Client::DeleteMessage() {
  reply_lines_.ClearLines();
  SendCommand("DELE " + std::to_string(current_number_) + "\r\n");
  --remaining_;
  ++current_number_;
  return Event::kNone;
}

// A message the owner keeps on the server: no DELE, on to the next one.
Pop3Client::Event Pop3Client::SkipMessage() {
  reply_lines_.ClearLines();
  --remaining_;
  ++current_number_;
  return RetrieveNext();
}

Pop3Client::Event Pop3Client::Quit() {
  reply_lines_.ClearLines();
  if (hooks_.before_quit && !hooks_.before_quit()) {
    // Without QUIT the server never enters its UPDATE state and deletes nothing.
    quit_withheld_ = true;
    return Event::kNone;
  }
  SendCommand("QUIT\r\n");
  return Event::kNone;
}

Pop3Client::Event Pop3Client::Finish() {
  reply_lines_.ClearLines();
  return Event::kNone;
}

}  // namespace envoy
