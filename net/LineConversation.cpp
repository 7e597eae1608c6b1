/*
 * Drives a line-based mail conversation on top of EventSocket. Run resets the state, resolves the
 * host and connects; each read then goes through OnReceive to Feed, which cuts the bytes into
 * literals and CR LF lines, and HandleLine applies the framing set by Expect or SendCommand. A
 * finished reply passes through Complete to the client's OnReply, which may set the next framing.
 * Handlers stop the conversation through ending_, which makes the socket callbacks return false,
 * and Ended turns the outcome into the result of Run or Continue.
 */
#include "net/LineConversation.h"

#include <cstring>

#include "net/ConnectionFailure.h"
#include "net/NetErrors.h"
#include "net/ReportText.h"

namespace envoy {

LineConversation::LineConversation(Protocol protocol, uint32_t timeout_ms)
    : EventSocket(timeout_ms), protocol_(protocol) {}

LineConversation::~LineConversation() = default;

bool LineConversation::Run(const std::string& field, const std::string& port_text,
                           Framing first) {
  if (!IsReady()) return false;
  MailServerField split =
      SplitMailServerField(field, protocol_.implicit_scheme, protocol_.starttls_scheme);
  tls_mode_ = split.tls;
  host_ = split.host;
  tls_refused_ = false;
  server_fault_ = false;
  ending_ = false;
  too_long_ = false;
  literal_left_ = 0;
  std::string().swap(partial_);
  reply_lines_.clear();
  collected_bytes_ = 0;
  // Collecting is switched off for each run, so a client that wants continuation lines must ask
  // for them from a handler, after Run has begun.
  collect_continuation_ = false;
  Expect(first);

  int port = PortFromText(port_text, tls_mode_ == TlsMode::kImplicit ? protocol_.implicit_tls_port
                                                                      : protocol_.default_port);
  port_ = port;
  ServerAddress address;
  if (!ResolveServerFor(host_, port, &address)) {
    CountConnectionFailure(host_, port, LastError(), false);
    return false;
  }
  SetImplicitTls(tls_mode_ == TlsMode::kImplicit, UnbracketedHost(host_));
  return Ended(ConnectAndRun(address.get(), address.length));
}

bool LineConversation::Continue() { return Ended(Resume()); }

bool LineConversation::Ended(bool result) {
  if (Parked()) return result;  // the line in hand goes on at the next Continue
  if (!result || TlsFailed()) CountConnectionFailure(host_, port_, LastError(), TlsFailed());
  std::string().swap(partial_);
  if (TlsFailed()) {
    Report(FormatText(kTlsHandshakeFailed, host_.c_str(), TlsFailure().c_str()));
    return false;
  }
  // A conversation that the loop ended normally still fails when the client marked a refused TLS
  // step or a server fault.
  return result && !tls_refused_ && !server_fault_;
}

void LineConversation::Report(const std::string& text) const {
  if (report_sink_) {
    report_sink_(text);
  } else {
    ReportText(text);
  }
}

// Also empties the collected lines, so OnReply must read ReplyLines() before it sends the next
// command.
void LineConversation::Expect(Framing framing) {
  framing_ = framing;
  reply_bytes_ = 0;
  status_seen_ = false;
  status_line_.clear();
  reply_lines_.clear();
  collected_bytes_ = 0;
}

void LineConversation::SendCommand(const std::string& command, Framing framing) {
  Expect(framing);
  StartExchange();
  Send(command);
}

bool LineConversation::OnConnect() {
  std::lock_guard<std::mutex> guard(lock_);
  OnConnected();
  return !ending_;
}

bool LineConversation::OnReceive() {
  std::lock_guard<std::mutex> guard(lock_);
  ptrdiff_t count = 0;
  if (!Receive(receive_buffer_, sizeof receive_buffer_, &count)) return false;
  if (count > 0 && !ending_) Feed(receive_buffer_, static_cast<size_t>(count));
  return !ending_;
}

void LineConversation::OnClose() {
  std::lock_guard<std::mutex> guard(lock_);
  // A client that has ended the conversation itself is not told of the close as well.
  if (ending_) return;
  framing_ = Framing::kNone;
  OnReply(ReplyClass::kClosed, std::string());
}

bool LineConversation::OnTlsStarted() {
  std::lock_guard<std::mutex> guard(lock_);
  OnTlsReady();
  return !ending_;
}

void LineConversation::Feed(const char* data, size_t length) {
  size_t position = 0;
  while (position < length && !ending_) {
    // Literal bytes are counted, not searched, so a CR LF inside them ends no line.
    if (literal_left_ > 0) {
      size_t take = length - position;
      if (take > literal_left_) take = static_cast<size_t>(literal_left_);
      literal_left_ -= take;
      OnLiteralBytes(std::string_view(data + position, take));
      position += take;
      continue;
    }
    // Only CR LF ends a line: look for an LF whose byte before it is a CR.
    size_t search = position;
    size_t lf = length;
    while (search < length) {
      const void* found = memchr(data + search, '\n', length - search);
      if (found == nullptr) break;
      size_t at = static_cast<size_t>(static_cast<const char*>(found) - data);
      // The CR may have come with the read before: when one read ends in CR and the next starts
      // with LF, it is found at the end of partial_.
      bool after_cr = at > position ? data[at - 1] == '\r'
                                    : (!partial_.empty() && partial_.back() == '\r');
      if (after_cr) {
        lf = at;
        break;
      }
      search = at + 1;
    }
    if (lf == length) {
      // No line end yet: keep the start of the line, within the limit.
      if (partial_.size() + (length - position) > line_limit_ + 1) {
        too_long_ = true;
        std::string().swap(partial_);
        OnLineTooLong();
        ending_ = true;
        return;
      }
      partial_.append(data + position, length - position);
      return;
    }
    // Set before the line is handled, because BeginStartTls looks at it from inside OnReply.
    unread_after_line_ = lf + 1 < length;
    if (partial_.empty()) {
      // With partial_ empty the CR lies in this read, so end cannot fall below position. The line
      // is passed on as a view of the buffer, without a copy.
      size_t end = lf - 1;  // the CR
      if (end - position > line_limit_) {
        too_long_ = true;
        OnLineTooLong();
        ending_ = true;
        return;
      }
      HandleLine(std::string_view(data + position, end - position));
    } else {
      partial_.append(data + position, lf - position);
      partial_.pop_back();  // the CR
      if (partial_.size() > line_limit_) {
        too_long_ = true;
        std::string().swap(partial_);
        OnLineTooLong();
        ending_ = true;
        return;
      }
      // partial_ is emptied before the handler runs; otherwise BeginStartTls would take the line
      // in hand for text after the go-ahead.
      std::string line;
      line.swap(partial_);
      HandleLine(line);
    }
    position = lf + 1;
  }
}

void LineConversation::HandleLine(std::string_view line) {
  reply_bytes_ += line.size() + 2;
  switch (framing_) {
    case Framing::kNone:
      // Nothing expected: the text is not read. A peer that keeps talking all the same is cut
      // off, quietly: the conversation has nothing more to say.
      if (reply_bytes_ > kMaxReplyLineBytes) ending_ = true;
      return;
    case Framing::kSingleLine:
      Complete(Classify(line), line);
      return;
    case Framing::kSmtpReply:
      if (reply_bytes_ > kMaxCollectedReplyBytes) {
        // Continuation lines without end: the reply can never be judged.
        OnLineTooLong();
        ending_ = true;
        return;
      }
      // "250-SIZE" is a continuation; "250 OK" and a bare "250" are final.
      if (line.size() >= 4 && line[3] == '-') {
        if (collect_continuation_ && collected_bytes_ + line.size() <= kMaxCollectedReplyBytes) {
          collected_bytes_ += line.size();
          reply_lines_.emplace_back(line);
        }
        return;
      }
      if (collect_continuation_) reply_lines_.emplace_back(line);
      Complete(Classify(line), line);
      return;
    case Framing::kDotTerminated:
      if (!status_seen_) {
        ReplyClass status = Classify(line);
        if (status != ReplyClass::kOk) {
          Complete(status, line);
          return;
        }
        status_seen_ = true;
        status_line_.assign(line);
        return;
      }
      // The end is tested before a stuffed dot is removed: ".." becomes a line holding one dot and
      // does not end the reply.
      if (line.size() == 1 && line[0] == '.') {
        std::string status;
        status.swap(status_line_);
        Complete(ReplyClass::kOk, status);
        return;
      }
      if (!line.empty() && line[0] == '.') line.remove_prefix(1);
      OnReplyLine(line);
      return;
    case Framing::kCustom:
      OnCustomLine(line);
      return;
  }
}

// The reply's state is cleared before OnReply, which may call SendCommand; clearing it afterwards
// would wipe out the framing just set.
void LineConversation::Complete(ReplyClass reply_class, std::string_view status_line) {
  framing_ = Framing::kNone;
  reply_bytes_ = 0;
  status_seen_ = false;
  OnReply(reply_class, std::string(status_line));
}

void LineConversation::CompleteReply(ReplyClass reply_class, const std::string& status_line) {
  Complete(reply_class, status_line);
}

bool LineConversation::BeginStartTls(const char** refusal) {
  *refusal = nullptr;
  // The go-ahead must be the only text received: anything after it came before TLS and could
  // be anyone's, so it is never read as a reply.
  if (unread_after_line_ || !partial_.empty()) {
    *refusal = kTlsDataAfterReply;
    tls_refused_ = true;
    return false;
  }
  if (!StartTls(UnbracketedHost(host_))) {
    // When the socket recorded a TLS failure, *refusal stays null and Ended makes the report.
    if (!TlsFailed()) *refusal = kTlsDataAfterReply;
    tls_refused_ = true;
    return false;
  }
  return true;
}

}  // namespace envoy
