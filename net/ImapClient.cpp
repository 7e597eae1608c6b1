#include "net/ImapClient.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "mime/Base64Codec.h"
#include "net/NetErrors.h"
#include "net/ReportText.h"

namespace envoy {

using S = ImapClient::State;
using R = ReplyClass;

namespace {

// The longest UID set one STORE or UID EXPUNGE carries; more waits for the next cycle.
constexpr size_t kMaxSetBytes = 8000;

// The item before the literal announcement at the end of `line` ("BODY[] {20}": "BODY[]").
std::string_view LiteralItem(std::string_view line) {
  size_t open = line.rfind('{');
  if (open == std::string_view::npos) return {};
  std::string_view before = line.substr(0, open);
  while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
  size_t blank = before.find_last_of(" (");
  return blank == std::string_view::npos ? before : before.substr(blank + 1);
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ImapEqual(text.substr(0, prefix.size()), prefix);
}

// IMAP has no fixed limit on a command line; the initial response goes on it whenever SASL-IR
// allows one.
constexpr SaslProtocol kImapSasl = {.command = "AUTHENTICATE",
                                    .longest_command_line = std::numeric_limits<size_t>::max()};

}  // namespace

// The IMAP conversation: for the reply that completed in a state (a tagged status, the
// continuation request where one is awaited, an EXISTS or a renewal in IDLE), the report to
// make, the action, and the next state (an action may choose another). A pair without a row
// changes nothing. Every state ends on the server's close.

// clang-format off
const ImapClient::Row ImapClient::kTable[] = {
    // state                    reply       report                 action                        next
    {S::kAwaitGreeting,         R::kOk,     nullptr,               &ImapClient::AfterGreeting,   S::kAwaitCapability},
    {S::kAwaitGreeting,         R::kError,  kImapBadGreeting,      &ImapClient::Logout,          S::kAwaitLogout},

    // imap+starttls://: STARTTLS first; a refusal ends with LOGOUT, before any credential.
    {S::kAwaitStartTls,         R::kOk,     nullptr,               &ImapClient::StartTlsNow,     S::kAwaitTls},
    {S::kAwaitStartTls,         R::kError,  nullptr,               &ImapClient::RefuseStartTls,  S::kAwaitLogout},

    // A refused CAPABILITY leaves the capabilities unknown: LOGIN, no IDLE, no UIDPLUS.
    {S::kAwaitCapability,       R::kOk,     nullptr,               &ImapClient::SendLogin,       S::kAwaitLogin},
    {S::kAwaitCapability,       R::kError,  nullptr,               &ImapClient::SendLogin,       S::kAwaitLogin},
    {S::kAwaitLogin,            R::kOk,     nullptr,               &ImapClient::AfterLogin,      S::kAwaitSelect},
    {S::kAwaitLogin,            R::kError,  kImapLoginRejected,    &ImapClient::Logout,          S::kAwaitLogout},
    {S::kAwaitAuthenticate,     R::kOk,     nullptr,               &ImapClient::SendAuthResponse, S::kAwaitAuthenticated},
    {S::kAwaitAuthenticate,     R::kError,  kImapLoginRejected,    &ImapClient::Logout,          S::kAwaitLogout},
    // A continuation or the tagged OK (PlainContinues tells them apart).
    {S::kAwaitAuthenticated,    R::kOk,     nullptr,               &ImapClient::PlainContinues,  S::kAwaitAuthenticated},
    {S::kAwaitAuthenticated,    R::kError,  kImapLoginRejected,    &ImapClient::Logout,          S::kAwaitLogout},
    // OAuth: a continuation or the tagged OK (OAuthContinues tells them apart); a NO is tried
    // once more with a new token.
    {S::kAwaitOAuth,            R::kOk,     nullptr,               &ImapClient::OAuthContinues,  S::kAwaitOAuth},
    {S::kAwaitOAuth,            R::kError,  nullptr,               &ImapClient::OAuthRefused,    S::kAwaitOAuth},
    {S::kAwaitLoginCapability,  R::kOk,     nullptr,               &ImapClient::SendSelect,      S::kAwaitSelect},
    {S::kAwaitLoginCapability,  R::kError,  nullptr,               &ImapClient::SendSelect,      S::kAwaitSelect},

    {S::kAwaitSelect,           R::kOk,     nullptr,               &ImapClient::Search,          S::kAwaitSearch},
    {S::kAwaitSelect,           R::kError,  kImapSelectRejected,   &ImapClient::Logout,          S::kAwaitLogout},

    // A cycle: SEARCH, sizes, each message, the deletions.
    {S::kAwaitSearch,           R::kOk,     nullptr,               &ImapClient::ReadSearch,      S::kAwaitSizes},
    {S::kAwaitSearch,           R::kError,  kImapSearchRejected,   &ImapClient::Logout,          S::kAwaitLogout},
    {S::kAwaitSizes,            R::kOk,     nullptr,               &ImapClient::ReadSizes,       S::kAwaitFetch},
    {S::kAwaitSizes,            R::kError,  nullptr,               &ImapClient::ReadSizes,       S::kAwaitFetch},
    {S::kAwaitFetch,            R::kOk,     nullptr,               &ImapClient::FetchNext,       S::kAwaitFetch},
    {S::kAwaitFetch,            R::kError,  kImapFetchRejected,    &ImapClient::FetchNext,       S::kAwaitFetch},
    {S::kAwaitStore,            R::kOk,     nullptr,               &ImapClient::SendExpunge,     S::kAwaitExpunge},
    {S::kAwaitStore,            R::kError,  kImapStoreRejected,    &ImapClient::ExpungeRefused,  S::kAwaitLogout},
    {S::kAwaitExpunge,          R::kOk,     nullptr,               &ImapClient::Expunged,        S::kAwaitIdle},
    {S::kAwaitExpunge,          R::kError,  kImapExpungeRejected,  &ImapClient::ExpungeRefused,  S::kAwaitLogout},

    // Between cycles: IDLE until an EXISTS or the renewal, DONE, the next cycle.
    {S::kAwaitIdle,             R::kOk,     nullptr,               &ImapClient::Idling,          S::kIdling},
    {S::kAwaitIdle,             R::kError,  nullptr,               &ImapClient::IdleRefused,     S::kAwaitLogout},
    {S::kIdling,                R::kOk,     nullptr,               &ImapClient::SendDone,        S::kAwaitDone},
    {S::kAwaitDone,             R::kOk,     nullptr,               &ImapClient::Search,          S::kAwaitSearch},
    {S::kAwaitDone,             R::kError,  nullptr,               &ImapClient::Logout,          S::kAwaitLogout},

    {S::kAwaitLogout,           R::kOk,     nullptr,               &ImapClient::Finish,          S::kDone},
    {S::kAwaitLogout,           R::kError,  nullptr,               &ImapClient::Finish,          S::kDone},
};
// clang-format on

ImapClient::ImapClient(uint32_t timeout_ms)
    : LineConversation({"imaps", "imap+starttls", kImapDefaultPort, kImapImplicitTlsPort},
                       timeout_ms),
      timeout_ms_(timeout_ms) {}

ImapClient::~ImapClient() = default;

bool ImapClient::Connect(const std::string& field, const std::string& port_text,
                         const std::string& mailbox, const std::string& password) {
  if (!IsReady()) return false;
  ImapServerField server;
  if (!ParseImapServerField(field, &server)) return false;
  mailbox_ = mailbox;
  password_ = password;
  oauth_.Reset();
  oauth_offered_.clear();
  auth_.End();
  folder_name_ = server.folder;
  std::string encoded;
  if (!EncodeModifiedUtf7(server.folder, &encoded) || !ImapQuoted(encoded, &folder_)) {
    Report(FormatText(kImapBadFolder, mailbox_.c_str(), server.host.c_str()));
    return false;
  }
  tag_ = 0;
  tag_text_.clear();
  capabilities_.clear();
  capabilities_known_ = false;
  logged_in_ = false;
  bye_seen_ = false;
  logout_sent_ = false;
  sign_in_refusal_ = nullptr;
  uid_validity_ = 0;
  new_mail_ = false;
  exists_ = 0;
  searched_ = false;
  searched_before_ = false;
  renewing_ = false;
  deleting_on_ = false;
  woken_ = false;
  highest_uid_ = 0;
  empty_wakeups_ = 0;
  quiet_bytes_ = 0;
  uids_.clear();
  sizes_.clear();
  backlog_.clear();
  backlog_next_ = 0;
  to_delete_.clear();
  response_text_.clear();
  response_bytes_ = 0;
  in_body_literal_ = false;
  literal_left_ = 0;
  SetLineLimit(kMaxReplyLineBytes);
  SetTimeout(timeout_ms_);
  state_ = S::kAwaitGreeting;

  const std::string port = PortFromText(port_text, 0) > 0 ? port_text : server.port;
  std::string run_field = server.host;
  if (server.tls == TlsMode::kImplicit) run_field = "imaps://" + server.host;
  if (server.tls == TlsMode::kStartTls) run_field = "imap+starttls://" + server.host;
  bool result = Run(run_field, port, Framing::kCustom);
  if (!InIdle()) SetTimeout(timeout_ms_);
  return result;
}

bool ImapClient::HasCapability(std::string_view name) const {
  for (const std::string& capability : capabilities_) {
    if (ImapEqual(capability, name)) return true;
  }
  return false;
}

ReplyClass ImapClient::Classify(std::string_view) const { return ReplyClass::kError; }

void ImapClient::OnReply(ReplyClass reply_class, const std::string& status_line) {
  reply_ = status_line;
  SetLineLimit(kMaxReplyLineBytes);  // Search raises it for its answer alone
  if (reply_class != ReplyClass::kClosed) Expect(Framing::kCustom);
  if (reply_class == ReplyClass::kClosed) {
    Finish();
    state_ = S::kDone;
    return;
  }
  if (reply_class == ReplyClass::kError &&
      (state_ == S::kAwaitLogin || state_ == S::kAwaitAuthenticate ||
       state_ == S::kAwaitAuthenticated)) {
    sign_in_refusal_ = kSignInPasswordRejected;
  }
  RunReplyTable(this, kTable, &state_, reply_class,
                [this](const char* text) { Report(FillReport(text)); });
  ParkWhileIdling();
}

std::string ImapClient::FillReport(const char* text) const {
  const char* host = Host().c_str();
  const char* mailbox = mailbox_.c_str();
  if (text == kImapBadGreeting) return FormatText(kImapBadGreeting, host);
  if (text == kImapSelectRejected) {
    return FormatText(kImapSelectRejected, folder_name_.c_str(), mailbox, host);
  }
  if (text == kImapFetchRejected)
    return FormatText(kImapFetchRejected, chunk_first_, mailbox, host);
  if (text == kImapSearchRejected) return FormatText(kImapSearchRejected, mailbox, host);
  if (text == kImapStoreRejected) return FormatText(kImapStoreRejected, mailbox, host);
  if (text == kImapExpungeRejected) return FormatText(kImapExpungeRejected, mailbox, host);
  return FormatText(kImapLoginRejected, mailbox, host);
}

void ImapClient::Report(const std::string& text) {
  if (hooks_.report) {
    hooks_.report(text);
  } else {
    LineConversation::Report(text);
  }
}

uint64_t ImapClient::SizeLimit() const {
  return size_limit_ > 0 ? size_limit_ : kImapDefaultSizeLimit;
}

void ImapClient::ResponseTooLong() {
  Report(FormatText(kImapReplyTooLong, mailbox_.c_str(), Host().c_str()));
  EndConversation();
}

void ImapClient::NothingNew(uint64_t bytes) {
  quiet_bytes_ += bytes;
  if (quiet_bytes_ <= SizeLimit() + kImapSizeSlack) return;
  Report(FormatText(kImapResponseFlood, mailbox_.c_str(), Host().c_str()));
  EndConversation();
}

void ImapClient::Command(const std::string& text) {
  quiet_bytes_ = 0;
  tag_text_ = "A" + std::to_string(++tag_);
  SendCommand(tag_text_ + " " + text + "\r\n", Framing::kCustom);
}

void ImapClient::OnCustomLine(std::string_view line) {
  const bool continuing = !response_text_.empty();
  ImapLine parsed = ParseImapLine(line);
  if (!continuing) {
    response_bytes_ = 0;
    response_informs_ = false;
  }
  response_bytes_ += line.size() + 2;
  // Only the answer to the search may be longer than a reply line (the limit is raised for it).
  if (line.size() > kMaxReplyLineBytes &&
      (continuing || state_ != S::kAwaitSearch || !ImapEqual(parsed.keyword, "SEARCH"))) {
    ResponseTooLong();
    return;
  }
  if (continuing) {
    // The rest of a response after a literal.
    response_text_.append(line);
    if (response_text_.size() > kImapSizeSlack || response_bytes_ > SizeLimit() + kImapSizeSlack) {
      ResponseTooLong();
      return;
    }
    if (!parsed.literal) {
      std::string whole;
      whole.swap(response_text_);
      ImapLine assembled = ParseImapLine(whole);
      const bool informs = response_informs_;
      if (!HandleUntagged(assembled, whole) && !informs) NothingNew(response_bytes_);
      return;
    }
  } else if (parsed.kind == ImapLine::Kind::kContinuation) {
    if (state_ == S::kAwaitAuthenticate || state_ == S::kAwaitAuthenticated ||
        state_ == S::kAwaitOAuth || state_ == S::kAwaitIdle) {
      CompleteReply(ReplyClass::kOk, std::string(line));
      return;
    }
    NothingNew(response_bytes_);
    return;
  } else if (parsed.kind == ImapLine::Kind::kTagged) {
    if (parsed.tag != tag_text_) {  // not the command in hand
      NothingNew(response_bytes_);
      return;
    }
    if (parsed.code.size() > 11 && StartsWithIgnoringCase(parsed.code, "CAPABILITY ")) {
      capabilities_ = ImapAtoms(parsed.code.substr(11));
      capabilities_known_ = true;
    }
    if (state_ == S::kIdling) state_ = S::kAwaitDone;  // the server ended the IDLE itself
    CompleteReply(ImapEqual(parsed.status, "OK") ? ReplyClass::kOk : ReplyClass::kError,
                  std::string(line));
    return;
  } else if (parsed.kind == ImapLine::Kind::kUntagged && state_ == S::kAwaitGreeting) {
    if (parsed.code.size() > 11 && StartsWithIgnoringCase(parsed.code, "CAPABILITY ")) {
      capabilities_ = ImapAtoms(parsed.code.substr(11));
      capabilities_known_ = true;
    }
    if (ImapEqual(parsed.status, "PREAUTH")) logged_in_ = true;
    if (ImapEqual(parsed.status, "BYE")) bye_seen_ = true;
    const bool ok = ImapEqual(parsed.status, "OK") || ImapEqual(parsed.status, "PREAUTH");
    CompleteReply(ok ? ReplyClass::kOk : ReplyClass::kError, std::string(line));
    return;
  } else if (parsed.kind != ImapLine::Kind::kUntagged) {
    NothingNew(response_bytes_);
    return;
  } else if (!parsed.literal) {
    if (!HandleUntagged(parsed, line)) NothingNew(response_bytes_);
    return;
  } else {
    response_text_.assign(line);
  }

  // The line ends in a literal: a message's body (or header), or something to skip.
  std::string_view item = LiteralItem(line);
  const uint64_t size = parsed.literal_size;
  response_text_.resize(response_text_.size() - (line.size() - line.rfind('{')));
  in_body_literal_ = false;
  if (state_ == S::kAwaitFetch && StartsWithIgnoringCase(item, "BODY[") && BeginBody()) {
    if (size > SizeLimit() + kImapSizeSlack) {
      Report(FormatText(kImapMessageTooLarge, static_cast<unsigned>(current_uid_), mailbox_.c_str(),
                        Host().c_str()));
      EndConversation();
      return;
    }
    in_body_literal_ = true;
    response_informs_ = true;
  } else if (size > kMaxReplyLineBytes) {
    ResponseTooLong();
    return;
  }
  // A response is bounded as a whole, however its literals are cut.
  if (size >
      SizeLimit() + kImapSizeSlack - std::min(response_bytes_, SizeLimit() + kImapSizeSlack)) {
    ResponseTooLong();
    return;
  }
  response_bytes_ += size;
  literal_left_ = size;
  if (size == 0) {
    EndLiteralLine();
    return;
  }
  response_text_ += " \"\"";  // the literal's place, so that the items still read in order
  ReadLiteral(size);
}

// A body literal begins: whose it is, from the UID before it (or, when the server names none
// there, the next message of the command in hand that has not come yet, as servers answer in
// mailbox order). false: not one of the messages asked for, or one that came already.
bool ImapClient::BeginBody() {
  uint64_t uid = 0;
  if (!FetchNumber(response_text_, "UID", &uid)) {
    if (chunk_next_ >= chunk_.size()) return false;
    uid = chunk_[chunk_next_];
  }
  auto at = std::lower_bound(chunk_.begin(), chunk_.end(), static_cast<uint32_t>(uid));
  if (at == chunk_.end() || *at != uid) return false;
  const size_t index = static_cast<size_t>(at - chunk_.begin());
  if (index < chunk_next_) return false;  // came already, or was passed over
  chunk_next_ = index + 1;
  current_uid_ = static_cast<uint32_t>(uid);
  message_line_.clear();
  abandoned_ = hooks_.message_begins && !hooks_.message_begins(KeyOf(current_uid_), current_uid_);
  return true;
}

std::string ImapClient::KeyOf(uint32_t uid) const {
  return std::to_string(uid_validity_) + ":" + std::to_string(uid);
}

void ImapClient::OnLiteralBytes(std::string_view bytes) {
  literal_left_ -= bytes.size();
  if (in_body_literal_) MessageBytes(bytes);
  if (literal_left_ == 0) EndLiteralLine();
}

void ImapClient::EndLiteralLine() {
  if (!in_body_literal_) return;
  in_body_literal_ = false;
  FlushMessageLine();
  // All of it has arrived: it is the owner's now, and is deleted with the cycle.
  if (abandoned_) return;
  if (hooks_.message_retrieved && !hooks_.message_retrieved(current_uid_)) return;
  to_delete_.push_back(current_uid_);
}

// The bytes of a message: lines end at CR LF only; each goes to message_line without it.
void ImapClient::MessageBytes(std::string_view bytes) {
  const uint64_t limit = SizeLimit();
  size_t start = 0;
  while (start < bytes.size() && !Ending()) {
    size_t search = start;
    size_t lf = std::string_view::npos;
    while (search < bytes.size()) {
      const void* found = memchr(bytes.data() + search, '\n', bytes.size() - search);
      if (found == nullptr) break;
      size_t at = static_cast<size_t>(static_cast<const char*>(found) - bytes.data());
      bool after_cr = at > start ? bytes[at - 1] == '\r'
                                 : (!message_line_.empty() && message_line_.back() == '\r');
      if (after_cr) {
        lf = at;
        break;
      }
      search = at + 1;
    }
    if (lf == std::string_view::npos) {
      message_line_.append(bytes.substr(start));
      if (message_line_.size() > limit + 1) {
        Report(FormatText(kImapLineTooLong, static_cast<unsigned>(current_uid_), mailbox_.c_str(),
                          Host().c_str()));
        EndConversation();
      }
      return;
    }
    message_line_.append(bytes.substr(start, lf - start));
    message_line_.pop_back();  // the CR
    if (message_line_.size() > limit) {
      Report(FormatText(kImapLineTooLong, static_cast<unsigned>(current_uid_), mailbox_.c_str(),
                        Host().c_str()));
      EndConversation();
      return;
    }
    if (!abandoned_ && hooks_.message_line && !hooks_.message_line(message_line_)) {
      abandoned_ = true;
    }
    message_line_.clear();
    start = lf + 1;
  }
}

void ImapClient::FlushMessageLine() {
  if (message_line_.empty()) return;
  if (!abandoned_ && hooks_.message_line && !hooks_.message_line(message_line_)) {
    abandoned_ = true;
  }
  message_line_.clear();
}

// What a response announces: the capabilities while they are asked for, the UIDVALIDITY of the
// SELECT, the end of the session, more messages than known, the first answer to the search, a
// size asked for and not yet given. Anything else (true only for these) announces nothing new.
bool ImapClient::HandleUntagged(const ImapLine& line, std::string_view text) {
  const bool introducing = state_ <= S::kAwaitLoginCapability;
  if (ImapEqual(line.keyword, "CAPABILITY")) {
    capabilities_ = ImapAtoms(line.rest);
    capabilities_known_ = true;
    return introducing;
  }
  if (!line.status.empty()) {
    bool informs = false;
    if (line.code.size() > 11 && StartsWithIgnoringCase(line.code, "CAPABILITY ")) {
      capabilities_ = ImapAtoms(line.code.substr(11));
      capabilities_known_ = true;
      informs = introducing;
    } else if (StartsWithIgnoringCase(line.code, "UIDVALIDITY ")) {
      uint64_t value = 0;
      if (FetchNumber(line.code, "UIDVALIDITY", &value)) {
        uid_validity_ = static_cast<uint32_t>(value);
      }
      informs = state_ == S::kAwaitSelect;
    }
    if (ImapEqual(line.status, "BYE")) {
      if (!bye_seen_ && !logout_sent_) {
        Report(FormatText(kImapServerBye, Host().c_str(), mailbox_.c_str()));
      }
      informs = !bye_seen_;
      bye_seen_ = true;
    }
    return informs;
  }
  if (line.has_number && ImapEqual(line.keyword, "EXISTS")) {
    const bool more = line.number > exists_;
    exists_ = line.number;
    if (!more) return false;
    if (state_ > S::kAwaitSelect) new_mail_ = true;
    if (state_ == S::kIdling) CompleteReply(ReplyClass::kOk, std::string(text));
    return true;
  }
  if (line.has_number && ImapEqual(line.keyword, "EXPUNGE")) {
    if (exists_ > 0) --exists_;
    return false;
  }
  if (ImapEqual(line.keyword, "SEARCH") && state_ == S::kAwaitSearch && !searched_) {
    searched_ = true;
    const char* at = line.rest.data();
    const char* end = at + line.rest.size();
    while (at < end) {
      uint32_t uid = 0;
      auto [next, error] = std::from_chars(at, end, uid);
      if (error == std::errc() && uid > 0 && (uids_.empty() || uids_.back() != uid)) {
        uids_.push_back(uid);
      }
      at = next;
      while (at < end && *at != ' ') ++at;  // what is not a number
      while (at < end && *at == ' ') ++at;
    }
    return true;
  }
  if (line.has_number && ImapEqual(line.keyword, "FETCH") && state_ == S::kAwaitSizes) {
    uint64_t uid = 0;
    uint64_t size = 0;
    if (FetchNumber(line.rest, "UID", &uid) && FetchNumber(line.rest, "RFC822.SIZE", &size) &&
        std::binary_search(uids_.begin(), uids_.end(), static_cast<uint32_t>(uid))) {
      return sizes_.emplace(static_cast<uint32_t>(uid), size).second;
    }
  }
  return false;
}

void ImapClient::OnLineTooLong() {
  Report(FormatText(kImapReplyTooLong, mailbox_.c_str(), Host().c_str()));
}

bool ImapClient::OnWaitTimeout() {
  if (state_ != S::kIdling) return false;
  // A quiet IDLE is renewed: DONE, then a cycle (SEARCH) and IDLE again.
  state_ = S::kAwaitDone;
  renewing_ = true;
  SendDone();
  ParkWhileIdling();
  return true;
}

void ImapClient::OnTlsReady() {
  // What the server said before TLS is forgotten.
  capabilities_.clear();
  capabilities_known_ = false;
  state_ = S::kAwaitCapability;
  SendCapability();
}

void ImapClient::AfterGreeting() {
  if (Tls() == TlsMode::kStartTls) {
    state_ = S::kAwaitStartTls;
    Command("STARTTLS");
    return;
  }
  if (logged_in_) {
    AfterLogin();
    return;
  }
  if (capabilities_known_) {
    SendLogin();
    return;
  }
  SendCapability();
}

void ImapClient::StartTlsNow() {
  const char* refusal = nullptr;
  if (!BeginStartTls(&refusal)) {
    if (refusal != nullptr) Report(FormatText(kTlsHandshakeFailed, Host().c_str(), refusal));
    Logout();
  }
}

void ImapClient::RefuseStartTls() {
  Report(FormatText(kTlsHandshakeFailed, Host().c_str(), kImapStartTlsRefused));
  MarkTlsRefused();
  Logout();
}

void ImapClient::SendCapability() {
  if (state_ != S::kAwaitLoginCapability) state_ = S::kAwaitCapability;
  Command("CAPABILITY");
}

void ImapClient::SendLogin() {
  if (sign_in_.UsesOAuth()) {
    oauth_offered_.clear();
    for (const std::string& capability : capabilities_) {
      if (StartsWithIgnoringCase(capability, "AUTH="))
        oauth_offered_.push_back(capability.substr(5));
    }
    SendOAuth();
    return;
  }
  const bool disabled = HasCapability("LOGINDISABLED");
  std::string user;
  std::string secret;
  const bool quotable = ImapQuoted(mailbox_, &user) && ImapQuoted(password_, &secret);
  capabilities_known_ = false;  // the login's answer may bring the capabilities of the session
  if (disabled && !HasCapability("AUTH=PLAIN")) {
    Report(FormatText(kImapLoginDisabled, Host().c_str(), mailbox_.c_str()));
    Logout();
    return;
  }
  if (disabled || !quotable) {
    state_ = S::kAwaitAuthenticate;
    // PLAIN waits for the continuation: its message holds the password, and SASL-IR is not
    // needed for one line more.
    Command(auth_.Begin(kImapSasl, SaslMechanism::kPlain, mailbox_, password_, false));
    return;
  }
  state_ = S::kAwaitLogin;
  Command("LOGIN " + user + " " + secret);
}

void ImapClient::SendAuthResponse() { AnswerChallenge(); }

void ImapClient::PlainContinues() {
  if (!reply_.empty() && reply_[0] == '+') {
    AnswerChallenge();
    return;
  }
  auth_.End();
  AfterLogin();
}

void ImapClient::AnswerChallenge() {
  std::string_view challenge(reply_);
  challenge.remove_prefix(std::min<size_t>(challenge.size(), 2));
  std::string line;
  if (auth_.Challenge(challenge, &line) == SaslRounds::Next::kEnd) {
    // The server keeps the exchange going whatever the client says: cut off, no LOGOUT.
    Report(FormatText(kImapSignInEndless, Host().c_str(), mailbox_.c_str(),
                      SaslMechanismName(auth_.mechanism())));
    state_ = S::kDone;
    MarkServerFault();
    Finish();
    return;
  }
  SendCommand(line + "\r\n", Framing::kCustom);
}

void ImapClient::SendOAuth() {
  if (Tls() == TlsMode::kPlain && !IsLoopbackHost(Host())) {
    Report(FormatText(kImapTokenNeedsTls, Host().c_str(), mailbox_.c_str()));
    sign_in_refusal_ = kSignInNeedsTls;
    Logout();
    return;
  }
  std::string message;
  std::string err;
  switch (oauth_.Prepare(sign_in_, oauth_offered_, mailbox_, Host(), StopSignalInUse(), &message,
                         &err)) {
    case OAuthLogin::Step::kNoMechanism:
      Report(FormatText(kImapNoOAuthMechanism, Host().c_str(), mailbox_.c_str()));
      sign_in_refusal_ = kSignInNoMechanism;
      Logout();
      return;
    case OAuthLogin::Step::kNoToken:
      Report(FormatText(kImapTokenUnavailable, mailbox_.c_str(), Host().c_str(), err.c_str()));
      sign_in_refusal_ = kSignInNoToken;
      Logout();
      return;
    case OAuthLogin::Step::kReady:
      break;
  }
  capabilities_known_ = false;  // the login's answer may bring the capabilities of the session
  state_ = S::kAwaitOAuth;
  Command(auth_.Begin(kImapSasl, oauth_.mechanism(), mailbox_, message, HasCapability("SASL-IR")));
}

void ImapClient::OAuthContinues() {
  if (reply_.empty() || reply_[0] != '+') {
    auth_.End();
    AfterLogin();
    return;
  }
  // The empty continuation without SASL-IR, or the server's error (acknowledged; its tagged NO
  // follows).
  AnswerChallenge();
  oauth_.NoteStatus(auth_.Status());
}

void ImapClient::OAuthRefused() {
  auth_.End();
  if (oauth_.Refused(sign_in_)) {
    SendOAuth();
    return;
  }
  Report(FormatText(kImapTokenRejected, mailbox_.c_str(), Host().c_str(),
                    oauth_.RefusalText().c_str()));
  sign_in_refusal_ = kSignInTokenRejected;
  Logout();
}

void ImapClient::AfterLogin() {
  logged_in_ = true;
  if (capabilities_known_) {
    SendSelect();
    return;
  }
  state_ = S::kAwaitLoginCapability;
  SendCapability();
}

void ImapClient::SendSelect() {
  state_ = S::kAwaitSelect;
  uid_validity_ = 0;
  Command("SELECT " + folder_);
}

void ImapClient::Search() {
  SetTimeout(timeout_ms_);
  // Not the first search after SELECT, nor one the client asked for itself: the server's.
  woken_ = searched_before_ && !renewing_ && !deleting_on_;
  renewing_ = false;
  deleting_on_ = false;
  state_ = S::kAwaitSearch;
  new_mail_ = false;
  searched_ = false;
  uids_.clear();
  sizes_.clear();
  backlog_.clear();
  backlog_next_ = 0;
  SetLineLimit(kImapMaxSearchBytes);  // one line holds every UID of the folder
  Command("UID SEARCH ALL");
}

void ImapClient::ReadSearch() {
  std::sort(uids_.begin(), uids_.end());
  uids_.erase(std::unique(uids_.begin(), uids_.end()), uids_.end());
  searched_before_ = true;
  const bool news = !uids_.empty() && uids_.back() > highest_uid_;
  if (news) highest_uid_ = uids_.back();
  if (!woken_ || news) {
    empty_wakeups_ = 0;
  } else if (++empty_wakeups_ > kImapMaxEmptyWakeups) {
    // The server keeps waking the client for mail that is not there: cut off, no LOGOUT.
    Report(FormatText(kImapEmptyWakeups, Host().c_str(), mailbox_.c_str(), empty_wakeups_));
    state_ = S::kDone;
    MarkServerFault();
    Finish();
    return;
  }
  exists_ = static_cast<uint32_t>(uids_.size());  // what the folder holds now
  if (hooks_.listing) {
    // In batches, so that the keys of a large folder are never all held as text at once.
    std::vector<std::string> keys;
    size_t at = 0;
    do {
      keys.clear();
      const size_t end = std::min(uids_.size(), at + kImapMaxBatch);
      for (; at < end; ++at) keys.push_back(KeyOf(uids_[at]));
      hooks_.listing(keys);
    } while (at < uids_.size());
  }
  if (uids_.size() > kImapMaxBatch) {
    // The rest waits for the next cycles, which take it from here without searching again, so
    // that a large folder costs one search, not one for every batch.
    backlog_.assign(uids_.begin() + kImapMaxBatch, uids_.end());
    backlog_next_ = 0;
    uids_.resize(kImapMaxBatch);
  }
  if (uids_.empty()) {
    EndCycle();
    return;
  }
  AskSizes();
}

void ImapClient::NextBatch() {
  const size_t take = std::min(backlog_.size() - backlog_next_, kImapMaxBatch);
  const auto first = backlog_.begin() + static_cast<ptrdiff_t>(backlog_next_);
  uids_.assign(first, first + static_cast<ptrdiff_t>(take));
  backlog_next_ += take;
  if (backlog_next_ == backlog_.size()) {
    std::vector<uint32_t>().swap(backlog_);
    backlog_next_ = 0;
  }
  sizes_.clear();
  AskSizes();
}

void ImapClient::AskSizes() {
  SetTimeout(timeout_ms_);
  state_ = S::kAwaitSizes;
  Command("UID FETCH " + UidSet(uids_) + " (RFC822.SIZE)");
}

// Every message of the cycle is announced, in UID order; then the bodies and the heads are
// fetched, as few commands as the UID sets allow, and the deletions follow.
void ImapClient::ReadSizes() {
  const uint64_t limit = SizeLimit();
  to_delete_.clear();
  bodies_.clear();
  heads_.clear();
  for (uint32_t uid : uids_) {
    auto size = sizes_.find(uid);
    const uint64_t octets = size != sizes_.end() ? size->second : 0;
    ImapDisposition disposition =
        octets > limit ? ImapDisposition::kKeep : ImapDisposition::kRetrieve;
    if (hooks_.message_announced) disposition = hooks_.message_announced(KeyOf(uid), uid, octets);
    switch (disposition) {
      case ImapDisposition::kRetrieve:
        bodies_.push_back(uid);
        break;
      case ImapDisposition::kTooLarge:
        heads_.push_back(uid);
        break;
      case ImapDisposition::kDeleteOnly:
        to_delete_.push_back(uid);
        break;
      case ImapDisposition::kKeep:
        break;
    }
  }
  FetchNext();
}

// The next UID FETCH: bodies first, then heads, each in sets of at most kMaxSetBytes.
void ImapClient::FetchNext() {
  std::vector<uint32_t>* from = !bodies_.empty() ? &bodies_ : &heads_;
  if (from->empty()) {
    Expunge();
    return;
  }
  const char* item = from == &bodies_ ? " (BODY.PEEK[])" : " (BODY.PEEK[HEADER])";
  size_t take = from->size();
  while (take > 1 &&
         UidSet(std::vector<uint32_t>(from->begin(), from->begin() + static_cast<ptrdiff_t>(take)))
                 .size() > kMaxSetBytes) {
    take /= 2;
  }
  chunk_.assign(from->begin(), from->begin() + static_cast<ptrdiff_t>(take));
  from->erase(from->begin(), from->begin() + static_cast<ptrdiff_t>(take));
  chunk_next_ = 0;
  chunk_first_ = chunk_.front();
  state_ = S::kAwaitFetch;
  Command("UID FETCH " + UidSet(chunk_) + item);
}

// The commit point: nothing is flagged before the owner has made this cycle's mail durable.
void ImapClient::Expunge() {
  if (to_delete_.empty()) {
    EndCycle();
    return;
  }
  std::sort(to_delete_.begin(), to_delete_.end());
  delete_keys_.clear();
  for (uint32_t uid : to_delete_) delete_keys_.push_back(KeyOf(uid));
  if (hooks_.before_expunge && !hooks_.before_expunge(delete_keys_)) {
    to_delete_.clear();
    delete_keys_.clear();
    Logout();
    return;
  }
  // A set too long for one command: the rest is deleted in the next cycle (the owner knows
  // those messages as spooled).
  while (UidSet(to_delete_).size() > kMaxSetBytes) {
    to_delete_.resize(to_delete_.size() / 2);
    delete_keys_.resize(to_delete_.size());
    new_mail_ = true;
    deleting_on_ = true;
  }
  state_ = S::kAwaitStore;
  Command("UID STORE " + UidSet(to_delete_) + " +FLAGS.SILENT (\\Deleted)");
}

void ImapClient::SendExpunge() {
  // The flags are set; now the expunge.
  state_ = S::kAwaitExpunge;
  Command(HasCapability("UIDPLUS") ? "UID EXPUNGE " + UidSet(to_delete_) : std::string("EXPUNGE"));
}

void ImapClient::Expunged() {
  if (hooks_.expunged) hooks_.expunged(delete_keys_, true);
  EndCycle();
}

void ImapClient::ExpungeRefused() {
  if (hooks_.expunged) hooks_.expunged(delete_keys_, false);
  to_delete_.clear();
  delete_keys_.clear();
  Logout();
}

void ImapClient::EndCycle() {
  to_delete_.clear();
  delete_keys_.clear();
  if (hooks_.after_cycle && !hooks_.after_cycle()) {
    Logout();
    return;
  }
  if (new_mail_) {
    Search();
    return;
  }
  if (backlog_next_ < backlog_.size()) {
    NextBatch();
    return;
  }
  if (!HasCapability("IDLE")) {
    Logout();  // the owner polls at its ticks
    return;
  }
  state_ = S::kAwaitIdle;
  Command("IDLE");
}

void ImapClient::Idling() {
  // The wait is now the renewal period; a stop still ends it at once.
  SetTimeout(idle_refresh_ms_);
  StartExchange();
  idle_renew_at_ = (now_ ? now_() : std::chrono::steady_clock::now()) +
                   std::chrono::milliseconds(idle_refresh_ms_);
  if (new_mail_) {
    state_ = S::kAwaitDone;
    SendDone();
  }
}

void ImapClient::ParkWhileIdling() { SetParkable(park_in_idle_ && state_ == S::kIdling); }

bool ImapClient::ResumeIdle(bool renew) {
  if (!InIdle()) return false;
  if (renew && state_ == S::kIdling) {
    state_ = S::kAwaitDone;
    renewing_ = true;
    SendDone();
  }
  ParkWhileIdling();
  const bool result = Continue();
  if (!InIdle()) SetTimeout(timeout_ms_);
  return result;
}

void ImapClient::SendDone() {
  quiet_bytes_ = 0;
  SetTimeout(timeout_ms_);
  SendCommand("DONE\r\n", Framing::kCustom);
}

void ImapClient::IdleRefused() { Logout(); }

void ImapClient::Logout() {
  SetTimeout(timeout_ms_);
  logout_sent_ = true;
  state_ = S::kAwaitLogout;
  Command("LOGOUT");
}

void ImapClient::Finish() {
  Expect(Framing::kNone);
  EndConversation();
}

}  // namespace envoy
