/*
 * Drives one POP3 mailbox conversation as a state machine. Connect clears the per-conversation
 * state and calls Run. Each completed reply then reaches OnReply, which looks up the current state
 * and reply class in kTable and runs that row's action, and the action usually sends the next
 * command. Lines of multi-line answers arrive between status replies and are routed by state_ to
 * the mechanism list, the size map, the UIDL parser or the message in hand. NextMessage is the hub
 * after sign-in: it picks a command for current_number_, and the DELE, keep and TOP paths come
 * back to it until the count is passed and Quit runs.
 */
#include "net/Pop3Client.h"

#include <cctype>
#include <cerrno>

#include <algorithm>

#include "mime/Base64Codec.h"
#include "net/NetErrors.h"
#include "net/ReportText.h"
#include "platform/AsciiText.h"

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

    // OAuth: CAPA (its -ERR leaves the mechanisms unknown), then AUTH, tried twice at most.
    {S::kAwaitCapaReply,   R::kOk,     nullptr,                &Pop3Client::SendAuth,     S::kAwaitAuthReply},
    {S::kAwaitCapaReply,   R::kError,  nullptr,                &Pop3Client::SendAuth,     S::kAwaitAuthReply},
    {S::kAwaitCapaReply,   R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},
    // "+OK" or a challenge ("+ ..."): AuthContinues tells them apart.
    {S::kAwaitAuthReply,   R::kOk,     nullptr,                &Pop3Client::AuthContinues, S::kAwaitAuthReply},
    {S::kAwaitAuthReply,   R::kError,  nullptr,                &Pop3Client::AuthRefused,  S::kAwaitAuthReply},
    {S::kAwaitAuthReply,   R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},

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
    // The UIDL listing is read line by line (OnCustomLine), which completes it at its end line
    // or at the NOOP answer that shows it was one line; ReadUidl reports an answer that is no
    // listing and goes on as after -ERR.
    {S::kAwaitUidlReply,   R::kOk,     nullptr,                &Pop3Client::UidlAccepted, S::kAwaitUidlLines},
    {S::kAwaitUidlReply,   R::kError,  nullptr,                &Pop3Client::NoUidl,       S::kAwaitRetrReply},
    {S::kAwaitUidlReply,   R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},
    {S::kAwaitUidlLines,   R::kOk,     nullptr,                &Pop3Client::UidlEnded,    S::kAwaitRetrReply},
    {S::kAwaitUidlLines,   R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},
    {S::kAwaitNoopReply,   R::kOk,     nullptr,                &Pop3Client::ReadUidl,     S::kAwaitRetrReply},
    {S::kAwaitNoopReply,   R::kError,  nullptr,                &Pop3Client::ReadUidl,     S::kAwaitRetrReply},
    {S::kAwaitNoopReply,   R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},
    {S::kAwaitListReply,   R::kOk,     nullptr,                &Pop3Client::ReadList,     S::kAwaitRetrReply},
    {S::kAwaitListReply,   R::kError,  nullptr,                &Pop3Client::NoList,       S::kAwaitRetrReply},
    {S::kAwaitListReply,   R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},

    {S::kAwaitRetrReply,   R::kOk,     nullptr,                &Pop3Client::MessageDone,  S::kAwaitDeleReply},
    {S::kAwaitRetrReply,   R::kError,  kPop3RetrRejected,      &Pop3Client::Quit,         S::kAwaitQuitReply},
    {S::kAwaitRetrReply,   R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},
    {S::kReadingMessage,   R::kOk,     nullptr,                &Pop3Client::MessageDone,  S::kAwaitDeleReply},
    {S::kReadingMessage,   R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},
    {S::kAwaitTopReply,    R::kOk,     nullptr,                &Pop3Client::MessageDone,  S::kAwaitDeleReply},
    // Reported by KeepOversized, once while the server keeps the message.
    {S::kAwaitTopReply,    R::kError,  nullptr,                &Pop3Client::TopRefused,   S::kAwaitRetrReply},
    {S::kAwaitTopReply,    R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},

    {S::kAwaitDeleReply,   R::kOk,     nullptr,                &Pop3Client::Deleted,      S::kAwaitRetrReply},
    // Reported by DeleteRefused, which asks the owner first.
    {S::kAwaitDeleReply,   R::kError,  nullptr,                &Pop3Client::DeleteRefused, S::kAwaitQuitReply},
    {S::kAwaitDeleReply,   R::kClosed, nullptr,                &Pop3Client::Finish,       S::kDone},

    {S::kAwaitQuitReply,   R::kOk,     nullptr,                &Pop3Client::QuitAccepted, S::kDone},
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
  // Returning here comes before any reset, so a refused call leaves the messages and failure
  // fields of the previous conversation as they were.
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
  uidl_fault_.clear();
  uidl_lines_ = 0;
  noop_sent_ = false;
  noop_answered_ = false;
  top_refused_ = false;
  // A conversation cut short announced only some messages: what it did not see stays known.
  if (announced_all_) {
    // After a complete pass the new counts replace the old ones outright. A key that was not seen
    // this time is forgotten, so if such a message turns up later it is reported again.
    kept_before_.swap(kept_now_);
  } else {
    for (const auto& [key, count] : kept_now_) {
      // The larger count wins: with 3 known from before and 1 seen before the cut, 3 stays, so the
      // two unseen messages are not reported as new next time.
      kept_before_[key] = std::max(kept_before_[key], count);
    }
  }
  kept_now_.clear();
  announced_all_ = false;
  SetLineLimit(kMaxReplyLineBytes);
  mailbox_ = mailbox;
  password_ = password;
  oauth_.Reset();
  sasl_mechanisms_.clear();
  auth_.End();
  const bool starttls = SplitMailServerField(host, "pop3s", "pop3+starttls").tls ==
                        TlsMode::kStartTls;
  // The two greeting states differ in what a good greeting triggers: STLS from kAwaitTlsGreeting,
  // the sign-in from kAwaitGreeting.
  state_ = starttls ? State::kAwaitTlsGreeting : State::kAwaitGreeting;
  failure_ = Pop3Failure::kNone;
  ended_at_greeting_ = false;
  sign_in_refusal_ = nullptr;
  const bool ok = Run(host, port_text, Framing::kSingleLine);
  // The conversation may have ended while the short UIDL wait was running. Without this, the
  // shortened timeout would carry over into the next Connect.
  EndQuietWait();
  if (!ok) NoteFailedConnection();
  return ok;
}

// Called from OnReply before the table runs, so state_ still names the step that this reply
// answers.
void Pop3Client::NoteFailure(ReplyClass reply_class, const std::string& status_line) {
  const bool greeting = state_ == State::kAwaitGreeting || state_ == State::kAwaitTlsGreeting;
  if (reply_class == ReplyClass::kClosed) {
    if (greeting) {
      failure_ = Pop3Failure::kReset;
      ended_at_greeting_ = true;
    }
    // A close after the greeting sets nothing here. If Run then fails, NoteFailedConnection
    // derives the reason from the last error.
    return;
  }
  if (reply_class != ReplyClass::kError) return;
  if (!greeting && state_ != State::kAwaitUserReply && state_ != State::kAwaitPassReply) return;
  // The response codes of RFC 2449 and 3206 come first after "-ERR".
  std::string upper = status_line.substr(0, 32);
  // Upper-casing makes the search below independent of case. The cast to unsigned char is needed
  // because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (upper.find("[IN-USE]") != std::string::npos ||
      upper.find("[SYS/TEMP]") != std::string::npos) {
    // Checked ahead of the other two cases, so a busy mailbox answered with "-ERR [IN-USE]" to
    // PASS counts as a server limit and not as a rejected password; sign_in_refusal_ stays null.
    failure_ = Pop3Failure::kServerLimit;
  } else if (greeting) {
    failure_ = Pop3Failure::kGreetingRejected;
  } else {
    sign_in_refusal_ =
        state_ == State::kAwaitPassReply ? kSignInPasswordRejected : kSignInMailboxRejected;
  }
}

// Runs only after Run returned false, and maps the last error to a Pop3Failure.
void Pop3Client::NoteFailedConnection() {
  // A reason noted during the conversation, such as a close at the greeting or an endless sign-in,
  // is more exact than the error code and must not be overwritten.
  if (failure_ != Pop3Failure::kNone) return;
  const bool greeting = state_ == State::kAwaitGreeting || state_ == State::kAwaitTlsGreeting;
  switch (LastError()) {
    case kErrorStopped:
      return;
    case kErrorAddressNotAvailable:
      failure_ = Pop3Failure::kNameLookup;
      return;
    case ECONNREFUSED:
      failure_ = Pop3Failure::kRefused;
      return;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      failure_ = Pop3Failure::kReset;
      ended_at_greeting_ = greeting;
      return;
    case kErrorWaitTimeout:
      // The same time-out code can come from a stalled handshake, so TLS is asked first.
      failure_ = TlsFailed() ? Pop3Failure::kTls : Pop3Failure::kTimeOut;
      return;
    default:
      // An error without its own case is put down to TLS whenever the connection was not plain,
      // even if TlsFailed() is false.
      failure_ = TlsFailed() || Tls() != TlsMode::kPlain ? Pop3Failure::kTls : Pop3Failure::kOther;
  }
}

// The first character alone decides, so "+OK" and a SASL challenge "+ ..." are both kOk, and an
// empty line is an error. AuthContinues has to separate the first two.
ReplyClass Pop3Client::Classify(std::string_view status_line) const {
  return !status_line.empty() && status_line[0] == '+' ? ReplyClass::kOk : ReplyClass::kError;
}

void Pop3Client::OnReply(ReplyClass reply_class, const std::string& status_line) {
  in_message_ = false;
  // Saved before the table runs, because ReadStat, AuthContinues and the UIDL end handling read
  // the status line from reply_.
  reply_ = status_line;
  NoteFailure(reply_class, status_line);
  SetLineLimit(kMaxReplyLineBytes);  // a message's lines may be longer; other replies' not
  SetLinePieces(false);
  // Swapping with a temporary gives the buffer's memory back, which clear() need not do; after a
  // very long line that can be megabytes.
  std::string().swap(long_line_);
  RunReplyTable(this, kTable, &state_, reply_class,
                [this](const char* text) { Report(FillReport(text)); });
}

// Compares addresses, not characters, which works because the table and this function use the same
// constant arrays. The branches exist because the formats take different arguments. Whatever
// matches none gets the STAT text, so a new report in kTable that passes through here needs its
// own branch.
std::string Pop3Client::FillReport(const char* text) const {
  const char* host = Host().c_str();
  const char* mailbox = mailbox_.c_str();
  if (text == kPop3BadGreeting) return FormatText(kPop3BadGreeting, host);
  if (text == kPop3RetrRejected) return FormatText(kPop3RetrRejected, current_number_, mailbox, host);
  if (text == kPop3DeleRejected) return FormatText(kPop3DeleRejected, current_number_, mailbox, host);
  if (text == kPop3MailboxRejected) return FormatText(kPop3MailboxRejected, mailbox, host);
  if (text == kPop3PasswordRejected) return FormatText(kPop3PasswordRejected, mailbox, host);
  return FormatText(kPop3StatRejected, mailbox, host);
}

// With no limit set this is 64 MiB plus 1 MiB of slack, 68157440 bytes; with a limit of 1000000 it
// is 2048576.
uint64_t Pop3Client::ReadCap() const {
  return (size_limit_ > 0 ? size_limit_ : kPop3DefaultSizeLimit) + kPop3SizeSlack;
}

// Lines are told apart by state_: CAPA and LIST lines are parsed here, and everything else is
// taken as message text from RETR or TOP.
void Pop3Client::OnReplyLine(std::string_view line) {
  if (state_ == State::kAwaitCapaReply) {
    // "SASL" and the mechanisms, separated by blanks.
    if (line.size() > 5 && (line.substr(0, 5) == "SASL " || line.substr(0, 5) == "sasl ")) {
      // "SASL PLAIN  XOAUTH2" yields "PLAIN", then an empty name from the double blank, which is
      // skipped, then "XOAUTH2". The list stops growing at 64 names, so a long line cannot swell
      // it.
      std::string_view rest = line.substr(5);
      while (!rest.empty()) {
        const size_t blank = rest.find(' ');
        std::string_view name = rest.substr(0, blank);
        if (!name.empty() && sasl_mechanisms_.size() < 64) sasl_mechanisms_.emplace_back(name);
        if (blank == std::string_view::npos) break;
        rest.remove_prefix(blank + 1);
      }
    }
    return;
  }
  if (state_ == State::kAwaitListReply) {
    // The 2 stands for the CR LF that was stripped from the line, so the count follows the bytes
    // on the wire.
    listing_bytes_ += line.size() + 2;
    if (listing_bytes_ > kPop3MaxListingBytes) {
      Report(FormatText(kPop3ReplyTooLong, mailbox_.c_str(), Host().c_str()));
      EndConversation();
      return;
    }
    // "number size": the number, one blank, the size.
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return;
    int32_t number = LeadingNumber(std::string(line.substr(0, blank)));
    // Numbers outside 1 to count_ are ignored, which also bounds sizes_ to the number of waiting
    // messages.
    if (number < 1 || number > count_) return;
    int32_t size = LeadingNumber(std::string(line.substr(blank + 1)));
    // "3 1200" stores 1200 for message 3. A size that is not positive is stored as 0, the value
    // for unknown, and so does not exceed the limit in NextMessage.
    sizes_[number] = size > 0 ? static_cast<uint64_t>(size) : 0;
    return;
  }
  // Lines kept in Messages() also cost their string; lines handed over cost nothing here.
  if (!TakeMessageBytes(line.size() + 2 + (hooks_.message_line ? 0 : sizeof(std::string)))) {
    return;
  }
  // Placed after the counting: the dropped rest of an abandoned message still uses up the reading
  // cap.
  if (abandoned_) return;
  if (!long_line_.empty()) {
    long_line_.append(line);
    // From here line points into long_line_, so that buffer must stay alive until the hook or the
    // copy below is done with it; it is released at the end.
    line = long_line_;
  }
  if (hooks_.message_line) {
    if (!hooks_.message_line(line)) abandoned_ = true;
  } else {
    current_message_.emplace_back(line);
  }
  std::string().swap(long_line_);
}

// Adds the bare piece size, as no line end has arrived yet; OnReplyLine adds the 2 bytes when the
// closing part comes.
void Pop3Client::OnReplyLinePiece(std::string_view piece) {
  if (!TakeMessageBytes(piece.size()) || abandoned_) return;
  if (!hooks_.message_line_piece) {
    long_line_.append(piece);
  } else if (!hooks_.message_line_piece(piece)) {
    abandoned_ = true;
  }
}

bool Pop3Client::TakeMessageBytes(uint64_t bytes) {
  // Only a RETR answer changes state with its first line. A TOP answer stays in kAwaitTopReply,
  // whose own kOk row leads to MessageDone.
  if (state_ == State::kAwaitRetrReply) state_ = State::kReadingMessage;
  in_message_ = true;
  message_bytes_ += bytes;
  // Reaching the cap exactly is still allowed; one byte more ends the conversation.
  if (message_bytes_ <= ReadCap()) return true;
  Report(FormatText(kPop3MessageTooLarge, current_number_, mailbox_.c_str(), Host().c_str()));
  EndConversation();
  return false;
}

void Pop3Client::OnLineTooLong() {
  if (in_message_ || state_ == State::kAwaitRetrReply || state_ == State::kReadingMessage ||
      state_ == State::kAwaitTopReply) {
    Report(FormatText(kPop3LineTooLong, current_number_, mailbox_.c_str(), Host().c_str()));
  } else {
    Report(FormatText(kPop3ReplyTooLong, mailbox_.c_str(), Host().c_str()));
  }
}

// The UIDL listing after its +OK (only kAwaitUidlLines reads lines this way).
void Pop3Client::OnCustomLine(std::string_view line) {
  // The first line restores the full timeout for the rest of the listing; on later lines this does
  // nothing.
  EndQuietWait();
  listing_bytes_ += line.size() + 2;
  if (listing_bytes_ > kPop3MaxListingBytes) {
    Report(FormatText(kPop3ReplyTooLong, mailbox_.c_str(), Host().c_str()));
    EndConversation();
    return;
  }
  if (line == ".") {
    // Hands back the saved +OK line as the finished reply, so the kAwaitUidlLines row runs
    // UidlEnded.
    CompleteReply(ReplyClass::kOk, reply_);
    return;
  }
  // A listing line begins with a digit; a status line after NOOP, before any listing line,
  // is NOOP's answer: the UIDL answer was its +OK alone.
  if (noop_sent_ && uidl_lines_ == 0 && !line.empty() && (line[0] == '+' || line[0] == '-')) {
    noop_answered_ = true;
    // With a fault set, ReadUidl reports it and goes on without ids, even if the mailbox count
    // would match.
    uidl_fault_ = "a one-line answer where a listing was due";
    CompleteReply(ReplyClass::kOk, reply_);
    return;
  }
  ++uidl_lines_;
  // Must come after the test for the end line: a stuffed ".." stripped first would look like "."
  // and end the listing early.
  if (!line.empty() && line[0] == '.') line.remove_prefix(1);
  // Once a fault is noted, further lines are read but not parsed, so the report names the first
  // fault found.
  if (uidl_fault_.empty()) TakeUidlLine(line);
}

void Pop3Client::TakeUidlLine(std::string_view line) {
  // "number id": digits, one blank, the id (up to a further blank, if any).
  std::string_view rest = line;
  uint64_t number = 0;
  // The digit count is what ConsumeDecimal removed: for "12 abc" the rest is " abc", digits is 2
  // and id becomes "abc". A failed parse gives 0 and falls into the fault below.
  const size_t digits = ConsumeDecimal(&rest, &number) ? line.size() - rest.size() : 0;
  std::string_view id;
  if (digits > 0 && rest.starts_with(' ')) {
    id = rest.substr(1);
    id = id.substr(0, id.find(' '));
  }
  // Ten digits are enough for 2147483647, the largest int32_t; longer runs, including zero-padded
  // ones, are refused.
  if (digits == 0 || digits > 10 || id.empty()) {
    uidl_fault_ = FormatText("line %d is not a message number and an id", uidl_lines_);
    return;
  }
  // The comparison is made in 64 bits, before the narrowing cast below, so a large number cannot
  // wrap into the valid range.
  if (number < 1 || number > static_cast<uint64_t>(count_)) {
    uidl_fault_ = FormatText("line %d names msg %llu, but %d are waiting", uidl_lines_,
                             static_cast<unsigned long long>(number), count_);
    return;
  }
  if (id.size() > kPop3MaxUidBytes) {
    uidl_fault_ = FormatText("line %d holds an id of %zu bytes, more than %zu", uidl_lines_,
                             id.size(), kPop3MaxUidBytes);
    return;
  }
  const int32_t n = static_cast<int32_t>(number);
  // emplace does not overwrite, so its false result is the duplicate test.
  if (!uids_.emplace(n, std::string(id)).second) {
    uidl_fault_ = FormatText("line %d names msg %d a second time", uidl_lines_, n);
  }
}

// Returning true means the silence was dealt with by asking NOOP. EndQuietWait clears
// quiet_saved_ms_, so a second silence returns false and is not answered with another NOOP.
bool Pop3Client::OnWaitTimeout() {
  if (state_ != State::kAwaitUidlLines || quiet_saved_ms_ == 0) return false;
  // No line since the +OK: ask, with NOOP, whether the answer was the +OK alone. A slow
  // listing goes on arriving and its end is read before NOOP's answer.
  EndQuietWait();
  noop_sent_ = true;
  SendCommand("NOOP\r\n", Framing::kCustom);
  return true;
}

void Pop3Client::EndQuietWait() {
  if (quiet_saved_ms_ == 0) return;
  SetTimeout(quiet_saved_ms_);
  quiet_saved_ms_ = 0;
}

void Pop3Client::OnTlsReady() {
  state_ = State::kAwaitUserReply;
  SendUser();
}

void Pop3Client::SendUser() {
  // Both the plain greeting and OnTlsReady lead here with kAwaitUserReply as the state; the OAuth
  // path has to replace it so that the answer to CAPA is read by the right row.
  if (sign_in_.UsesOAuth()) {
    state_ = State::kAwaitCapaReply;
    SendCommand("CAPA\r\n", Framing::kDotTerminated);
    return;
  }
  SendCommand("USER " + mailbox_ + "\r\n", Framing::kSingleLine);
}

void Pop3Client::SendAuth() {
  // Tested before oauth_.Prepare, so on a plain connection to a remote host no token is even
  // requested.
  if (Tls() == TlsMode::kPlain && !IsLoopbackHost(Host())) {
    Report(FormatText(kPop3TokenNeedsTls, Host().c_str(), mailbox_.c_str()));
    sign_in_refusal_ = kSignInNeedsTls;
    state_ = State::kAwaitQuitReply;
    Quit();
    return;
  }
  std::string message;
  std::string err;
  // Runs again for the second attempt after AuthRefused, using the mechanisms kept from the one
  // CAPA answer.
  switch (oauth_.Prepare(sign_in_, sasl_mechanisms_, mailbox_, Host(), StopSignalInUse(), &message,
                         &err)) {
    case OAuthLogin::Step::kNoMechanism:
      Report(FormatText(kPop3NoOAuthMechanism, Host().c_str(), mailbox_.c_str()));
      sign_in_refusal_ = kSignInNoMechanism;
      state_ = State::kAwaitQuitReply;
      Quit();
      return;
    case OAuthLogin::Step::kNoToken:
      Report(FormatText(kPop3TokenUnavailable, mailbox_.c_str(), Host().c_str(), err.c_str()));
      sign_in_refusal_ = kSignInNoToken;
      state_ = State::kAwaitQuitReply;
      Quit();
      return;
    case OAuthLogin::Step::kReady:
      break;
  }
  state_ = State::kAwaitAuthReply;
  static constexpr SaslProtocol kPop3Sasl = {.command = "AUTH",
                                             .longest_command_line = kPop3MaxAuthLine};
  const std::string command = auth_.Begin(kPop3Sasl, oauth_.mechanism(), mailbox_, message, true);
  SendCommand(command + "\r\n", Framing::kSingleLine);
}

void Pop3Client::AuthContinues() {
  if (reply_.compare(0, 3, "+OK") == 0) {
    auth_.End();
    // The row for this reply keeps kAwaitAuthReply for further challenges, so success has to move
    // the state on itself.
    state_ = State::kAwaitStatReply;
    SendStat();
    return;
  }
  // A challenge: "+ " and base64 (or nothing).
  std::string_view challenge(reply_);
  // "+ abc" leaves "abc". The min covers a bare "+", where removing two characters from a
  // one-character view would be undefined.
  challenge.remove_prefix(std::min<size_t>(challenge.size(), 2));
  std::string line;
  if (auth_.Challenge(challenge, &line) == SaslRounds::Next::kEnd) {
    // The server keeps the exchange going whatever the client says: cut off, no QUIT.
    Report(FormatText(kPop3SignInEndless, Host().c_str(), mailbox_.c_str(),
                      SaslMechanismName(auth_.mechanism())));
    // Set before the conversation ends, so that NoteFailedConnection finds a reason already
    // present and keeps it.
    failure_ = Pop3Failure::kEndlessSignIn;
    state_ = State::kDone;
    Finish();
    MarkServerFault();
    EndConversation();
    return;
  }
  oauth_.NoteStatus(auth_.Status());
  SendCommand(line + "\r\n", Framing::kSingleLine);
}

void Pop3Client::AuthRefused() {
  auth_.End();
  if (oauth_.Refused(sign_in_)) {
    SendAuth();
    return;
  }
  Report(FormatText(kPop3TokenRejected, mailbox_.c_str(), Host().c_str(),
                    oauth_.RefusalText().c_str()));
  sign_in_refusal_ = kSignInTokenRejected;
  state_ = State::kAwaitQuitReply;
  Quit();
}

void Pop3Client::SendPass() { SendCommand("PASS " + password_ + "\r\n", Framing::kSingleLine); }

void Pop3Client::SendStat() { SendCommand("STAT\r\n", Framing::kSingleLine); }

void Pop3Client::SendStls() { SendCommand("STLS\r\n", Framing::kSingleLine); }

// On success nothing is sent here: the state stays kAwaitTls until OnTlsReady starts the sign-in
// inside TLS.
void Pop3Client::StartTlsNow() {
  const char* refusal = nullptr;
  if (!BeginStartTls(&refusal)) {
    if (refusal != nullptr) Report(FormatText(kTlsHandshakeFailed, Host().c_str(), refusal));
    state_ = State::kAwaitQuitReply;
    Quit();
  }
}

void Pop3Client::RefuseStls() {
  Report(FormatText(kTlsHandshakeFailed, Host().c_str(), kPop3StlsRefused));
  MarkTlsRefused();
  Quit();
}

void Pop3Client::ReadStat() {
  // The count follows the first blank of the status line; none counts as zero.
  size_t blank = reply_.find(' ');
  // For "+OK 3 1200" the text after the first blank is "3 1200", which gives 3. The total size is
  // not used.
  count_ = blank == std::string::npos ? 0 : LeadingNumber(reply_.substr(blank + 1));
  AfterStat();
}

void Pop3Client::AfterStat() {
  current_number_ = 1;
  if (count_ > 0 && hooks_.listing) {
    state_ = State::kAwaitUidlReply;
    // The status line alone first: whether a listing follows is found out line by line.
    SendCommand("UIDL\r\n", Framing::kSingleLine);
    return;
  }
  // An empty mailbox also passes this way: AfterUidl asks for no LIST, and NextMessage goes
  // straight to QUIT.
  AfterUidl();
}

void Pop3Client::UidlAccepted() {
  uids_.clear();
  listing_bytes_ = 0;
  // From here the lines go to OnCustomLine instead of being taken as a status line.
  Expect(Framing::kCustom);
  // A line with an over-long id is read whole and judged (TakeUidlLine), not cut off.
  SetLineLimit(kPop3MaxListingBytes);
  // The listing's first line is due at once; the quiet time runs from the +OK.
  const uint32_t timeout = Timeout();
  quiet_saved_ms_ = timeout;
  // The default timeout of 20000 ms gives min(1000, 5000) = 1000; a timeout of 2000 gives 500. The
  // lower bound of 1 keeps a timeout under 4 ms from becoming 0.
  SetTimeout(std::max<uint32_t>(1, std::min(kPop3ListingQuietMs, timeout / 4)));
  StartExchange();
}

void Pop3Client::UidlEnded() {
  // The listing came after all, but NOOP was sent meanwhile. Its answer must be consumed first, or
  // it would be read as the reply to the next command and every later reply would be off by one.
  if (noop_sent_ && !noop_answered_) {
    state_ = State::kAwaitNoopReply;
    Expect(Framing::kSingleLine);
    return;
  }
  ReadUidl();
}

void Pop3Client::ReadUidl() {
  // TakeUidlLine admits just distinct numbers from 1 to count_, so equal sizes prove that each
  // waiting message is listed.
  if (uidl_fault_.empty() && uids_.size() != static_cast<size_t>(count_)) {
    uidl_fault_ = FormatText("it lists %zu of the %d waiting messages", uids_.size(), count_);
  }
  if (!uidl_fault_.empty()) {
    Report(FormatText(kPop3UidlUnusable, mailbox_.c_str(), Host().c_str(), uidl_fault_.c_str()));
    NoUidl();
    return;
  }
  if (hooks_.listing) {
    // Built from the map, so the pairs come in ascending message number.
    std::vector<std::pair<int32_t, std::string>> ids(uids_.begin(), uids_.end());
    hooks_.listing(ids);
  }
  AfterUidl();
}

void Pop3Client::NoUidl() {
  // Drops ids gathered before the fault, so that no message is announced with an id from a listing
  // judged unusable.
  uids_.clear();
  AfterUidl();
}

void Pop3Client::AfterUidl() {
  // The byte count is shared by both listings; resetting it gives LIST its full allowance.
  listing_bytes_ = 0;
  if (count_ > 0 && size_limit_ > 0) {
    state_ = State::kAwaitListReply;
    SendCommand("LIST\r\n", Framing::kDotTerminated);
    return;
  }
  state_ = State::kAwaitRetrReply;
  NextMessage();
}

// OnReplyLine has already filled sizes_. A message the listing left out has no entry and is
// announced with size 0.
void Pop3Client::ReadList() {
  state_ = State::kAwaitRetrReply;
  NextMessage();
}

void Pop3Client::NoList() {
  // Sizes from lines that came before the refusal must not be mixed with unknown ones.
  sizes_.clear();
  state_ = State::kAwaitRetrReply;
  NextMessage();
}

// Announces the messages from current_number_ on until one needs a command; QUIT after the last.
void Pop3Client::NextMessage() {
  // Each turn either sends a command and returns, to be resumed by its reply, or steps past a
  // message that stays. Looping over the kept ones avoids a nested call for each.
  while (current_number_ <= count_) {
    const int32_t number = current_number_;
    auto uid = uids_.find(number);
    auto size = sizes_.find(number);
    const uint64_t octets = size != sizes_.end() ? size->second : 0;
    announced_uid_ = uid != uids_.end() ? uid->second : std::string();
    announced_size_ = octets;
    Pop3Disposition disposition =
        size_limit_ > 0 && octets > size_limit_ ? Pop3Disposition::kKeep : Pop3Disposition::kRetrieve;
    if (hooks_.message_announced) {
      disposition = hooks_.message_announced(number, announced_uid_, octets);
    }
    const std::string n = std::to_string(number);
    // Clears what the previous message left behind; a stale abandoned_ would silently drop this
    // one.
    message_bytes_ = 0;
    abandoned_ = false;
    current_message_.clear();
    std::string().swap(long_line_);
    switch (disposition) {
      case Pop3Disposition::kRetrieve:
        SetLineLimit(size_limit_ > 0 ? size_limit_ : kPop3DefaultSizeLimit);
        SetLinePieces(true);
        state_ = State::kAwaitRetrReply;
        SendCommand("RETR " + n + "\r\n", Framing::kDotTerminated);
        return;
      case Pop3Disposition::kTooLarge:
        // After one refusal TOP is not tried again in this conversation; the message is counted
        // and skipped without a command.
        if (top_refused_) {
          KeepOversized();
          ++current_number_;
          break;
        }
        SetLineLimit(size_limit_ > 0 ? size_limit_ : kPop3DefaultSizeLimit);
        SetLinePieces(true);
        state_ = State::kAwaitTopReply;
        SendCommand("TOP " + n + " 0\r\n", Framing::kDotTerminated);
        return;
      case Pop3Disposition::kDeleteOnly:
        state_ = State::kAwaitDeleReply;
        // No lines are fetched and message_retrieved is not asked; the reply goes to Deleted or
        // DeleteRefused like any other DELE.
        SendCommand("DELE " + n + "\r\n", Framing::kSingleLine);
        return;
      case Pop3Disposition::kKeep:
        ++current_number_;
        break;
    }
  }
  // Reached once the loop has passed the last message. The next Connect reads this flag to decide
  // whether this conversation's counts may replace the older ones.
  announced_all_ = true;
  state_ = State::kAwaitQuitReply;
  Quit();
}

void Pop3Client::TopRefused() {
  top_refused_ = true;
  KeepOversized();
  ++current_number_;
  NextMessage();
}

void Pop3Client::KeepOversized() {
  // The prefixes keep an id "5000" ("u5000") apart from a size of 5000 ("s5000").
  const std::string key = !announced_uid_.empty() ? "u" + announced_uid_
                                                  : "s" + std::to_string(announced_size_);
  const int32_t count = ++kept_now_[key];
  auto before = kept_before_.find(key);
  // Without ids, equal sizes share a key, so they are counted: if two messages of 5000 octets were
  // known before, the first two now are silent and a third is reported.
  if (before != kept_before_.end() && count <= before->second) return;
  Report(FormatText(kPop3OversizedKept, current_number_,
                    static_cast<unsigned long long>(announced_size_), mailbox_.c_str(),
                    Host().c_str()));
}

void Pop3Client::MessageDone() {
  const int32_t number = current_number_;
  bool keep = abandoned_;
  // An abandoned message skips the hook through the short circuit; a false answer keeps the
  // message just the same.
  if (!keep && hooks_.message_retrieved && !hooks_.message_retrieved(number)) keep = true;
  if (!keep && !hooks_.message_line) retrieved_.push_back(std::move(current_message_));
  current_message_.clear();
  if (keep) {
    ++current_number_;
    // The table has already chosen kAwaitDeleReply, which is right just for the DELE below; a kept
    // message goes on without one.
    state_ = State::kAwaitRetrReply;
    NextMessage();
    return;
  }
  SendCommand("DELE " + std::to_string(number) + "\r\n", Framing::kSingleLine);
}

void Pop3Client::Deleted() {
  if (hooks_.message_deleted) hooks_.message_deleted(current_number_, true);
  // Advanced only after the answer to DELE, because the hook and the refusal report still need the
  // number of the message in hand.
  ++current_number_;
  NextMessage();
}

void Pop3Client::DeleteRefused() {
  if (!hooks_.report_refused_dele || hooks_.report_refused_dele(current_number_)) {
    Report(FillReport(kPop3DeleRejected));
  }
  // The owner is told of the failed deletion whether or not it was reported.
  if (hooks_.message_deleted) hooks_.message_deleted(current_number_, false);
  Quit();
}

void Pop3Client::Quit() {
  // The hook is asked on the rejection paths too, since they also end through here, so it may be
  // called before sign-in or STAT has succeeded.
  if (hooks_.before_quit && !hooks_.before_quit()) {
    // Without QUIT the server never enters its UPDATE state and deletes nothing.
    EndConversation();
    return;
  }
  SendCommand("QUIT\r\n", Framing::kSingleLine);
}

void Pop3Client::QuitAccepted() {
  if (hooks_.quit_accepted) hooks_.quit_accepted();
  Finish();
}

// With no reply expected any more, the conversation can end; the table's rows for a closed
// connection lead here as well.
void Pop3Client::Finish() { Expect(Framing::kNone); }

}  // namespace envoy
