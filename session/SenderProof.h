// SenderProof: whether the sender of a request is proven, and allowed to call the entry's
// service, before the request is processed.
//
// The check reads the spooled request as the pipeline holds it (header lines unfolded by
// ParseHeaderBlock, the header table filled) and decides by the entry's SenderProofSettings
// (config/EntrySenderProof.h):
//  1. One author: exactly one From field holding one address, at most one Sender and at most
//     one Reply-To field; otherwise refused.
//  2. The proof (nothing for none):
//     authres  only Authentication-Results fields whose authserv-id is in AuthServId count,
//              and only the topmost block of them: from the first such field down to the next
//              Received: field (the receiving MTA writes its results above its own Received:
//              line). A field with a trusted id further down was there before the MTA took the
//              mail, so the MTA does not remove forged results: the request is refused and the
//              MTA's missing rule is reported (kSenderForgedResultsReport). In the block,
//              AuthResRequire dmarc needs dmarc=pass with header.from the From domain; dkim
//              needs dkim=pass with a domain (header.d, else the domain of header.i) aligned
//              with the From domain: the same organizational domain (the Public Suffix List,
//              libpsl). A field of a trusted id that does not parse still starts the block and
//              proves nothing.
//  3. Allowed: the From address must match AllowedSenders when it is set.
//     dkim     envoy verifies the DKIM signatures itself (net/DkimVerifier.h), with the key
//              records from DkimResolver (each answer cached for its TTL); a passing
//              signature counts only when its d= has the From domain's organizational domain.
//              When a key record could not be had for now (DNS), and no aligned signature
//              passed, the verdict is deferred: the request is kept and checked again later.
//     smime    the request must be signed (multipart/signed or opaque signed data), the
//              signature must verify against SmimeCaFile for the S/MIME-signing purpose, and
//              the signer's certificate must name the From address (SmimeVerifier.h). The
//              signed entity is then the request the rest of the pipeline sees.
//  4. The reply address: Reply-To only when the proof covers it too (the same organizational
//     domain as From for authres; the From address itself for smime), else From, with a note
//     for the record.
// With SenderProof none nothing is checked and the reply address rule is the pipeline's own.
//
// Verdict texts: the record's summary of a refused request is kSummarySenderNotProven with the
// detail in brackets ("REFUSED: SENDER NOT PROVEN (DKIM d=mallory.test NOT ALIGNED WITH
// alice.test)"), or kSummarySenderNotAllowed; each refusal names a SenderRefusal (the metrics'
// reason label) and the fixed system-log text to report through the session's limiter.
//
// Threads: a SenderProof is immutable once made; Check may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/EntrySenderProof.h"
#include "mime/MessageLines.h"
#include "mime/MimeMessage.h"
#include "net/DnsTxtLookup.h"
#include "platform/Metrics.h"
#include "session/SmimeVerifier.h"

namespace envoy {

// The record's summary texts of a request refused for its sender; the detail follows in
// brackets (not proven) or the From address in angle brackets (not allowed).
inline constexpr char kSummarySenderNotProven[] = "REFUSED: SENDER NOT PROVEN (";
inline constexpr char kSummarySenderNotAllowed[] = "REFUSED: SENDER NOT ALLOWED <";
// The note of a request answered to From because its Reply-To was not proven; the Reply-To
// address follows in angle brackets.
inline constexpr char kSummaryReplyToNotProven[] = " NOTE: REPLY-TO NOT PROVEN, ANSWERED TO FROM <";
// The error reply to a proven sender that AllowedSenders excludes (RefusalReply proven).
inline constexpr char kErrorSenderNotAllowed[] = "ERROR: SENDER NOT ALLOWED TO CALL THIS SERVICE";

// The system-log texts, one per mailbox and window (ReportLimiter): %s is the mailbox.
inline constexpr char kSenderRefusedReport[] =
    "Requests of mailbox <%s> are refused because their sender is not proven or not allowed; "
    "the transaction log says why for each.";
inline constexpr char kSenderForgedResultsReport[] =
    "Error: mailbox <%s> got a trusted Authentication-Results field below its MTA's Received: "
    "field: the MTA passes forged results on. It must drop incoming ones (Postfix "
    "header_checks: /^Authentication-Results:/ IGNORE).";

struct SenderVerdict {
  bool checked = false;  // a proof other than none ran
  bool deferred = false;  // dkim: not decided for now (DNS); summary says why if given up
  bool proven = false;   // the proof covers the From address
  bool allowed = false;  // proven, and AllowedSenders admits it: the request is processed
  SenderRefusal refusal = SenderRefusal::kNotProven;  // when not allowed
  std::string summary;   // when not allowed: the record's summary text
  const char* report = nullptr;  // when not allowed: the system-log text (one %s: mailbox)
  std::string from_address;      // the From address (when one could be read)
  std::string reply_address;     // allowed: where the answer goes
  std::string note;              // allowed: appended to the record's summary, or empty
  // smime, allowed: the request the rest of the pipeline sees instead of the mail: its header
  // fields but the Content-* ones, then the signed entity's fields and body.
  bool replaced = false;
  MessageLines request;
};

class SenderProof {
 public:
  // `settings` must be usable (UsableSenderProof).
  explicit SenderProof(const SenderProofSettings& settings);

  SenderProofMethod method() const { return settings_.method; }

  // Decides on the request whose header lines are lines[0, first_body_line) (unfolded) and
  // whose header table is message.headerTable.
  // For dkim, `raw_header` is the header as retrieved (before unfolding), `stop` ends a DNS
  // wait; `now` (seconds since the epoch) dates the DKIM signatures and, for smime, the
  // certificates (0: the system clock's time, for smime).
  void Check(const MessageLines& lines, size_t first_body_line, const MimeMessage& message,
             SenderVerdict* verdict, const MessageLines* raw_header = nullptr,
             const StopSignal* stop = nullptr, int64_t now = 0) const;

 private:
  // The authres proof: true with *identity the proven domain; false with *verdict's refusal.
  bool CheckAuthRes(const MessageLines& lines, size_t first_body_line,
                    const std::string& from_domain, std::string* identity,
                    SenderVerdict* verdict) const;
  // The smime proof, the certificates dated at `now`: true with verdict->request set; false
  // with *verdict's refusal.
  bool CheckSmime(const MessageLines& lines, size_t first_body_line, const MimeMessage& message,
                  int64_t now, SenderVerdict* verdict) const;
  bool IsTrusted(std::string_view authserv_id) const;

  const SenderProofSettings settings_;
  // The dkim proof: true with *identity the aligned d=; false with *verdict's refusal.
  bool CheckDkim(const MessageLines& raw_header, const MessageLines& lines,
                 size_t first_body_line, const std::string& from_domain, const StopSignal* stop,
                 int64_t now, std::string* identity, SenderVerdict* verdict) const;

  std::unique_ptr<SmimeVerifier> smime_;  // smime only
  std::unique_ptr<DnsTxtLookup> dns_;     // dkim only; its cache is shared by every check
  std::vector<std::string> trusted_ids_;
  std::vector<AllowedSender> allowed_;
};

// The organizational domain of `domain` (lower-cased): the registrable domain by the Public
// Suffix List, or the domain itself when it is a public suffix or has no registrable part.
std::string OrganizationalDomain(std::string_view domain);

// Whether `address` (local@domain) matches one of `allowed`; an empty list admits everyone.
bool IsAllowedSender(const std::string& address, const std::vector<AllowedSender>& allowed);

// The number of addresses in an address-list field value (comments and quoted strings
// skipped); -1 when it holds a group or cannot be read.
int CountAddresses(std::string_view value);

}  // namespace envoy
