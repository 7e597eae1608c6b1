/*
 * Decides whether a request's author is proven and may use the service, and where the answer goes.
 * Check starts from an empty verdict, insists on one author, runs the one proof the settings
 * select, then applies the allow list and picks the reply address. The proof steps share the
 * verdict: a failing one fills in its refusal through Refuse and returns false, which ends Check
 * at once. OrganizationalDomain is the common measure of alignment, for DKIM domains as well as
 * for Reply-To. The verifiers, configured ids and allow list are set up in the constructor and
 * only read by the checks.
 */
#include "session/SenderProof.h"

#include <libpsl.h>

#include "mime/AuthenticationResults.h"
#include "net/DkimVerifier.h"
#include "platform/AsciiCase.h"

namespace envoy {

namespace {

// The record's detail texts (inside the brackets of kSummarySenderNotProven).
constexpr char kDetailFromFields[] = "NOT ONE FROM FIELD";
constexpr char kDetailFromAddresses[] = "NOT ONE FROM ADDRESS";
constexpr char kDetailSenderFields[] = "MORE THAN ONE SENDER FIELD";
constexpr char kDetailReplyToFields[] = "MORE THAN ONE REPLY-TO FIELD";
// This text and the two "PASS FOR" ones end in a blank because the configured ids or the From
// domain are appended where they are used.
constexpr char kDetailNoAuthRes[] = "NO AUTHENTICATION-RESULTS OF ";
constexpr char kDetailForged[] = "AUTHENTICATION-RESULTS OF A TRUSTED ID BELOW THE MTA'S RECEIVED";
constexpr char kDetailNoDmarcPass[] = "NO DMARC PASS FOR ";
constexpr char kDetailNoDkimPass[] = "NO DKIM PASS FOR ";
constexpr char kDetailNoSignature[] = "NO DKIM SIGNATURE";
// How long one key query may take.
constexpr std::chrono::milliseconds kDnsDeadline{5000};

// Field names are kept in lower case because they are compared with the name SplitField has
// already lowered.
constexpr char kAuthResField[] = "authentication-results";
constexpr char kReceivedField[] = "received";
constexpr char kFromField[] = "from";
constexpr char kSenderField[] = "sender";
constexpr char kReplyToField[] = "reply-to";

// The name of header line `line` (lower case) and its value; false for a line without ':'.
bool SplitField(const std::string& line, std::string* name, std::string_view* value) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  *name = AsciiLowered(std::string_view(line).substr(0, colon));
  while (!name->empty() && (name->back() == ' ' || name->back() == '\t')) name->pop_back();
  *value = std::string_view(line).substr(colon + 1);
  return true;
}

std::string DomainOf(const std::string& address) {
  // The last '@' divides, since a quoted local part may hold one itself: "a@b"@example.org gives
  // example.org. Without an '@' the result is empty, which callers must not take for a domain.
  const size_t at = address.rfind('@');
  return at == std::string::npos ? std::string() : AsciiLowered(address.substr(at + 1));
}

// The authserv-id of a field value even when the rest does not parse: its first word.
std::string AuthServIdOf(std::string_view value) {
  AuthResultsField field;
  std::string err;
  if (ParseAuthenticationResults(value, &field, &err)) return field.authserv_id;
  // The field did not parse, but its id still matters: CheckAuthRes needs it to place the field in
  // or below the block. A value such as "mx.example.org; dkim" yields mx.example.org.
  std::string text(value);
  // When the comments cannot be stripped, everything from the first bracket on is given up and
  // only the text before it is searched for the id.
  if (!StripComments(&text)) text = text.substr(0, text.find('('));
  TrimBlanks(&text);
  text = text.substr(0, text.find_first_of("; \t"));
  // The length test keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

void Refuse(SenderVerdict* verdict, SenderRefusal refusal, const std::string& detail,
            const char* report = kSenderRefusedReport) {
  // Sets only the refusal's own members; from_address, checked and deferred keep their values. The
  // bracket added to the summary closes the one that kSummarySenderNotProven opens.
  verdict->allowed = false;
  verdict->refusal = refusal;
  verdict->summary = std::string(kSummarySenderNotProven) + detail + ")";
  verdict->report = report;
}

psl_ctx_t* PublicSuffixList() {
  // The newest of the list built into libpsl and the system's (the publicsuffix package); made
  // once, read-only after, and kept for the process's life.
  static psl_ctx_t* const list = [] {
    psl_ctx_t* latest = psl_latest(nullptr);
    // The cast only fits the shared pointer type; the list is never changed or freed here. If the
    // result is null, OrganizationalDomain falls back to the whole domain, so alignment then means
    // equal domains.
    return latest != nullptr ? latest : const_cast<psl_ctx_t*>(psl_builtin());
  }();
  return list;
}

}  // namespace

std::string OrganizationalDomain(std::string_view domain) {
  std::string lowered = AsciiLowered(domain);
  while (!lowered.empty() && lowered.back() == '.') lowered.pop_back();
  psl_ctx_t* list = PublicSuffixList();
  // libpsl expects lower case, and the pointer it returns points into `lowered`, so the result is
  // copied before that string goes. For example, mail.example.co.uk gives example.co.uk, while
  // co.uk has no registrable part and comes back as it is.
  const char* registrable =
      list != nullptr ? psl_registrable_domain(list, lowered.c_str()) : nullptr;
  return registrable != nullptr ? std::string(registrable) : lowered;
}

bool IsAllowedSender(const std::string& address, const std::vector<AllowedSender>& allowed) {
  if (allowed.empty()) return true;
  const size_t at = address.rfind('@');
  if (at == std::string::npos) return false;
  const std::string local = address.substr(0, at);
  const std::string domain = AsciiLowered(address.substr(at + 1));
  for (const AllowedSender& item : allowed) {
    switch (item.kind) {
      case AllowedSender::Kind::kAddress:
        // The local part must match exactly, case included. Only the address's domain was lowered,
        // so item.domain has to be in lower case already for any of the three kinds to match.
        if (item.local_part == local && item.domain == domain) return true;
        break;
      case AllowedSender::Kind::kDomain:
        if (item.domain == domain) return true;
        break;
      case AllowedSender::Kind::kSubdomains:
        // The leading dot keeps malice.test from matching alice.test, and the domain itself is not
        // its own subdomain. The length test also asks for at least one character before the dot:
        // a.alice.test has 12, more than 10 + 1, but ".alice.test" has just 11.
        if (domain.size() > item.domain.size() + 1 && domain.ends_with("." + item.domain)) {
          return true;
        }
        break;
    }
  }
  return false;
}

int CountAddresses(std::string_view value) {
  std::string text(value);
  if (!StripComments(&text)) return -1;
  int count = 0;
  bool quoted = false;
  bool angle = false;
  bool content = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside quotes a backslash takes the next character with it, so an escaped quote does not end
    // the string.
    if (c == '\\' && quoted) {
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (quoted) {
      content = true;
      continue;
    }
    if (c == '<') angle = true;
    if (c == '>') angle = false;
    // A colon or semicolon outside angle brackets means group syntax, whose members are not
    // counted; the -1 makes Check refuse, as it accepts exactly 1.
    if ((c == ':' || c == ';') && !angle) return -1;  // a group
    if (c == ',' && !angle) {
      if (content) ++count;
      content = false;
      continue;
    }
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') content = true;
  }
  if (content) ++count;
  return count;
}

SenderProof::SenderProof(const SenderProofSettings& settings)
    : settings_(settings), trusted_ids_(SplitCommaList(settings.authserv_ids)) {
  // Each verifier is made only for its own method. CheckSmime and CheckDkim use their pointer
  // without a test, so they may be called only when settings_.method is theirs.
  if (settings.method == SenderProofMethod::kSmime) {
    smime_ = std::make_unique<SmimeVerifier>(settings.smime_ca_file);
  }
  if (settings.method == SenderProofMethod::kDkim) {
    bool use_system = true;
    std::string address;
    unsigned port = 53;
    (void)ParseDkimResolver(settings.dkim_resolver, &use_system, &address, &port);
    // An empty address is passed when the system's resolver is to be used.
    dns_ = std::make_unique<DnsTxtLookup>(use_system ? std::string() : address, port,
                                          kDnsDeadline);
  }
  // The parse result is dropped because the constructor requires usable settings. An empty
  // allowed_ admits every proven sender.
  std::string err;
  (void)ParseAllowedSenders(settings.allowed_senders, &allowed_, &err);
}

bool SenderProof::IsTrusted(std::string_view authserv_id) const {
  for (const std::string& id : trusted_ids_) {
    if (EqualsIgnoringAsciiCase(id, authserv_id)) return true;
  }
  return false;
}

bool SenderProof::CheckAuthRes(const MessageLines& lines, size_t first_body_line,
                               const std::string& from_domain, std::string* identity,
                               SenderVerdict* verdict) const {
  // The place only moves forward, from kAbove through kInBlock to kBelow. Received fields before
  // the first field with a configured id change nothing; the first one after it ends the block.
  // Authentication-Results fields with other ids are skipped and do not end it.
  enum class Place { kAbove, kInBlock, kBelow } place = Place::kAbove;
  std::vector<AuthResult> block;
  for (size_t i = 0; i < first_body_line && i < lines.size(); ++i) {
    std::string name;
    std::string_view value;
    if (!SplitField(lines[i], &name, &value)) continue;
    if (name == kReceivedField) {
      if (place == Place::kInBlock) place = Place::kBelow;
      continue;
    }
    if (name != kAuthResField || !IsTrusted(AuthServIdOf(value))) continue;
    // This refuses the request even if the block above already holds a pass, so results are judged
    // only after all header lines have been walked.
    if (place == Place::kBelow) {
      Refuse(verdict, SenderRefusal::kForgedResults, kDetailForged, kSenderForgedResultsReport);
      return false;
    }
    place = Place::kInBlock;
    AuthResultsField field;
    std::string err;
    // The place was set before parsing, so an unreadable field opens the block but adds no result
    // to it.
    if (ParseAuthenticationResults(value, &field, &err)) {
      for (AuthResult& result : field.results) block.push_back(std::move(result));
    }
  }
  if (place == Place::kAbove) {
    Refuse(verdict, SenderRefusal::kNotProven, kDetailNoAuthRes + settings_.authserv_ids);
    return false;
  }
  // DMARC is compared with the exact From domain, not the organizational one: a pass for
  // example.org does not prove mail.example.org.
  if (settings_.require == AuthResRequirement::kDmarc) {
    for (const AuthResult& result : block) {
      const std::string* header_from = result.Property("header", "from");
      if (result.method == "dmarc" && result.result == "pass" && header_from != nullptr &&
          EqualsIgnoringAsciiCase(*header_from, from_domain)) {
        *identity = from_domain;
        return true;
      }
    }
    Refuse(verdict, SenderRefusal::kNotProven, kDetailNoDmarcPass + from_domain);
    return false;
  }
  const std::string from_organization = OrganizationalDomain(from_domain);
  std::string unaligned;
  for (const AuthResult& result : block) {
    if (result.method != "dkim" || result.result != "pass") continue;
    std::string domain;
    // header.d comes first; header.i is read only when there is no header.d. An i value such as
    // @example.org has an empty local part, and DomainOf still gives example.org.
    if (const std::string* d = result.Property("header", "d")) {
      domain = AsciiLowered(*d);
    } else if (const std::string* i = result.Property("header", "i")) {
      domain = DomainOf(*i);
    }
    if (domain.empty()) continue;
    if (OrganizationalDomain(domain) == from_organization) {
      *identity = domain;
      return true;
    }
    // The first passing but unaligned domain is kept for the refusal text only; a later aligned
    // result still proves the sender.
    if (unaligned.empty()) unaligned = domain;
  }
  if (!unaligned.empty()) {
    Refuse(verdict, SenderRefusal::kNotAligned,
           "DKIM d=" + unaligned + " NOT ALIGNED WITH " + from_domain);
    return false;
  }
  Refuse(verdict, SenderRefusal::kNotProven, kDetailNoDkimPass + from_domain);
  return false;
}

bool SenderProof::CheckSmime(const MessageLines& lines, size_t first_body_line,
                             const MimeMessage& message, int64_t now,
                             SenderVerdict* verdict) const {
  const std::string* content_type = message.FindHeaderValue(kHeaderContentType);
  MessageLines entity;
  std::string detail;
  const SmimeVerifier::Result result =
      smime_->Verify(content_type != nullptr ? *content_type : std::string(), lines,
                     first_body_line, verdict->from_address, now, &entity, &detail);
  switch (result) {
    case SmimeVerifier::Result::kVerified:
      break;
    case SmimeVerifier::Result::kNotSigned:
      Refuse(verdict, SenderRefusal::kNotProven, detail);
      return false;
    case SmimeVerifier::Result::kBadSignature:
    case SmimeVerifier::Result::kUntrusted:
      Refuse(verdict, SenderRefusal::kBadSignature, detail);
      return false;
    case SmimeVerifier::Result::kNotTheSender:
      Refuse(verdict, SenderRefusal::kNotAligned, detail);
      return false;
  }
  // The outer fields say who it is from and to, what it is about and which MIME version; what
  // the content is, only the signed entity says.
  verdict->request.clear();
  for (size_t i = 0; i < first_body_line && i < lines.size(); ++i) {
    std::string name;
    std::string_view value;
    if (lines[i].empty()) continue;
    // The outer Content-* fields describe the signature's wrapping, such as multipart/signed. Kept
    // beside the entity's own Content-Type, they would give the request two conflicting
    // descriptions.
    if (SplitField(lines[i], &name, &value) && name.starts_with("content-")) continue;
    verdict->request.push_back(lines[i]);
  }
  // The entity brings its own header fields and then its body, so it must directly follow the kept
  // outer fields. That is why empty lines were skipped above: one of them would end the header too
  // early.
  for (std::string& line : entity) verdict->request.push_back(std::move(line));
  verdict->replaced = true;
  return true;
}

bool SenderProof::CheckDkim(const MessageLines& raw_header, const MessageLines& lines,
                            size_t first_body_line, const std::string& from_domain,
                            const StopSignal* stop, int64_t now, std::string* identity,
                            SenderVerdict* verdict) const {
  const MessageLines body(lines.begin() + static_cast<std::ptrdiff_t>(
                                              std::min(first_body_line, lines.size())),
                          lines.end());
  // The header goes in as retrieved because DKIM hashes its folding too under simple
  // canonicalization, which the unfolded lines have lost. The body is taken from `lines`, with the
  // start clamped so that a header-only request gives an empty body.
  const std::vector<DkimSignatureResult> results =
      VerifyDkimSignatures(raw_header, body, dns_.get(), stop, now);
  const std::string from_organization = OrganizationalDomain(from_domain);
  const DkimSignatureResult* unaligned = nullptr;
  const DkimSignatureResult* failed = nullptr;
  const DkimSignatureResult* temporary = nullptr;
  // One aligned pass is enough wherever it stands among the signatures. Otherwise the first result
  // of each kind is kept, to choose the refusal from below.
  for (const DkimSignatureResult& result : results) {
    switch (result.outcome) {
      case DkimSignatureResult::Outcome::kPass:
        if (OrganizationalDomain(result.domain) == from_organization) {
          *identity = result.domain;
          return true;
        }
        if (unaligned == nullptr) unaligned = &result;
        break;
      case DkimSignatureResult::Outcome::kTempError:
        if (temporary == nullptr) temporary = &result;
        break;
      case DkimSignatureResult::Outcome::kFail:
      case DkimSignatureResult::Outcome::kPermError:
        if (failed == nullptr) failed = &result;
        break;
    }
  }
  // A temporary error outranks the other failures, as that signature may still turn out to be an
  // aligned pass. With one unaligned pass and one key that could not be fetched, the request is
  // deferred, not refused for good; the refusal filled in here serves if the retries are given up.
  if (temporary != nullptr) {
    Refuse(verdict, SenderRefusal::kDnsFailure, temporary->detail);
    verdict->deferred = true;
  } else if (unaligned != nullptr) {
    Refuse(verdict, SenderRefusal::kNotAligned,
           "DKIM d=" + unaligned->domain + " NOT ALIGNED WITH " + from_domain);
  } else if (failed != nullptr) {
    Refuse(verdict, SenderRefusal::kBadSignature, failed->detail);
  } else {
    Refuse(verdict, SenderRefusal::kNotProven, kDetailNoSignature);
  }
  return false;
}

void SenderProof::Check(const MessageLines& lines, size_t first_body_line,
                        const MimeMessage& message, SenderVerdict* verdict,
                        const MessageLines* raw_header, const StopSignal* stop,
                        int64_t now) const {
  *verdict = SenderVerdict{};
  if (settings_.method == SenderProofMethod::kNone) {
    verdict->allowed = true;
    return;
  }
  verdict->checked = true;
  // One author: the fields counted on the lines, as the table joins repeated fields.
  int from_fields = 0;
  int sender_fields = 0;
  int reply_to_fields = 0;
  std::string_view from_value;
  for (size_t i = 0; i < first_body_line && i < lines.size(); ++i) {
    std::string name;
    std::string_view value;
    if (!SplitField(lines[i], &name, &value)) continue;
    if (name == kFromField) {
      ++from_fields;
      from_value = value;
    }
    if (name == kSenderField) ++sender_fields;
    if (name == kReplyToField) ++reply_to_fields;
  }
  // Zero From fields are refused like two, since every later step relies on a single author.
  if (from_fields != 1) {
    Refuse(verdict, SenderRefusal::kNotOneAuthor, kDetailFromFields);
    return;
  }
  const std::string* from = message.FindHeaderValue(kHeaderFrom);
  // The count must come first, as it looks at the whole list: two addresses, none, or a group (-1)
  // all end here. An address without '@' is refused too, because the proofs need its domain.
  if (from == nullptr || CountAddresses(from_value) != 1 ||
      !ExtractAddress(*from, &verdict->from_address) ||
      verdict->from_address.find('@') == std::string::npos) {
    Refuse(verdict, SenderRefusal::kNotOneAuthor, kDetailFromAddresses);
    return;
  }
  if (sender_fields > 1) {
    Refuse(verdict, SenderRefusal::kNotOneAuthor, kDetailSenderFields);
    return;
  }
  if (reply_to_fields > 1) {
    Refuse(verdict, SenderRefusal::kNotOneAuthor, kDetailReplyToFields);
    return;
  }
  const std::string from_domain = DomainOf(verdict->from_address);
  std::string identity;
  switch (settings_.method) {
    case SenderProofMethod::kAuthRes:
      if (!CheckAuthRes(lines, first_body_line, from_domain, &identity, verdict)) return;
      break;
    case SenderProofMethod::kSmime:
      if (!CheckSmime(lines, first_body_line, message, now, verdict)) return;
      break;
    case SenderProofMethod::kDkim:
      if (raw_header == nullptr ||
          !CheckDkim(*raw_header, lines, first_body_line, from_domain, stop, now, &identity,
                     verdict)) {
        // Without a raw header CheckDkim never ran, so the refusal is set here; when it did run,
        // its own refusal must stay.
        if (raw_header == nullptr) Refuse(verdict, SenderRefusal::kNotProven, kDetailNoSignature);
        return;
      }
      break;
    case SenderProofMethod::kNone:
      // Not checked by this build: nothing is proven.
      Refuse(verdict, SenderRefusal::kNotProven,
             std::string(SenderProofWord(settings_.method)) + " PROOF NOT AVAILABLE");
      return;
  }
  verdict->proven = true;
  if (!IsAllowedSender(verdict->from_address, allowed_)) {
    // Set by hand because Refuse would write the "not proven" text. The verdict stays proven with
    // allowed false, which tells this case from a failed proof.
    verdict->refusal = SenderRefusal::kNotAllowed;
    verdict->summary = std::string(kSummarySenderNotAllowed) + verdict->from_address + ">";
    verdict->report = kSenderRefusedReport;
    return;
  }
  verdict->allowed = true;
  verdict->reply_address = verdict->from_address;
  std::string reply_to;
  if (const std::string* value = message.FindHeaderValue(kHeaderReplyTo);
      value != nullptr && ExtractAddress(*value, &reply_to)) {
    const bool covered =
        settings_.method == SenderProofMethod::kSmime
            ? EqualsIgnoringAsciiCase(reply_to, verdict->from_address)
            : OrganizationalDomain(DomainOf(reply_to)) == OrganizationalDomain(from_domain);
    if (covered) {
      verdict->reply_address = reply_to;
    } else {
      // An uncovered Reply-To does not refuse the request: the answer goes to From and the note
      // records the address passed over.
      verdict->note = kSummaryReplyToNotProven + reply_to + ">";
    }
  }
}

}  // namespace envoy
