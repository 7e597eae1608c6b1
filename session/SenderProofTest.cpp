/*
 * Feeds hand-built requests to SenderProof::Check and compares the verdict's flags, refusal kind
 * and exact summary text. A request starts as header lines or mail text, goes through
 * ParseHeaderBlock into a Parsed, and then into Check, which fills a SenderVerdict. The
 * Authentication-Results tests need nothing but text, the DKIM tests aim the resolver at a local
 * UDP server that misbehaves, and the S/MIME tests run the openssl program on a set of keys made
 * once for the suite. Tests about remembered certificates keep one SenderProof over many requests,
 * while the others build a new one for each check so that no state carries over.
 */
#include "session/SenderProof.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "mime/Base64Codec.h"
#include "net/DkimVerifier.h"
#include "platform/testing/ScratchDirectory.h"

namespace envoy {
namespace {

// The header block of a request as the pipeline holds it: parsed (unfolded) lines.
struct Parsed {
  // ParseHeaderBlock gets a pointer to these lines and may change them, so first_body_line is an
  // index into the lines as they stand after that call, not into the caller's input.
  MessageLines lines;
  MimeMessage message;
  size_t first_body_line = 0;
};

// Callers give header fields only. The empty line that ends the header and a one-line body are
// added before parsing, because ParseHeaderBlock needs the complete text. Three unfolded fields,
// for example, leave the empty line at index 3 and the body at index 4.
Parsed Parse(std::vector<std::string> header) {
  Parsed p;
  p.lines = std::move(header);
  p.lines.push_back("");
  p.lines.push_back("<soap/>");
  p.first_body_line = p.message.ParseHeaderBlock(&p.lines);
  return p;
}

// Builds a new SenderProof for each call and leaves the raw header and the time at their defaults,
// which is enough for checks that read Authentication-Results.
SenderVerdict Verdict(const SenderProofSettings& settings, std::vector<std::string> header) {
  Parsed p = Parse(std::move(header));
  SenderVerdict verdict;
  SenderProof(settings).Check(p.lines, p.first_body_line, p.message, &verdict);
  return verdict;
}

// The requirement is left at its default, which the cases below show to be a dmarc pass for the
// From domain.
const SenderProofSettings kDmarc{.method = SenderProofMethod::kAuthRes,
                                 .authserv_ids = "mx.gw.test"};
// Two ids in one comma-separated list, so that a case can show that the entry after the comma and
// space is matched as well.
const SenderProofSettings kDkim{.method = SenderProofMethod::kAuthRes,
                                .authserv_ids = "mx.gw.test, mx2.gw.test",
                                .require = AuthResRequirement::kDkim};

// What the MTA writes above its own Received: line.
constexpr char kReceived[] = "Received: from client.alice.test by mx.gw.test; 4 Jan 2027";
// The literals join into one unfolded field. The "(p=none)" is a comment that the parser has to
// step over to reach header.from. The same text serves as a genuine result above kReceived and as
// a forged one below it.
constexpr char kDmarcPass[] =
    "Authentication-Results: mx.gw.test; dkim=pass header.d=alice.test; dmarc=pass (p=none) "
    "header.from=alice.test";

// Position decides here: a field of a trusted id counts above the first Received line, and the
// same field below it makes the request a forgery. Most cases change one thing against the passing
// first case, so a failure points at one rule.
TEST(SenderProofTest, AuthenticationResultsCases) {
  struct Case {
    // Points at one of the constants above, which outlive the table.
    const SenderProofSettings* settings;
    std::vector<std::string> header;
    bool allowed;
    std::string want;  // allowed: the reply address; else the record's summary
    // Holds for refused cases that name no other kind. It is not looked at when the case is
    // allowed.
    SenderRefusal refusal = SenderRefusal::kNotProven;
    const char* why;
  };
  // In the header.i case the signing domain mail.alice.test and the From domain sub.alice.test
  // differ, but both reduce to the organizational domain alice.test, and that makes them aligned.
  // The unclosed comment case shows that a field whose results cannot be parsed is still
  // recognized by its id, so the pass further down is not taken in its place.
  const Case cases[] = {
      {.settings = &kDmarc,
       .header = {kDmarcPass, kReceived, "From: Alice <alice@alice.test>", "To: svc@gw.test"},
       .allowed = true,
       .want = "alice@alice.test",
       .why = "the MTA's dmarc pass for the From domain"},
      {.settings = &kDmarc,
       .header = {"From: alice@alice.test", kReceived},
       .allowed = false,
       .want = "REFUSED: SENDER NOT PROVEN (NO AUTHENTICATION-RESULTS OF mx.gw.test)",
       .why = "no field of the trusted id"},
      {.settings = &kDmarc,
       .header = {"Authentication-Results: mx.gw.test; dmarc=fail header.from=alice.test",
                  kReceived, "From: alice@alice.test"},
       .allowed = false,
       .want = "REFUSED: SENDER NOT PROVEN (NO DMARC PASS FOR alice.test)",
       .why = "dmarc failed"},
      {.settings = &kDmarc,
       .header = {"Authentication-Results: other.test; dmarc=pass header.from=alice.test",
                  "Authentication-Results: mx.gw.test; dmarc=none header.from=alice.test",
                  kReceived, "From: alice@alice.test"},
       .allowed = false,
       .want = "REFUSED: SENDER NOT PROVEN (NO DMARC PASS FOR alice.test)",
       .why = "a pass under an id that is not trusted counts for nothing"},
      {.settings = &kDmarc,
       .header = {"Authentication-Results: mx.gw.test; dmarc=pass header.from=mallory.test",
                  kReceived, "From: alice@alice.test"},
       .allowed = false,
       .want = "REFUSED: SENDER NOT PROVEN (NO DMARC PASS FOR alice.test)",
       .why = "a pass for another From domain"},
      {.settings = &kDmarc,
       .header = {"Authentication-Results: mx.gw.test; dmarc=none header.from=alice.test",
                  kReceived, kDmarcPass, "From: alice@alice.test"},
       .allowed = false,
       .want = "REFUSED: SENDER NOT PROVEN (AUTHENTICATION-RESULTS OF A TRUSTED ID BELOW THE "
               "MTA'S RECEIVED)",
       .refusal = SenderRefusal::kForgedResults,
       .why = "a forged pass below the MTA's Received: the MTA does not strip"},
      {.settings = &kDmarc,
       .header = {"Authentication-Results: mx.gw.test; dmarc=pass (unclosed header.from=x",
                  kReceived, kDmarcPass, "From: alice@alice.test"},
       .allowed = false,
       .want = "REFUSED: SENDER NOT PROVEN (AUTHENTICATION-RESULTS OF A TRUSTED ID BELOW THE "
               "MTA'S RECEIVED)",
       .refusal = SenderRefusal::kForgedResults,
       .why = "the MTA's own field that does not parse still ends the block"},
      {.settings = &kDmarc,
       .header = {"Authentication-Results: mx.gw.test (dmarc=pass header.from=alice.test); "
                  "dmarc=fail header.from=alice.test",
                  kReceived, "From: alice@alice.test"},
       .allowed = false,
       .want = "REFUSED: SENDER NOT PROVEN (NO DMARC PASS FOR alice.test)",
       .why = "a pass in a comment is no pass"},
      {.settings = &kDkim,
       .header = {"Authentication-Results: mx.gw.test; dkim=pass header.d=mallory.test",
                  kReceived, "From: alice@alice.test"},
       .allowed = false,
       .want = "REFUSED: SENDER NOT PROVEN (DKIM d=mallory.test NOT ALIGNED WITH alice.test)",
       .refusal = SenderRefusal::kNotAligned,
       .why = "a valid signature of another domain"},
      {.settings = &kDkim,
       .header = {"Authentication-Results: mx2.gw.test; dkim=pass header.i=@mail.alice.test",
                  kReceived, "From: bob@sub.alice.test"},
       .allowed = true,
       .want = "bob@sub.alice.test",
       .why = "header.i alone, an aligned subdomain, the second trusted id"},
      {.settings = &kDkim,
       .header = {"Authentication-Results: mx.gw.test; dkim=fail header.d=alice.test",
                  "Authentication-Results: mx.gw.test; dkim=pass header.d=alice.test",
                  kReceived, "From: alice@alice.test"},
       .allowed = true,
       .want = "alice@alice.test",
       .why = "several fields under one id in the top block"},
      {.settings = &kDmarc,
       .header = {kDmarcPass, kReceived, "From: alice@alice.test", "From: bob@alice.test"},
       .allowed = false,
       .want = "REFUSED: SENDER NOT PROVEN (NOT ONE FROM FIELD)",
       .refusal = SenderRefusal::kNotOneAuthor,
       .why = "two From fields"},
      {.settings = &kDmarc,
       .header = {kDmarcPass, kReceived, "From: alice@alice.test, \"x, y\" <bob@alice.test>"},
       .allowed = false,
       .want = "REFUSED: SENDER NOT PROVEN (NOT ONE FROM ADDRESS)",
       .refusal = SenderRefusal::kNotOneAuthor,
       .why = "two authors in one From"},
      {.settings = &kDmarc,
       .header = {kDmarcPass, kReceived, "From: \"Smith, Alice\" <alice@alice.test>",
                  "Reply-To: a@alice.test", "Reply-To: b@alice.test"},
       .allowed = false,
       .want = "REFUSED: SENDER NOT PROVEN (MORE THAN ONE REPLY-TO FIELD)",
       .refusal = SenderRefusal::kNotOneAuthor,
       .why = "a quoted comma is no second author, but two Reply-To fields are refused"},
      {.settings = &kDmarc,
       .header = {kDmarcPass, kReceived, "From: alice@alice.test",
                  "Reply-To: desk@lists.alice.test"},
       .allowed = true,
       .want = "desk@lists.alice.test",
       .why = "a Reply-To in the From's organizational domain is covered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const SenderVerdict v = Verdict(*c.settings, c.header);
    EXPECT_TRUE(v.checked);
    EXPECT_EQ(v.allowed, c.allowed);
    // Which member is compared depends on the expected outcome, not on the actual one, so a wrong
    // outcome usually fails here too and shows the text that was produced instead.
    EXPECT_EQ(c.allowed ? v.reply_address : v.summary, c.want);
    if (!c.allowed) {
      EXPECT_EQ(v.refusal, c.refusal);
      // A forged result gets its own report text. The other refusals in the table share the
      // general one.
      EXPECT_EQ(v.report, c.refusal == SenderRefusal::kForgedResults ? kSenderForgedResultsReport
                                                                    : kSenderRefusedReport);
    }
  }
}

TEST(SenderProofTest, ForgedReplyToIsAnsweredAtFromWithANote) {
  const SenderVerdict v = Verdict(kDmarc, {kDmarcPass, kReceived, "From: alice@alice.test",
                                           "Reply-To: victim@elsewhere.test"});
  EXPECT_TRUE(v.allowed);
  EXPECT_EQ(v.reply_address, "alice@alice.test");
  EXPECT_EQ(v.note, " NOTE: REPLY-TO NOT PROVEN, ANSWERED TO FROM <victim@elsewhere.test>");
}

// Every case carries a dkim pass for the From's own domain, so the proof succeeds each time and
// the allow list alone decides the outcome.
TEST(SenderProofTest, AllowedSendersNarrowTheProvenOnes) {
  struct Case {
    const char* allowed_senders;
    const char* from;
    bool allowed;
  };
  // Three forms of entry are covered: a full address, "@domain" for exactly that domain, and
  // "@.domain" for its subdomains without the domain itself. To admit both alice.test and its
  // subdomains, a list needs the last two forms together. One matching entry is enough.
  const Case cases[] = {
      {"alice@alice.test", "alice@ALICE.test", true},   // domain ignoring case
      {"alice@alice.test", "Alice@alice.test", false},  // local part exactly
      {"@alice.test", "bob@alice.test", true},
      {"@alice.test", "bob@sub.alice.test", false},
      {"@.alice.test", "bob@sub.alice.test", true},
      {"@.alice.test", "bob@alice.test", false},  // subdomains only
      {"@bob.test, @.alice.test", "carol@x.alice.test", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.allowed_senders) + " / " + c.from);
    // A copy, because the shared constant must stay as it is for the other tests.
    SenderProofSettings settings = kDkim;
    settings.allowed_senders = c.allowed_senders;
    const std::string from = c.from;
    const std::string domain = from.substr(from.find('@') + 1);
    const SenderVerdict v =
        Verdict(settings, {"Authentication-Results: mx.gw.test; dkim=pass header.d=" + domain,
                           kReceived, "From: " + from});
    // Proven stays true even when the sender is then turned away: the list is applied to an author
    // already established, which is why the refusal is kNotAllowed and not kNotProven.
    EXPECT_TRUE(v.proven);
    EXPECT_EQ(v.allowed, c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(v.refusal, SenderRefusal::kNotAllowed);
      EXPECT_EQ(v.summary, "REFUSED: SENDER NOT ALLOWED <" + from + ">");
    }
  }
}

// The result is the public suffix plus one label, in lower case: co.uk is a suffix, so
// Mail.Example.CO.UK gives example.co.uk. A name that is itself a suffix comes back unchanged.
// Under github.io each user has a domain of their own, so two users there must not count as
// aligned.
TEST(SenderProofTest, OrganizationalDomainsFollowThePublicSuffixList) {
  EXPECT_EQ(OrganizationalDomain("mail.alice.test"), "alice.test");
  EXPECT_EQ(OrganizationalDomain("Mail.Example.CO.UK"), "example.co.uk");
  EXPECT_EQ(OrganizationalDomain("co.uk"), "co.uk");
  EXPECT_NE(OrganizationalDomain("alice.github.io"), OrganizationalDomain("bob.github.io"));
}

// Two From fields are refused under kAuthRes, so letting them through here shows that default
// settings skip even the check for a single author. The checked flag tells this kind of pass from
// a proven one.
TEST(SenderProofTest, NoneChecksNothing) {
  const SenderVerdict v = Verdict(SenderProofSettings{}, {"From: a@x.test", "From: b@y.test"});
  EXPECT_FALSE(v.checked);
  EXPECT_TRUE(v.allowed);
}

// A DNS server on 127.0.0.1 that fails every query in one way: the faults a key record's
// server can give for a while (a real one gives them only when it is broken).
class FailingDnsServer {
 public:
  // Except for kSilent, each fault sends one datagram back. With kSilent the query is read and
  // counted, and the resolver runs into its own deadline.
  enum class Fault { kSilent, kServerFailure, kRefused, kTruncated, kGarbage };

  // Binds to port 0 so that the system picks a free port, then reads the number back with
  // getsockname. If a step fails, port_ stays 0 and no thread starts; the tests assert on the port
  // before using the server.
  explicit FailingDnsServer(Fault fault) : fault_(fault) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // Started last, when fd_ is bound. Starting it in the constructor's body also means that done_
    // and queries_, which are declared after thread_, already exist when Serve reads them.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the flag ends the loop, the join waits for it, and only then is the socket
  // closed. Closing it earlier would leave Serve polling a descriptor that is closed or already
  // reused. The join can fail to apply when setup stopped early, hence the two conditions.
  ~FailingDnsServer() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  unsigned port() const { return port_; }
  int queries() const { return queries_; }

 private:
  void Serve() {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop look at done_ again when no query comes, so the destructor
      // waits about that long at most. A poll error takes the same way round.
      if (poll(&p, 1, 20) <= 0) continue;
      unsigned char query[512];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(fd_, query, sizeof query, 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
      // A DNS header has 12 bytes. This drops shorter datagrams and the -1 of a failed read before
      // they are counted, and it makes the writes to bytes 2, 3 and 5 below valid.
      if (n < 12) continue;
      // Counted before the fault is chosen and before an answer goes out, so a client that has its
      // answer finds the query already in the count, and a silent server counts too.
      ++queries_;
      // The query itself turned into an answer: its id and question, no records.
      std::string answer(reinterpret_cast<const char*>(query), static_cast<size_t>(n));
      // The mask 0x79 also clears the authoritative and truncated bits, so a usual query byte of
      // 0x01 becomes 0x81.
      answer[2] = static_cast<char>(0x80 | (query[2] & 0x79));  // QR, the opcode and RD kept
      // The low four bits of this byte are the response code. Zero means no error, so a fault that
      // needs a code sets it below.
      answer[3] = 0;
      switch (fault_) {
        // This continue belongs to the while loop, not to the switch, so it skips the sendto.
        case Fault::kSilent: continue;
        case Fault::kServerFailure: answer[3] = 2; break;
        case Fault::kRefused: answer[3] = 5; break;
        // Sets the truncated bit, turning 0x81 into 0x83, with the response code still at no
        // error.
        case Fault::kTruncated: answer[2] = static_cast<char>(answer[2] | 0x02); break;
        // Cutting to 12 bytes leaves the bare header, and byte 5 is the low byte of the question
        // count, so a parser runs off the end at the first question.
        case Fault::kGarbage: answer.resize(12); answer[5] = 9; break;  // 9 questions, none there
      }
      sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  const Fault fault_;
  int fd_ = -1;
  unsigned port_ = 0;
  std::thread thread_;
  // Written by the thread that destroys the server and read by Serve, so it has to be atomic. The
  // query count crosses between threads the other way.
  std::atomic<bool> done_{false};
  std::atomic<int> queries_{0};
};

// A request with a DKIM-Signature of alice.test whose body hash is right, so that checking it
// needs the key record (the signature itself is never reached).
SenderVerdict DkimVerdict(unsigned resolver_port, bool body_hash_right = true) {
  const MessageLines body = {"<soap>order</soap>"};
  // The bh= tag covers the body in canonical form, so the digest is taken over that form. Hashing
  // the plain line would miss its line end and give another value.
  const std::string canonical = CanonicalBody(body, true);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);
  std::string body_hash;
  // The view is given an explicit length because a digest may contain zero bytes. Its 32 bytes
  // become 44 base64 characters.
  Base64Codec::Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
                      &body_hash);
  // Swaps the first character for one that surely differs: 'A' becomes 'B', anything else becomes
  // 'A'. The result is still well-formed base64, so the check fails by comparison and not by
  // decoding.
  if (!body_hash_right) body_hash[0] = body_hash[0] == 'A' ? 'B' : 'A';
  // The signature field is folded here, its second line starting with a space. These lines are
  // kept as they are and handed to Check beside the parsed ones, because DKIM works on header
  // fields as they were sent.
  const MessageLines raw_header = {
      "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=alice.test; s=sel1;",
      " h=from:to; bh=" + body_hash + "; b=AAAA",
      "From: <alice@alice.test>",
      "To: <svc@gw.test>"};
  Parsed p;
  // Copied, not moved, since raw_header is still needed for the Check call.
  p.lines = raw_header;
  p.lines.push_back("");
  p.lines.insert(p.lines.end(), body.begin(), body.end());
  p.first_body_line = p.message.ParseHeaderBlock(&p.lines);
  SenderVerdict verdict;
  // The last argument is the time of the check. It is fixed, so the outcome does not depend on the
  // clock of the machine.
  SenderProof({.method = SenderProofMethod::kDkim,
               .dkim_resolver = "127.0.0.1:" + std::to_string(resolver_port)})
      .Check(p.lines, p.first_body_line, p.message, &verdict, &raw_header, nullptr, 1767225600);
  return verdict;
}

TEST(SenderProofTest, AKeyRecordThatCannotBeHadForNowDefersTheVerdict) {
  using Fault = FailingDnsServer::Fault;
  // The name under which DKIM looks for a key: the selector from s=, then _domainkey, then the
  // domain from d=. It has to agree with the signature built in DkimVerdict.
  const std::string name = "sel1._domainkey.alice.test";
  const struct {
    Fault fault;
    std::string detail;
    const char* why;
  } cases[] = {
      {.fault = Fault::kServerFailure,
       .detail = "DNS: the DNS server failed for " + name + " (rcode 2)",
       .why = "SERVFAIL"},
      {.fault = Fault::kRefused,
       .detail = "DNS: the DNS server failed for " + name + " (rcode 5)",
       .why = "REFUSED"},
      {.fault = Fault::kTruncated,
       .detail = "DNS: a truncated DNS answer for " + name,
       .why = "a truncated answer (the record does not fit a datagram)"},
      {.fault = Fault::kGarbage,
       .detail = "DNS: a malformed DNS answer for " + name,
       .why = "an answer that does not parse"},
      {.fault = Fault::kSilent,
       .detail = "DNS: no DNS answer for " + name + " in time",
       .why = "no answer by the deadline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new server for each case, so the port is fresh and the query count starts at zero.
    FailingDnsServer server(c.fault);
    ASSERT_NE(server.port(), 0u);
    const SenderVerdict v = DkimVerdict(server.port());
    // One query for one check: a failure code, a truncated or malformed answer and a timeout are
    // each taken as final for this attempt, and trying again is left to a later poll.
    EXPECT_EQ(server.queries(), 1);
    EXPECT_TRUE(v.checked);
    // Kept for a later poll, neither processed nor refused now; the summary is the refusal
    // the request gets if the DNS stays down past ReplyGiveUpSeconds.
    EXPECT_TRUE(v.deferred);
    EXPECT_FALSE(v.allowed);
    EXPECT_EQ(v.refusal, SenderRefusal::kDnsFailure);
    // The constant is only the beginning of the summary, so the closing parenthesis is added here.
    EXPECT_EQ(v.summary, kSummarySenderNotProven + c.detail + ")");
  }
}

// The body hash is compared before the key is looked up. The server would fail any lookup and so
// turn the verdict into a deferral; a count of zero and a final refusal together show that no
// lookup took place.
TEST(SenderProofTest, ASignatureThatFailsBeforeItsKeyIsNeededIsRefusedAtOnce) {
  FailingDnsServer server(FailingDnsServer::Fault::kServerFailure);
  ASSERT_NE(server.port(), 0u);
  const SenderVerdict v = DkimVerdict(server.port(), /*body_hash_right=*/false);
  EXPECT_EQ(server.queries(), 0);
  EXPECT_FALSE(v.deferred);
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.summary, "REFUSED: SENDER NOT PROVEN (DKIM BODY HASH DOES NOT MATCH)");
}

// A client PKI made with the openssl program, as an administrator would make it: a CA the
// entry trusts and one it does not, and certificates for the senders.
class SmimeProofTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, as making the keys and certificates starts
  // openssl many times.
  static void SetUpTestSuite() {
    dir_ = new testing::ScratchDirectory();
    ASSERT_TRUE(dir_->Made());
    // The function cert takes a name, an address, the issuing CA and the days of validity. Carol's
    // certificate comes from the intermediate CA inter, which is itself issued by trusted. The
    // outsider carries alice's address but is issued by stranger, so nothing but the CA is wrong
    // with it, and expired gets -1 days, so its end is already past. The entity has CRLF line ends
    // and its own Content-Type, which the tests expect to find again in the unwrapped request.
    const std::string script =
        "set -e; cd " + dir_->path() + "\n"
        "ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "  -subj /CN=$1 -days 2 -keyout $1.key -out $1.pem; }\n"
        "cert() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "  -subj /CN=$1 -keyout $1.key -out $1.csr;\n"
        "  printf 'subjectAltName=email:%s\\nextendedKeyUsage=emailProtection\\n"
        "keyUsage=digitalSignature\\n' $2 > $1.ext;\n"
        "  openssl x509 -req -in $1.csr -CA $3.pem -CAkey $3.key -CAcreateserial -days $4 "
        "  -extfile $1.ext -out $1.pem; }\n"
        "ca trusted; ca stranger\n"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=inter "
        "  -keyout inter.key -out inter.csr\n"
        "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign,cRLSign\\n' > "
        "  inter.ext\n"
        "openssl x509 -req -in inter.csr -CA trusted.pem -CAkey trusted.key -CAcreateserial "
        "  -days 2 -extfile inter.ext -out inter.pem\n"
        "cert carol carol@alice.test inter 1\n"
        "cert alice alice@alice.test trusted 1\n"
        "cert bob bob@alice.test trusted 1\n"
        "cert outsider alice@alice.test stranger 1\n"
        "cert expired alice@alice.test trusted -1\n"
        "printf 'Content-Type: text/xml; charset=utf-8\\r\\nContent-Transfer-Encoding: "
        "quoted-printable\\r\\n\\r\\n<soap>signed</soap>\\r\\n' > entity\n";
    // With set -e the script stops at the first command that fails, and the parentheses make the
    // redirection cover all of it while its exit status still comes back.
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // A signed request from `from`, signed with `signer`'s key, as the MTA delivers it; with
  // `intermediate`, it carries that CA's certificate too.
  static std::string Signed(const std::string& signer, bool opaque = false,
                            const std::string& intermediate = "") {
    // The name is built from the arguments, so variants do not overwrite each other: carol with
    // inter goes to carolinter.signed, and carol alone goes to carol.signed.
    const std::string out =
        dir_->Path(signer + intermediate + (opaque ? ".opaque" : ".signed"));
    // Without -nodetach openssl writes multipart/signed with the entity readable in the first
    // part; with it, the entity sits inside the encoded signature data. The options -binary and
    // -crlfeol keep the entity's bytes as they are and give the output CRLF line ends, which the
    // text edits in later tests rely on.
    const std::string command = "openssl smime -sign -binary -crlfeol " +
                                std::string(opaque ? "-nodetach " : "") +
                                (intermediate.empty()
                                     ? std::string()
                                     : "-certfile " + dir_->Path(intermediate + ".pem") + " ") +
                                "-in " +
                                dir_->Path("entity") + " -signer " + dir_->Path(signer + ".pem") +
                                " -inkey " + dir_->Path(signer + ".key") + " -out " + out +
                                " 2>/dev/null";
    // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    // After a failure the caller goes on with whatever the file holds, possibly nothing.
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream file(out, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  static SenderVerdict Check(const std::string& from, const std::string& signed_part,
                             Parsed* parsed = nullptr) {
    // No empty line stands between Subject and the signed part: that part begins with its own MIME
    // fields, which have to join this header block. An empty line here would push them into the
    // body and the request would look unsigned.
    std::string mail = "From: <" + from + ">\r\nTo: <svc@gw.test>\r\nSubject: s\r\n" +
                       signed_part;
    Parsed p;
    std::istringstream in(mail);
    for (std::string line; std::getline(in, line);) {
      // getline cuts at the line feed and leaves the carriage return. Removing it gives bare
      // lines, and it turns the line that ends the header into a truly empty one.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      p.lines.push_back(line);
    }
    p.first_body_line = p.message.ParseHeaderBlock(&p.lines);
    SenderVerdict verdict;
    SenderProof({.method = SenderProofMethod::kSmime, .smime_ca_file = dir_->Path("trusted.pem")})
        .Check(p.lines, p.first_body_line, p.message, &verdict);
    // Moved out only after Check, which still reads it.
    if (parsed != nullptr) *parsed = std::move(p);
    return verdict;
  }

  // The verdict of `proof` on a request from `from` carrying `signed_part`, at `now`.
  static SenderVerdict CheckWith(const SenderProof& proof, const std::string& from,
                                 const std::string& signed_part, int64_t now) {
    Parsed p;
    std::istringstream in("From: <" + from + ">\r\nTo: <svc@gw.test>\r\nSubject: s\r\n" +
                          signed_part);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      p.lines.push_back(line);
    }
    p.first_body_line = p.message.ParseHeaderBlock(&p.lines);
    SenderVerdict verdict;
    // The proof belongs to the caller, so what it remembered from earlier requests takes part in
    // this check, and the given time replaces the current one.
    proof.Check(p.lines, p.first_body_line, p.message, &verdict, nullptr, nullptr, now);
    return verdict;
  }

  // Static because gtest makes a new fixture object for each test, while the directory with its
  // keys has to last for the whole suite.
  static testing::ScratchDirectory* dir_;
};

testing::ScratchDirectory* SmimeProofTest::dir_ = nullptr;

TEST_F(SmimeProofTest, TheSignedEntityIsTheRequest) {
  for (bool opaque : {false, true}) {
    SCOPED_TRACE(opaque ? "opaque signed data" : "multipart/signed");
    const SenderVerdict v = Check("alice@alice.test", Signed("alice", opaque));
    // Asserted, not just expected, since the lines below read v.request, which has meaning only
    // for an allowed and replaced request.
    ASSERT_TRUE(v.allowed) << v.summary;
    ASSERT_TRUE(v.replaced);
    // The replacement is parsed like a request that just arrived. Its From comes from the outer
    // mail, while its Content-Type is that of the signed entity and no longer the multipart or
    // signature type of the wrapper. The entity has no MIME-Version of its own, yet the request
    // must carry one.
    Parsed inner;
    inner.lines = v.request;
    inner.first_body_line = inner.message.ParseHeaderBlock(&inner.lines);
    EXPECT_EQ(*inner.message.FindHeaderValue(kHeaderFrom), "<alice@alice.test>");
    EXPECT_EQ(*inner.message.FindHeaderValue(kHeaderContentType), "text/xml; charset=utf-8");
    EXPECT_EQ(*inner.message.FindHeaderValue(kHeaderMimeVersion), "1.0");
    ASSERT_TRUE(inner.message.DecodeBody(inner.first_body_line, inner.lines));
    EXPECT_EQ(inner.message.decodedBody, "<soap>signed</soap>\r\n");
  }
}

TEST_F(SmimeProofTest, WhatIsRefused) {
  std::string tampered = Signed("alice");
  // Both strings are 12 characters long, so lengths and the MIME structure stay the same and only
  // the digest changes. This works on the multipart form, where the body stands in the clear.
  tampered.replace(tampered.find("<soap>signed"), 12, "<soap>forged");
  struct Case {
    const char* from;
    std::string mail;
    const char* want;
    SenderRefusal refusal;
    const char* why;
  };
  // Each case breaks one link while the rest holds: bob's chain is good but names another address,
  // and the outsider names the right address under a CA that is not known. Failures of signature
  // or chain give kBadSignature, a wrong address gives kNotAligned, and a missing signature gives
  // kNotProven.
  const Case cases[] = {
      {"alice@alice.test", tampered, "REFUSED: SENDER NOT PROVEN (S/MIME SIGNATURE DOES NOT VERIFY)",
       SenderRefusal::kBadSignature, "a body changed after signing"},
      {"alice@alice.test", Signed("outsider"),
       "REFUSED: SENDER NOT PROVEN (S/MIME CERTIFICATE NOT TRUSTED: unable to get local issuer "
       "certificate)",
       SenderRefusal::kBadSignature, "a CA the entry does not trust"},
      {"alice@alice.test", Signed("bob"),
       "REFUSED: SENDER NOT PROVEN (S/MIME CERTIFICATE DOES NOT NAME alice@alice.test)",
       SenderRefusal::kNotAligned, "a certificate for another address"},
      {"alice@alice.test", Signed("expired"),
       "REFUSED: SENDER NOT PROVEN (S/MIME CERTIFICATE NOT TRUSTED: certificate has expired)",
       SenderRefusal::kBadSignature, "an expired certificate"},
      {"alice@alice.test",
       "MIME-Version: 1.0\r\nContent-Type: text/xml\r\n\r\n<soap>plain</soap>\r\n",
       "REFUSED: SENDER NOT PROVEN (REQUEST NOT SIGNED)", SenderRefusal::kNotProven,
       "an unsigned request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const SenderVerdict v = Check(c.from, c.mail);
    EXPECT_FALSE(v.allowed);
    EXPECT_EQ(v.summary, c.want);
    EXPECT_EQ(v.refusal, c.refusal);
  }
}

// One entry's check sees many requests: a certificate it has seen before is checked anew,
// chain, time and address, by each request that carries it.
TEST_F(SmimeProofTest, AKeptCertificateIsCheckedAgainEachTime) {
  std::string tampered = Signed("alice");
  tampered.replace(tampered.find("<soap>signed"), 12, "<soap>forged");
  // One object for both rounds, since it is the place where certificates are kept between
  // requests.
  const SenderProof proof(
      {.method = SenderProofMethod::kSmime, .smime_ca_file = dir_->Path("trusted.pem")});
  // Alice's certificate is accepted first, so it is already known when the tampered mail and the
  // mallory request bring it again. Neither may profit from that earlier success.
  const struct {
    std::string mail;
    const char* from;
    const char* want;  // the summary of a refusal, or empty: allowed
  } requests[] = {
      {.mail = Signed("alice"), .from = "alice@alice.test", .want = ""},
      {.mail = Signed("alice", true), .from = "alice@alice.test", .want = ""},
      {.mail = tampered, .from = "alice@alice.test",
       .want = "REFUSED: SENDER NOT PROVEN (S/MIME SIGNATURE DOES NOT VERIFY)"},
      {.mail = Signed("alice"), .from = "mallory@alice.test",
       .want = "REFUSED: SENDER NOT PROVEN (S/MIME CERTIFICATE DOES NOT NAME mallory@alice.test)"},
      {.mail = Signed("expired"), .from = "alice@alice.test",
       .want = "REFUSED: SENDER NOT PROVEN (S/MIME CERTIFICATE NOT TRUSTED: certificate has "
               "expired)"},
      {.mail = Signed("outsider"), .from = "alice@alice.test",
       .want = "REFUSED: SENDER NOT PROVEN (S/MIME CERTIFICATE NOT TRUSTED: unable to get local "
               "issuer certificate)"},
  };
  // In the second round every certificate has been seen, those refused as well as those accepted,
  // and the outcomes have to be the same as in the first.
  for (int round = 0; round < 2; ++round) {
    for (const auto& r : requests) {
      SCOPED_TRACE(std::to_string(round) + " " + r.from + " " + r.want);
      const std::string mail = "From: <" + std::string(r.from) +
                               ">\r\nTo: <svc@gw.test>\r\nSubject: s\r\n" + r.mail;
      Parsed p;
      std::istringstream in(mail);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        p.lines.push_back(line);
      }
      p.first_body_line = p.message.ParseHeaderBlock(&p.lines);
      SenderVerdict v;
      proof.Check(p.lines, p.first_body_line, p.message, &v);
      EXPECT_EQ(v.allowed, *r.want == '\0') << v.summary;
      if (*r.want != '\0') {
        EXPECT_EQ(v.summary, r.want);
      }
    }
  }
}

// A chain that verified is remembered, and its verdict holds only while every certificate of
// the chain is in its dates, and only for the certificates as the request carried them: the
// request's time is checked each time, and the same signer without the intermediate CA the
// entry does not hold is not trusted.
TEST_F(SmimeProofTest, ARememberedChainHoldsOnlyForItsCertificatesAndTheirDates) {
  const SenderProof proof(
      {.method = SenderProofMethod::kSmime, .smime_ca_file = dir_->Path("trusted.pem")});
  // Taken after the suite's setup, so the certificates have already begun to be valid at this
  // moment.
  const int64_t now = time(nullptr);
  // Alice's and carol's certificates last one day, so now + 2 * day is past their end and now -
  // day lies before their start.
  const int64_t day = 24 * 3600;
  const std::string alice = Signed("alice");
  const std::string carol = Signed("carol", false, "inter");
  // The order is part of the test. Alice is accepted, refused at two other times, and accepted
  // again, so a refusal for the date does not spoil the remembered chain. Carol is accepted with
  // the intermediate and must then fail without it, although her chain was verified one step
  // before.
  const struct {
    // A reference, as the same mails are used several times. The temporary from Signed("carol")
    // lives as long as the array, because brace initialization of an aggregate extends its life to
    // that of the reference.
    const std::string& mail;
    const char* from;
    int64_t at;
    const char* want;  // the summary of a refusal, or empty: allowed
  } requests[] = {
      {.mail = alice, .from = "alice@alice.test", .at = now, .want = ""},
      {.mail = alice, .from = "alice@alice.test", .at = now + 2 * day,
       .want = "REFUSED: SENDER NOT PROVEN (S/MIME CERTIFICATE NOT TRUSTED: certificate has "
               "expired)"},
      {.mail = alice, .from = "alice@alice.test", .at = now - day,
       .want = "REFUSED: SENDER NOT PROVEN (S/MIME CERTIFICATE NOT TRUSTED: certificate is not "
               "yet valid)"},
      {.mail = alice, .from = "alice@alice.test", .at = now, .want = ""},
      {.mail = carol, .from = "carol@alice.test", .at = now, .want = ""},
      {.mail = Signed("carol"), .from = "carol@alice.test", .at = now,
       .want = "REFUSED: SENDER NOT PROVEN (S/MIME CERTIFICATE NOT TRUSTED: unable to get local "
               "issuer certificate)"},
      {.mail = carol, .from = "carol@alice.test", .at = now + 2 * day,
       .want = "REFUSED: SENDER NOT PROVEN (S/MIME CERTIFICATE NOT TRUSTED: certificate has "
               "expired)"},
      {.mail = carol, .from = "alice@alice.test", .at = now,
       .want = "REFUSED: SENDER NOT PROVEN (S/MIME CERTIFICATE DOES NOT NAME alice@alice.test)"},
      {.mail = carol, .from = "carol@alice.test", .at = now, .want = ""},
  };
  for (const auto& r : requests) {
    // Prints the distance from now in seconds, such as 172800 for two days, which is easier to
    // read than the absolute time.
    SCOPED_TRACE(std::string(r.from) + " at " + std::to_string(r.at - now) + " s: " + r.want);
    const SenderVerdict v = CheckWith(proof, r.from, r.mail, r.at);
    EXPECT_EQ(v.allowed, *r.want == '\0') << v.summary;
    if (*r.want != '\0') {
      EXPECT_EQ(v.summary, r.want);
    }
  }
}

// The kept certificates are shared by checks on several threads (the same OpenSSL objects).
TEST_F(SmimeProofTest, ChecksOnSeveralThreadsShareTheKeptCertificates) {
  const SenderProof proof(
      {.method = SenderProofMethod::kSmime, .smime_ca_file = dir_->Path("trusted.pem")});
  // Signed before the threads start, because Signed runs openssl and writes to files that are
  // named after the signer.
  const std::string mails[] = {Signed("alice"), Signed("alice", true), Signed("bob")};
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Captures by reference, which holds because the threads are joined before these locals go out
    // of scope. Each check has its own Parsed and verdict, so the proof and the counter are what
    // the threads share.
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        for (const std::string& signed_part : mails) {
          Parsed p;
          std::istringstream in("From: <alice@alice.test>\r\nTo: <svc@gw.test>\r\n" + signed_part);
          for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            p.lines.push_back(line);
          }
          p.first_body_line = p.message.ParseHeaderBlock(&p.lines);
          SenderVerdict v;
          proof.Check(p.lines, p.first_body_line, p.message, &v);
          if (v.allowed) ++allowed;
        }
      }
    });
  }
  // All threads must have ended before the count is read. Of the 240 checks, the 80 with each of
  // alice's two mails pass and the 80 with bob's do not.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(allowed, 4 * 20 * 2);  // bob's certificate does not name alice
}

// The two parts of a multipart/signed request are found as mail carries them, and a request
// whose parts are not both there, as a signature needs them, is not signed.
TEST_F(SmimeProofTest, TheSignedPartsAsAMailCarriesThem) {
  const std::string mail = Signed("alice");
  // The 10 is the length of boundary=" itself, so quote is the index of the first character of the
  // value, and the value runs up to the next quotation mark.
  const size_t quote = mail.find("boundary=\"") + 10;
  const std::string boundary = mail.substr(quote, mail.find('"', quote) - quote);
  const std::string delimiter = "--" + boundary;
  // Replaces each occurrence and goes on after the inserted text. Starting again at the same place
  // would never end for the edit of boundary=" to boundary="x, since the new text contains the
  // old.
  auto every = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  // Includes the field name, so the edit reaches the header of the second part and not the
  // protocol parameter of the outer Content-Type, which names the same type.
  const std::string signature_type = "Content-Type: application/x-pkcs7-signature";
  ASSERT_NE(mail.find(signature_type), std::string::npos);
  ASSERT_NE(mail.find(delimiter + "--"), std::string::npos);
  // A delimiter with a line end matches the lines that open a part, but not the closing one, which
  // has two more dashes. The change to 8bit touches the signature part alone, since the signed
  // entity is quoted-printable, so its content stays as it was signed.
  const struct {
    std::string mail;
    bool signed_request;
    const char* why;
  } cases[] = {
      {.mail = every(mail, delimiter + "\r\n", delimiter + " \t\r\n"), .signed_request = true,
       .why = "white space after the delimiters"},
      {.mail = every(mail, "boundary=\"" + boundary + "\"", "boundary=" + boundary),
       .signed_request = true, .why = "the boundary parameter unquoted"},
      {.mail = every(mail, delimiter + "--", ""), .signed_request = false,
       .why = "no closing delimiter"},
      {.mail = every(mail, signature_type, "Content-Type: text/plain"), .signed_request = false,
       .why = "a second part that is no signature"},
      {.mail = every(mail, "Content-Transfer-Encoding: base64", "Content-Transfer-Encoding: 8bit"),
       .signed_request = false, .why = "a signature not in base64"},
      {.mail = every(mail, "boundary=\"", "boundary=\"x"), .signed_request = false,
       .why = "a boundary that no delimiter line has"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // An edit whose search text is not found would leave the mail as it was, and the case would
    // then test nothing.
    ASSERT_NE(c.mail, mail);
    const SenderVerdict v = Check("alice@alice.test", c.mail);
    EXPECT_EQ(v.allowed, c.signed_request) << v.summary;
    if (!c.signed_request) {
      // A broken structure counts as no signature at all, so the summary is that of a plain
      // request and not that of a signature that fails to verify.
      EXPECT_EQ(v.summary, "REFUSED: SENDER NOT PROVEN (REQUEST NOT SIGNED)");
    }
  }
}

}  // namespace
}  // namespace envoy
