// SpoolFormat: the names and layouts of the files in a mailbox's spool directory, shared by the
// code that writes them and the code that reads them. MailSpool (the journals and the set-aside
// requests), OutboundQueue (the queued replies) and UidLedger (the ledger) are the only writers;
// they and the listing (SessionControl's ListSpool, through MailSpool's and OutboundQueue's own
// readers) take every name, magic, offset and codec from here, so the layout is written down once.
//
// File names (P, O, R: numbers of kNumberDigits decimal digits, so the names sort by number):
//
//   PPPP.tmp             a journal being written (the poll's conversation has not reached QUIT)
//   PPPP.poll            a committed journal: records, see below
//   PPPP-OOOO.unreadable damaged bytes of journal P from offset O, copied aside
//   PPPP-OOOO.failed     the mail of the record at offset O of journal P, set aside
//   PPPP-OOOO.failed-dropped   ... being dropped by the administrator (recorded, then removed)
//   PPPP-OOOO.retrying   ... being spooled again by the administrator's retry
//   RRRR.rtmp            a queued reply being written
//   RRRR.reply           a queued reply
//   RRRR.damaged         a queued reply that did not read back as written, moved aside
//   RRRR.dropped         a queued reply being dropped by the administrator
//   ledger               the keys of the mails taken from the server (UidLedger.h)
//
// A journal record's header line (MailSpool.h has the states and the rest of the record):
//
//   "envoy-mail 2 " STATE " " LINES " " BYTES " k" KEY "\n"
//   offset         13      15      36      58
//
// A queued reply (OutboundQueue.h has the meaning of each field):
//
//   "envoy-reply 1 " FIRST " " NEXT " " ATTEMPTS " " OUTCOME "\n"
//   then each of kReplyFields: NAME " " LENGTH "\n" TEXT "\n"
//
// The ledger: kLedgerMagic SETTLED "\n", then one key per line (kLedgerMagicVersion1: no SETTLED).
//
// Keys (in record headers and in the ledger) are written with every byte outside '!'..'~' and
// '%' as %XX (upper-case hex): EscapeKey, UnescapeKey.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace envoy::spool {

// The digits of every number in a name or a header.
inline constexpr size_t kNumberDigits = 20;

inline constexpr char kJournalWritingSuffix[] = ".tmp";
inline constexpr char kJournalSuffix[] = ".poll";
inline constexpr char kUnreadableSuffix[] = ".unreadable";
inline constexpr char kSetAsideSuffix[] = ".failed";
inline constexpr char kSetAsideDroppedSuffix[] = ".failed-dropped";
inline constexpr char kSetAsideRetryingSuffix[] = ".retrying";
inline constexpr char kReplyWritingSuffix[] = ".rtmp";
inline constexpr char kReplySuffix[] = ".reply";
inline constexpr char kReplyDamagedSuffix[] = ".damaged";
inline constexpr char kReplyDroppedSuffix[] = ".dropped";

// The journal's record header.
inline constexpr char kRecordMagic[] = "envoy-mail 2 ";
inline constexpr size_t kRecordStateAt = 13;
inline constexpr size_t kRecordLinesAt = 15;
inline constexpr size_t kRecordBytesAt = 36;
inline constexpr size_t kRecordKeyAt = 58;
// The longest ledger key a record may carry (longer than any line a POP3 server may send).
inline constexpr size_t kLongestKey = 65536;
// The longest header: the longest key, each byte escaped, and the line feed.
inline constexpr size_t kLongestRecordHeader = kRecordKeyAt + 3 * kLongestKey + 1;
// Most headers are read whole by a first read of this size.
inline constexpr size_t kRecordHeaderFirstRead = 4096;

// The ledger key of a set-aside request spooled again by the administrator's retry: this, then
// "PPPP-OOOO" of its .failed file.
inline constexpr char kReleasedKeyPrefix[] = "envoyctl-retry ";

// The queued reply's first line and fields.
inline constexpr char kReplyMagic[] = "envoy-reply 1 ";
inline constexpr size_t kReplyMagicLength = sizeof kReplyMagic - 1;
inline constexpr size_t kReplyFirstLineLength = kReplyMagicLength + 3 * (kNumberDigits + 1) + 2;
inline constexpr const char* kReplyFields[] = {"recipient", "sender",   "summary",
                                               "request",   "response", "message"};
// A field's length has at most this many digits (no reply is a petabyte long).
inline constexpr size_t kReplyLengthDigits = 15;

// The ledger.
inline constexpr char kLedgerName[] = "ledger";
inline constexpr char kLedgerMagicVersion1[] = "envoy-ledger 1\n";
inline constexpr char kLedgerMagic[] = "envoy-ledger 2 ";
// What stood in the ledger's place and was not a file is renamed to the ledger's name, this,
// and the time.
inline constexpr char kLedgerBrokenInfix[] = ".broken-";

// `value` as kNumberDigits digits.
std::string Digits(uint64_t value);
// Exactly kNumberDigits decimal digits. false: anything else (*value unchanged).
bool ParseDigits(std::string_view text, uint64_t* value);

// "NNNN" + suffix, and back (false: not such a name).
std::string NumberedName(uint64_t number, std::string_view suffix);
bool ParseNumberedName(std::string_view name, std::string_view suffix, uint64_t* number);
// "PPPP-OOOO" + suffix, and back.
std::string PairName(uint64_t poll, uint64_t offset, std::string_view suffix);
bool ParsePairName(std::string_view name, std::string_view suffix, uint64_t* poll,
                   uint64_t* offset);

// The key codec (see above). UnescapeKey: false for a '%' not followed by two upper-case hex
// digits.
void AppendEscapedKey(std::string_view key, std::string* out);
bool UnescapeKey(std::string_view escaped, std::string* key);

// A record header (with its line feed).
std::string RecordHeader(char state, uint64_t lines, uint64_t bytes, std::string_view key);

struct RecordHeaderFields {
  char state = 0;
  uint64_t lines = 0;
  uint64_t bytes = 0;
  std::string key;
};
// Parses the record header at the start of `text`; *length is its size with the line feed.
// false: no whole, well-formed header there.
bool ParseRecordHeader(std::string_view text, RecordHeaderFields* fields, size_t* length);

}  // namespace envoy::spool
