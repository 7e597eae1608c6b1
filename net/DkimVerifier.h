// DkimVerifier: verifies the DKIM signatures of a mail (RFC 6376), with its key records from DNS.
//
// Each DKIM-Signature field, from the top, up to kMostSignatures, is read as its tag list and
// checked: v=1; a=rsa-sha256 or ed25519-sha256 (RFC 8463); c= simple or relaxed for the header
// and the body (simple/simple when absent); h= naming From; no l= tag (a signature over part of
// the body lets anyone append to it, so it is refused); an i= within d=; x= not passed. The body
// is canonicalized and its SHA-256 compared with bh=; the fields that h= names are taken from the
// bottom up, canonicalized with the DKIM-Signature field itself (b= emptied), and the signature
// verified with OpenSSL against the key of the record <s>._domainkey.<d> (k=rsa: p= is a
// SubjectPublicKeyInfo; k=ed25519: the 32 octets of the key).
//
// The header must be given as retrieved (folded lines as they came): simple canonicalization
// keeps the folding. The body lines are those after the empty line.
//
// A signature's outcome: kPass, kFail (it does not verify, or the record says no key), kPermError
// (it cannot be checked: a tag missing or refused), kTempError (the key record could not be had
// for now: the caller tries again later).
//
// Threads: Verify may be called from any thread; it uses only its arguments and the lookup
// (which is safe to share).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mime/MessageLines.h"

namespace envoy {

class DnsTxtLookup;
class StopSignal;

struct DkimSignatureResult {
  enum class Outcome { kPass, kFail, kPermError, kTempError };
  Outcome outcome = Outcome::kPermError;
  std::string domain;  // d=, lower case (empty when it could not be read)
  std::string detail;  // why it did not pass, for the record
};

inline constexpr size_t kMostSignatures = 5;

// Verifies every DKIM-Signature of the mail whose header lines (as retrieved) are `header` and
// whose body lines are `body`; `now` (seconds since the epoch) for x=.
std::vector<DkimSignatureResult> VerifyDkimSignatures(const MessageLines& header,
                                                      const MessageLines& body,
                                                      DnsTxtLookup* lookup,
                                                      const StopSignal* stop, int64_t now);

// The canonical forms (exposed for the tests): a header field (name, ':' and value; folded
// lines joined by CR LF) and a body (its lines).
std::string CanonicalHeaderField(const std::string& field, bool relaxed);
std::string CanonicalBody(const MessageLines& body, bool relaxed);

}  // namespace envoy
