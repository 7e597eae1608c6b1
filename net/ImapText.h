// ImapText: the texts of the IMAP conversation that are not the conversation itself: the
// imap* schemes of the PopServerHost field and its folder, the modified UTF-7 of folder names,
// the quoting of strings, and the reading of one response line.
//
// Threads: all functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/HostLookup.h"

namespace envoy {

inline constexpr int kImapDefaultPort = 143;
inline constexpr int kImapImplicitTlsPort = 993;

// A PopServerHost field that names an IMAP server:
//   imap://host[:port][/folder]           plain IMAP, port 143
//   imap+starttls://host[:port][/folder]  STARTTLS before login, port 143
//   imaps://host[:port][/folder]          TLS from the first byte, port 993
// Schemes match ignoring ASCII case. A port after the host is used when the port field gives
// none; the folder (default INBOX) is the text after the first '/' with %XX escapes decoded,
// taken as UTF-8.
struct ImapServerField {
  TlsMode tls = TlsMode::kPlain;
  std::string host;    // without brackets' removal: what is resolved and named in reports
  std::string port;    // the port text after the host, "" when none
  std::string folder;  // UTF-8, "INBOX" when the field names none
};

// true when `field` begins with one of the three schemes; *out (when not null) gets the parts.
bool ParseImapServerField(const std::string& field, ImapServerField* out);

// The folder name in IMAP's modified UTF-7 (RFC 3501, 5.1.3). false: `utf8` is not valid
// UTF-8 or holds a control character.
bool EncodeModifiedUtf7(std::string_view utf8, std::string* out);

// `text` as an IMAP quoted string. false: it holds CR, LF, NUL or a byte over 0x7f, which a
// quoted string cannot carry.
bool ImapQuoted(std::string_view text, std::string* out);

// UIDs as the shortest IMAP sequence set ("3:7,9"); `uids` sorted ascending, no repeats.
std::string UidSet(const std::vector<uint32_t>& uids);

// One response line, as far as the client reads it.
struct ImapLine {
  enum class Kind { kUntagged, kTagged, kContinuation, kBad };
  Kind kind = Kind::kBad;
  std::string_view tag;     // kTagged
  std::string_view status;  // OK, NO, BAD, BYE, PREAUTH (upper case as sent); "" otherwise
  uint32_t number = 0;      // "* 3 EXISTS": 3 (and has_number)
  bool has_number = false;
  std::string_view keyword;  // "EXISTS", "FETCH", "SEARCH", "CAPABILITY", ... or the status
  std::string_view code;     // the response code inside [ ], without the brackets
  std::string_view rest;     // what follows the keyword (or the status and its code)
  // The line ends in a literal announcement {n} or {n+}: literal_size n.
  bool literal = false;
  uint64_t literal_size = 0;
};
ImapLine ParseImapLine(std::string_view line);

// true when `a` and `b` are equal ignoring ASCII case.
bool ImapEqual(std::string_view a, std::string_view b);

// The capabilities in `text` ("IMAP4rev1 IDLE UIDPLUS ..."), upper-cased.
std::vector<std::string> ImapAtoms(std::string_view text);

// The number after the item `name` in a FETCH item list ("UID 7 RFC822.SIZE 20"): *value, true.
bool FetchNumber(std::string_view items, std::string_view name, uint64_t* value);

}  // namespace envoy
