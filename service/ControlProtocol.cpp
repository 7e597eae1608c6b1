#include "service/ControlProtocol.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "platform/AsciiText.h"

namespace envoy {
namespace {

struct VerbName {
  ControlVerb verb;
  const char* name;
  size_t least;  // arguments
  size_t most;
};

// Needs a row for each ControlVerb: without one, FormatControlRequest would write a line with no
// verb and ParseControlRequest would answer "unknown command". Status allows one argument here,
// but the parser then insists that it is json.
constexpr VerbName kVerbs[] = {
    {ControlVerb::kStatus, "status", 0, 1}, {ControlVerb::kQueue, "queue", 0, 1},
    {ControlVerb::kFlush, "flush", 0, 1},   {ControlVerb::kPoll, "poll", 0, 1},
    {ControlVerb::kDrop, "drop", 1, 1},     {ControlVerb::kRetry, "retry", 1, 1},
};

// A word of the protocol is printable ASCII only; what is not is escaped.
bool Decode(std::string_view text, std::string* out) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte >= 0x7F) return false;
  }
  return PercentUnescape(text, out);
}

// A text from a file or a peer, for a terminal: control bytes as '?'.
std::string Shown(std::string_view text) {
  // Bytes from 0x80 up are kept, so UTF-8 names stay readable. The length does not change, as each
  // control byte gives one '?'.
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < ' ' || byte == 0x7F) c = '?';
  }
  return out;
}

// The result includes the surrounding quotes, so callers put it straight after a key.
std::string Json(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  // Bytes that are not UTF-8 stay as they are; a reader that insists gets them replaced.
  return out + "\"";
}

// Any code other than 'c' and 't' reads as a reply that has not been tried.
const char* OutcomeText(char outcome) {
  switch (outcome) {
    case 'c':
      return "no connection to the SMTP server";
    case 't':
      return "refused for now by the SMTP server";
    default:
      return "not tried yet";
  }
}

std::string Plural(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string StateOf(const MailboxReport& mailbox) {
  if (mailbox.orphan) return "no entry";
  if (!mailbox.running) return "stopped";
  return SessionStateName(mailbox.activity.state);
}

}  // namespace

std::string FormatControlRequest(const ControlRequest& request) {
  std::string line = kControlVersion;
  for (const VerbName& verb : kVerbs) {
    if (verb.verb == request.verb) line += std::string(" ") + verb.name;
  }
  for (const std::string& argument : request.arguments) line += " " + PercentEscaped(argument);
  return line + "\n";
}

bool ParseControlRequest(std::string_view line, ControlRequest* request, std::string* err) {
  std::vector<std::string_view> words;
  size_t at = 0;
  // `<=` rather than `<`, so that a blank at the end yields a last empty word: for "envoyctl/1 "
  // (size 11), `at` becomes 11 and one more, empty, word is stored. An empty line likewise gives
  // one empty word, so words[0] exists below.
  while (at <= line.size()) {
    const size_t blank = line.find(' ', at);
    const size_t end = blank == std::string_view::npos ? line.size() : blank;
    words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  for (std::string_view word : words) {
    if (word.empty()) {
      *err = "not a control request: an empty word";
      return false;
    }
  }
  // A line that begins with "envoyctl/" but names another version gets its own message, so that a
  // client of another version learns what this daemon speaks.
  if (words[0] != kControlVersion) {
    *err = !words[0].starts_with("envoyctl/")
               ? "not a control request"
               : "protocol version not supported (this daemon speaks " +
                     std::string(kControlVersion) + ")";
    return false;
  }
  if (words.size() < 2) {
    *err = "no command";
    return false;
  }
  for (const VerbName& verb : kVerbs) {
    if (words[1] != verb.name) continue;
    // Cannot wrap below zero, since at least two words are known to be there.
    const size_t count = words.size() - 2;
    if (count < verb.least || count > verb.most) {
      *err = std::string("wrong number of arguments for ") + verb.name;
      return false;
    }
    // The request is filled in while the arguments are still being checked, so after false its
    // contents must not be used.
    request->verb = verb.verb;
    request->arguments.clear();
    for (size_t i = 2; i < words.size(); ++i) {
      std::string argument;
      if (!Decode(words[i], &argument)) {
        *err = "a badly written argument";
        return false;
      }
      request->arguments.push_back(std::move(argument));
    }
    // The table can only count arguments; what status accepts as its one argument is settled here.
    if (request->verb == ControlVerb::kStatus && count == 1 && request->arguments[0] != "json") {
      *err = "status takes only json";
      return false;
    }
    return true;
  }
  *err = "unknown command";
  return false;
}

// Complete and bad are final: later bytes are neither looked at nor stored, and the same state is
// returned again.
ControlRequestReader::State ControlRequestReader::Feed(std::string_view data) {
  if (state_ != State::kNeedMore) return state_;
  for (char c : data) {
    // Tested before the length, so a line of exactly 4096 bytes followed by LF is complete, while
    // a 4097th byte other than LF makes it bad.
    if (c == '\n') return state_ = State::kComplete;
    if (c == '\0' || c == '\r' || line_.size() >= kLongestRequest) return state_ = State::kBad;
    line_ += c;
  }
  return state_;
}

std::string FormatControlResponse(int code, std::string_view body) {
  return std::string(kControlVersion) + " " + std::to_string(code) + " " +
         std::to_string(body.size()) + "\n" + std::string(body);
}

bool ParseControlResponseHead(std::string_view head, int* code, uint64_t* length) {
  const std::string prefix = std::string(kControlVersion) + " ";
  if (!head.starts_with(prefix)) return false;
  head.remove_prefix(prefix.size());
  if (head.size() < 3 || head[0] < '0' || head[0] > '9' || head[1] != ' ') return false;
  *code = head[0] - '0';
  head.remove_prefix(2);
  uint64_t value = 0;
  if (head.size() > 19 || !ParseDecimal(head, &value) || value > kLongestResponse) return false;
  *length = value;
  return true;
}

std::string FormatTime(int64_t seconds) {
  if (seconds <= 0) return "-";
  const time_t when = static_cast<time_t>(seconds);
  std::tm utc{};
  // gmtime_r fills the caller's own tm, unlike gmtime with its shared buffer, so this may run on
  // several threads.
  gmtime_r(&when, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &utc);
  return text;
}

std::string SpoolNameText(std::string_view spool_name) {
  return PercentDecodedLeniently(spool_name);
}

std::string FormatStatus(const std::vector<MailboxReport>& mailboxes, bool json) {
  std::string out;
  if (json) out = "[";
  bool first = true;
  bool orphans_headed = false;
  for (const MailboxReport& m : mailboxes) {
    const SpoolListing& l = m.listing;
    const SessionActivity& a = m.activity;
    if (json) {
      out += first ? "\n" : ",\n";
      out += "  {\"mailbox\": " + Json(m.name) + ", \"spool\": " + Json(m.spool_name) +
             ", \"state\": " + Json(StateOf(m)) +
             ", \"last_poll\": " + (a.last_poll > 0 ? std::to_string(a.last_poll) : "null") +
             ", \"last_outcome\": " + (a.last_poll > 0 ? Json(a.last_outcome) : "null") +
             ", \"failing_since\": " +
             (a.failing_since > 0 ? std::to_string(a.failing_since) : "null") +
             ", \"spooled\": " + std::to_string(l.spooled) +
             ", \"in_hand\": " + std::to_string(l.in_hand) +
             ", \"set_aside\": " + std::to_string(l.set_aside.size()) +
             ", \"queued\": " + std::to_string(l.replies.size()) +
             ", \"orphan\": " + (m.orphan ? "true" : "false") +
             ", \"error\": " + (m.error.empty() ? std::string("null") : Json(m.error)) +
             ", \"sender_proof\": " +
             (a.sender_proof.empty() ? std::string("null") : Json(a.sender_proof));
      out += "}";
    } else {
      if (m.orphan && !orphans_headed) {
        out += kStatusOrphansHeading;
        orphans_headed = true;
      }
      if (m.orphan) out += "  ";
      out += Shown(m.name) + "  " + StateOf(m);
      if (m.running && a.failing_since > 0) {
        out += " since " + FormatTime(a.failing_since);
        if (a.sign_in_refused) out += " (" + Shown(a.last_outcome) + ")";
      }
      out += "  last poll ";
      out += a.last_poll > 0 ? FormatTime(a.last_poll) + " " + Shown(a.last_outcome) : "-";
      out += "  spooled " + std::to_string(l.spooled) + "  in hand " + std::to_string(l.in_hand) +
             "  set aside " + std::to_string(l.set_aside.size()) + "  queued " +
             std::to_string(l.replies.size());
      if (!m.error.empty()) out += "  (spool unreadable: " + Shown(m.error) + ")";
      if (!a.sender_proof.empty()) out += "  " + Shown(a.sender_proof);
      out += "\n";
    }
    first = false;
  }
  if (json) out += first ? "]\n" : "\n]\n";
  if (!json && first) out = kStatusNoMailboxes;
  return out;
}

std::string FormatQueue(const std::vector<MailboxReport>& mailboxes) {
  std::string out;
  uint64_t replies = 0;
  uint64_t bytes = 0;
  uint64_t set_aside = 0;
  for (const MailboxReport& m : mailboxes) {
    if (!m.error.empty()) {
      out += "(the spool of " + Shown(m.name) + " cannot be read: " + Shown(m.error) + ")\n\n";
    }
    for (const ListedReply& r : m.listing.replies) {
      ++replies;
      bytes += r.size;
      out += ReplyId(m.spool_name, r.number) + "  reply  " + std::to_string(r.size) +
             " bytes  mailbox " + Shown(m.name) + (m.orphan ? kQueueOrphanMark : "") + "\n";
      if (r.damaged) {
        out += "    (damaged: it does not read back as written)\n";
      } else {
        out += "    first attempt " + FormatTime(r.first_attempt) + "  next attempt " +
               FormatTime(r.next_attempt) + "  attempts " + std::to_string(r.attempts) + "\n";
        out += std::string("    (") + OutcomeText(r.outcome) + ")\n";
      }
      out += "    to " + Shown(r.recipient) + "\n\n";
    }
    for (const ListedSetAside& s : m.listing.set_aside) {
      ++set_aside;
      out += SetAsideId(m.spool_name, s.poll, s.offset) + "  set-aside request  " +
             std::to_string(s.size) + " bytes  mailbox " + Shown(m.name) +
             (m.orphan ? kQueueOrphanMark : "") + "\n";
      out += "    set aside " + FormatTime(s.set_aside_at) + "\n";
      out += "    from " + (s.sender.empty() ? std::string("-") : Shown(s.sender)) + "\n";
      out += "    message-id " + (s.message_id.empty() ? std::string("-") : Shown(s.message_id)) +
             "\n\n";
    }
  }
  if (replies == 0 && set_aside == 0) return out + "The queue is empty.\n";
  return out + "-- " + Plural(replies, "reply", "replies") + " queued (" +
         std::to_string((bytes + 1023) / 1024) + " Kbytes), " +
         Plural(set_aside, "request", "requests") + " set aside.\n";
}

}  // namespace envoy
