#include "net/Pop3Client.h"

#include "net/HostLookup.h"
#include "net/NetErrors.h"
#include "net/ReportText.h"

namespace envoy {

using S = Pop3Client::State;
using R = ReplyClass;
using F = LineConversation::Framing;

// The POP3 conversation: for the reply that completed in a state, the report to make, the
// action, and the next state (an action that sends the next command may choose another). A
// pair without a row changes nothing.
// clang-format off
const Pop3Client::Row Pop3Client::kTable[] = {
    // state               reply       report                  action                     next
    {S::kAwaitGreeting,    R::kOk,     nullptr,                &Pop3Client::SendUser,     S::kAwaitUserReply},
    {S::kAwaitGreeting,    R::kError,  kPop3BadGreeting,       &Pop3Client::Quit,         S::kAwaitQuitReply},
    {S::kAwaitGreeting,    R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},

    // pop3+starttls://: greeting, STLS, the handshake (OnTlsReady sends USER), then as above.
    {S::kAwaitTlsGreeting, R::kOk,     nullptr,                &Pop3Client::SendStls,     S::kAwaitStlsReply},
    {S::kAwaitTlsGreeting, R::kError,  kPop3BadGreeting,       &Pop3Client::Quit,         S::kAwaitQuitReply},
    {S::kAwaitTlsGreeting, R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},
    {S::kAwaitStlsReply,   R::kOk,     nullptr,                &Pop3Client::StartTlsNow,  S::kAwaitTls},
    {S::kAwaitStlsReply,   R::kError,  nullptr,                &Pop3Client::RefuseStls,   S::kAwaitQuitReply},
    {S::kAwaitStlsReply,   R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},
    {S::kAwaitTls,         R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},

    {S::kAwaitUserReply,   R::kOk,     nullptr,                &Pop3Client::SendPass,     S::kAwaitPassReply},
    {S::kAwaitUserReply,   R::kError,  kPop3MailboxRejected,   &Pop3Client::Quit,         S::kAwaitQuitReply},
    {S::kAwaitUserReply,   R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},

    {S::kAwaitPassReply,   R::kOk,     nullptr,                &Pop3Client::SendStat,     S::kAwaitStatReply},
    {S::kAwaitPassReply,   R::kError,  kPop3PasswordRejected,  &Pop3Client::Quit,         S::kAwaitQuitReply},
    {S::kAwaitPassReply,   R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},

    {S::kAwaitStatReply,   R::kOk,     nullptr,                &Pop3Client::ReadStat,     S::kAwaitRetrReply},
    {S::kAwaitStatReply,   R::kError,  kPop3StatRejected,      &Pop3Client::Quit,         S::kAwaitQuitReply},
    {S::kAwaitStatReply,   R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},

    // UIDL -ERR: the server offers no unique ids; LIST -ERR: sizes unknown. Neither is reported.
    {S::kAwaitUidlReply,   R::kOk,     nullptr,                &Pop3Client::ReadUidl,     S::kAwaitRetrReply},
    {S::kAwaitUidlReply,   R::kError,  nullptr,                &Pop3Client::NoUidl,       S::kAwaitRetrReply},
    {S::kAwaitUidlReply,   R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},
    {S::kAwaitListReply,   R::kOk,     nullptr,                &Pop3Client::ReadList,     S::kAwaitRetrReply},
    {S::kAwaitListReply,   R::kError,  nullptr,                &Pop3Client::NoList,       S::kAwaitRetrReply},
    {S::kAwaitListReply,   R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},

    {S::kAwaitRetrReply,   R::kOk,     nullptr,                &Pop3Client::MessageDone,  S::kAwaitDeleReply},
    {S::kAwaitRetrReply,   R::kError,  kPop3RetrRejected,      &Pop3Client::Quit,         S::kAwaitQuitReply},
    {S::kAwaitRetrReply,   R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},
    {S::kReadingMessage,   R::kOk,     nullptr,                &Pop3Client::MessageDone,  S::kAwaitDeleReply},
    {S::kReadingMessage,   R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},
    {S::kAwaitTopReply,    R::kOk,     nullptr,                &Pop3Client::MessageDone,  S::kAwaitDeleReply},
    {S::kAwaitTopReply,    R::kError,  kPop3TopRejected,       &Pop3Client::Quit,         S::kAwaitQuitReply},
    {S::kAwaitTopReply,    R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},

    {S::kAwaitDeleReply,   R::kOk,     nullptr,                &Pop3Client::Deleted,      S::kAwaitRetrReply},
    // Reported by DeleteRefused, which asks the owner first.
    {S::kAwaitDeleReply,   R::kError,  nullptr,                &Pop3Client::DeleteRefused, S::kAwaitQuitReply},
    {S::kAwaitDeleReply,   R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},

    {S::kAwaitQuitReply,   R::kOk,     nullptr,                &Pop3Client::Finish,       S::kDone},
    {S::kAwaitQuitReply,   R::kError,  nullptr,                &Pop3Client::Finish,       S::kDone},
    {S::kAwaitQuitReply,   R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},
};
// clang-format on

Pop3Client::Pop3Client(int default_port, uint32_t timeout_ms)
    : LineConversation({"pop3s", "pop3+starttls", default_port, kPop3ImplicitTlsPort},
                       timeout_ms) {}

Pop3Client::~Pop3Client() = default;

bool Pop3Client::Connect(const std::string& host, const std::string& port_text,
                         const std::string& mailbox, const std::string& password) {
  if (!IsReady()) return false;
  retrieved_.clear();
  current_message_.clear();
  count_ = 0;
  current_number_ = 0;
  uids_.clear();
  sizes_.clear();
  listing_bytes_ = 0;
  message_bytes_ = 0;
  abandoned_ = false;
  in_message_ = false;
  SetLineLimit(kMaxReplyLineBytes);
  mailbox_ = mailbox;
  password_ = password;
  const bool starttls = SplitMailServerField(host, "pop3s", "pop3+starttls").tls ==
                        TlsMode::kStartTls;
  state_ = starttls ? State::kAwaitTlsGreeting : State::kAwaitGreeting;
  return Run(host, port_text, Framing::kSingleLine);
}

ReplyClass Pop3Client::Classify(std::string_view status_line) const {
  return !status_line.empty() && status_line[0] == '+' ? ReplyClass::kOk : ReplyClass::kError;
}

void Pop3Client::OnReply(ReplyClass reply_class, const std::string& status_line) {
  in_message_ = false;
  reply_ = status_line;
  SetLineLimit(kMaxReplyLineBytes);  // a message's lines may be longer; other replies' not
  RunReplyTable(this, kTable, &state_, reply_class,
                [this](const char* text) { ReportText(FillReport(text)); });
}

std::string Pop3Client::FillReport(const char* text) const {
  const char* host = Host().c_str();
  const char* mailbox = mailbox_.c_str();
  if (text == kPop3BadGreeting) return FormatText(kPop3BadGreeting, host);
  if (text == kPop3RetrRejected) return FormatText(kPop3RetrRejected, current_number_, mailbox, host);
  if (text == kPop3TopRejected) return FormatText(kPop3TopRejected, current_number_, mailbox, host);
  if (text == kPop3DeleRejected) return FormatText(kPop3DeleRejected, current_number_, mailbox, host);
  if (text == kPop3MailboxRejected) return FormatText(kPop3MailboxRejected, mailbox, host);
  if (text == kPop3PasswordRejected) return FormatText(kPop3PasswordRejected, mailbox, host);
  return FormatText(kPop3StatRejected, mailbox, host);
}

uint64_t Pop3Client::ReadCap() const {
  return (size_limit_ > 0 ? size_limit_ : kPop3DefaultSizeLimit) + kPop3SizeSlack;
}

void Pop3Client::OnReplyLine(std::string_view line) {
  if (state_ == State::kAwaitUidlReply || state_ == State::kAwaitListReply) {
    listing_bytes_ += line.size() + 2;
    if (listing_bytes_ > kPop3MaxListingBytes) {
      ReportText(FormatText(kPop3ReplyTooLong, mailbox_.c_str(), Host().c_str()));
      EndConversation();
      return;
    }
    // "number value": the number, one blank, the unique id or the size.
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return;
    int32_t number = LeadingNumber(std::string(line.substr(0, blank)));
    if (number < 1 || number > count_) return;
    std::string value(line.substr(blank + 1));
    if (state_ == State::kAwaitUidlReply) {
      uids_[number] = value.substr(0, value.find(' '));
    } else {
      int32_t size = LeadingNumber(value);
      sizes_[number] = size > 0 ? static_cast<uint64_t>(size) : 0;
    }
    return;
  }
  if (state_ == State::kAwaitRetrReply) state_ = State::kReadingMessage;
  in_message_ = true;
  // Lines kept in Messages() also cost their string; lines handed over cost nothing here.
  message_bytes_ += line.size() + 2 + (hooks_.message_line ? 0 : sizeof(std::string));
  if (message_bytes_ > ReadCap()) {
    ReportText(
        FormatText(kPop3MessageTooLarge, current_number_, mailbox_.c_str(), Host().c_str()));
    EndConversation();
    return;
  }
  if (abandoned_) return;
  if (hooks_.message_line) {
    if (!hooks_.message_line(line)) abandoned_ = true;
    return;
  }
  current_message_.emplace_back(line);
}

void Pop3Client::OnLineTooLong() {
  if (in_message_ || state_ == State::kAwaitRetrReply || state_ == State::kReadingMessage ||
      state_ == State::kAwaitTopReply) {
    ReportText(FormatText(kPop3LineTooLong, current_number_, mailbox_.c_str(), Host().c_str()));
  } else {
    ReportText(FormatText(kPop3ReplyTooLong, mailbox_.c_str(), Host().c_str()));
  }
}

void Pop3Client::OnTlsReady() {
  state_ = State::kAwaitUserReply;
  SendUser();
}

void Pop3Client::SendUser() { SendCommand("USER " + mailbox_ + "\r\n", Framing::kSingleLine); }

void Pop3Client::SendPass() { SendCommand("PASS " + password_ + "\r\n", Framing::kSingleLine); }

void Pop3Client::SendStat() { SendCommand("STAT\r\n", Framing::kSingleLine); }

void Pop3Client::SendStls() { SendCommand("STLS\r\n", Framing::kSingleLine); }

void Pop3Client::StartTlsNow() {
  const char* refusal = nullptr;
  if (!BeginStartTls(&refusal)) {
    if (refusal != nullptr) ReportText(FormatText(kTlsHandshakeFailed, Host().c_str(), refusal));
    state_ = State::kAwaitQuitReply;
    Quit();
  }
}

void Pop3Client::RefuseStls() {
  ReportText(FormatText(kTlsHandshakeFailed, Host().c_str(), kPop3StlsRefused));
  MarkTlsRefused();
  Quit();
}

void Pop3Client::ReadStat() {
  // The count follows the first blank of the status line; none counts as zero.
  size_t blank = reply_.find(' ');
  count_ = blank == std::string::npos ? 0 : LeadingNumber(reply_.substr(blank + 1));
  AfterStat();
}

void Pop3Client::AfterStat() {
  current_number_ = 1;
  if (count_ > 0 && hooks_.listing) {
    state_ = State::kAwaitUidlReply;
    SendCommand("UIDL\r\n", Framing::kDotTerminated);
    return;
  }
  AfterUidl();
}

void Pop3Client::ReadUidl() {
  if (hooks_.listing) {
    std::vector<std::pair<int32_t, std::string>> ids(uids_.begin(), uids_.end());
    hooks_.listing(ids);
  }
  AfterUidl();
}

void Pop3Client::NoUidl() {
  uids_.clear();
  AfterUidl();
}

void Pop3Client::AfterUidl() {
  listing_bytes_ = 0;
  if (count_ > 0 && size_limit_ > 0) {
    state_ = State::kAwaitListReply;
    SendCommand("LIST\r\n", Framing::kDotTerminated);
    return;
  }
  state_ = State::kAwaitRetrReply;
  NextMessage();
}

void Pop3Client::ReadList() {
  state_ = State::kAwaitRetrReply;
  NextMessage();
}

void Pop3Client::NoList() {
  sizes_.clear();
  state_ = State::kAwaitRetrReply;
  NextMessage();
}

// Announces the messages from current_number_ on until one needs a command; QUIT after the last.
void Pop3Client::NextMessage() {
  while (current_number_ <= count_) {
    const int32_t number = current_number_;
    auto uid = uids_.find(number);
    auto size = sizes_.find(number);
    const uint64_t octets = size != sizes_.end() ? size->second : 0;
    Pop3Disposition disposition =
        size_limit_ > 0 && octets > size_limit_ ? Pop3Disposition::kKeep : Pop3Disposition::kRetrieve;
    if (hooks_.message_announced) {
      disposition = hooks_.message_announced(number, uid != uids_.end() ? uid->second : "", octets);
    }
    const std::string n = std::to_string(number);
    message_bytes_ = 0;
    abandoned_ = false;
    current_message_.clear();
    switch (disposition) {
      case Pop3Disposition::kRetrieve:
        SetLineLimit(size_limit_ > 0 ? size_limit_ : kPop3DefaultSizeLimit);
        state_ = State::kAwaitRetrReply;
        SendCommand("RETR " + n + "\r\n", Framing::kDotTerminated);
        return;
      case Pop3Disposition::kTooLarge:
        SetLineLimit(size_limit_ > 0 ? size_limit_ : kPop3DefaultSizeLimit);
        state_ = State::kAwaitTopReply;
        SendCommand("TOP " + n + " 0\r\n", Framing::kDotTerminated);
        return;
      case Pop3Disposition::kDeleteOnly:
        state_ = State::kAwaitDeleReply;
        SendCommand("DELE " + n + "\r\n", Framing::kSingleLine);
        return;
      case Pop3Disposition::kKeep:
        ++current_number_;
        break;
    }
  }
  state_ = State::kAwaitQuitReply;
  Quit();
}

void Pop3Client::MessageDone() {
  const int32_t number = current_number_;
  bool keep = abandoned_;
  if (!keep && hooks_.message_retrieved && !hooks_.message_retrieved(number)) keep = true;
  if (!keep && !hooks_.message_line) retrieved_.push_back(std::move(current_message_));
  current_message_.clear();
  if (keep) {
    ++current_number_;
    state_ = State::kAwaitRetrReply;
    NextMessage();
    return;
  }
  SendCommand("DELE " + std::to_string(number) + "\r\n", Framing::kSingleLine);
}

void Pop3Client::Deleted() {
  if (hooks_.message_deleted) hooks_.message_deleted(current_number_, true);
  ++current_number_;
  NextMessage();
}

void Pop3Client::DeleteRefused() {
  if (!hooks_.report_refused_dele || hooks_.report_refused_dele(current_number_)) {
    ReportText(FillReport(kPop3DeleRejected));
  }
  if (hooks_.message_deleted) hooks_.message_deleted(current_number_, false);
  Quit();
}

void Pop3Client::Quit() {
  if (hooks_.before_quit && !hooks_.before_quit()) {
    // Without QUIT the server never enters its UPDATE state and deletes nothing.
    EndConversation();
    return;
  }
  SendCommand("QUIT\r\n", Framing::kSingleLine);
}

void Pop3Client::Finish() { Expect(Framing::kNone); }

}  // namespace envoy
