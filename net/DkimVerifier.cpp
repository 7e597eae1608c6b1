/*
 * Joins the header lines into fields, picks out the DKIM-Signature ones and gives each a verdict
 * with a reason. One tag parser serves both the signatures and the DNS key records. For each
 * signature the path runs from checks on its text, over the body hash, to the DNS lookup and then
 * OpenSSL, and the first step that fails ends it. Hashes and signatures depend on exact octets, so
 * the later steps work from the joined fields as they came and change them only through the
 * canonical forms. Decoded keys outlive a call, in a cache guarded by a mutex.
 */
#include "net/DkimVerifier.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>

#include "mime/Base64Codec.h"
#include "net/DnsTxtLookup.h"
#include "platform/AsciiCase.h"
#include "platform/AsciiText.h"

namespace envoy {

namespace {

using Outcome = DkimSignatureResult::Outcome;

// Blank and tab only: callers test CR and LF themselves where line ends matter, since
// canonicalization drops a line end but turns a blank run into one space.
bool IsWsp(char c) { return c == ' ' || c == '\t'; }

// Strips CR and LF as well as blanks, because a tag of a folded field can begin or end at a line
// break.
std::string Trimmed(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (IsWsp(text[begin]) || text[begin] == '\r' || text[begin] == '\n')) ++begin;
  while (end > begin && (IsWsp(text[end - 1]) || text[end - 1] == '\r' || text[end - 1] == '\n')) {
    --end;
  }
  return std::string(text.substr(begin, end - begin));
}

// For values that may be folded in their middle, such as base64 text or the h= list, where
// trimming the ends is not enough.
std::string WithoutWhiteSpace(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!IsWsp(c) && c != '\r' && c != '\n') out += c;
  }
  return out;
}

// A tag=value list (RFC 6376 3.2): tag names as written, values trimmed. false for a tag
// without '=' or one given twice.
bool ParseTags(std::string_view text, std::map<std::string, std::string>* tags) {
  // Each pass takes the item up to the next ';'. At the last item end is text.size(), so start
  // becomes size + 1 and the loop ends.
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(start, end - start);
    start = end + 1;
    // A ';' after the last tag leaves an empty item, which is no error.
    if (Trimmed(item).empty()) continue;
    // The first '=' splits the item, so base64 padding stays in the value: "bh=AbC=" gives the
    // name bh and the value "AbC=".
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string name = Trimmed(item.substr(0, equals));
    // On false the map keeps the tags read so far, so callers must not use it then.
    if (name.empty() || tags->count(name) != 0) return false;
    (*tags)[name] = Trimmed(item.substr(equals + 1));
  }
  return true;
}

// The header as fields: each field's lines joined by CR LF (as it went over the wire).
std::vector<std::string> Fields(const MessageLines& header) {
  std::vector<std::string> fields;
  for (const std::string& line : header) {
    if (line.empty()) break;
    // A line that starts with a blank continues the field before it. As the very first line it has
    // nothing to continue and becomes a field of its own.
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
      fields.back() += "\r\n" + line;
    } else {
      fields.push_back(line);
    }
  }
  return fields;
}

// Lowered so that names compare without regard to case. Without a colon, find gives npos and the
// whole line counts as the name.
std::string FieldName(const std::string& field) {
  const size_t colon = field.find(':');
  return AsciiLowered(Trimmed(std::string_view(field).substr(0, colon)));
}

// Returns the 32 raw octets, not hex, so the result compares directly with a decoded bh=. The
// length is passed because a digest may contain zero octets.
std::string Sha256(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// The DKIM-Signature field with the value of its b= tag removed (RFC 6376 3.7).
std::string WithEmptySignature(const std::string& field) {
  const size_t colon = field.find(':');
  size_t at = colon + 1;
  while (at < field.size()) {
    size_t end = field.find(';', at);
    if (end == std::string::npos) end = field.size();
    // The '=' found may belong to a later item when this one has none, hence the test against end.
    // White space, folds included, is taken out of the name before comparing, and "bh" does not
    // match. For example "a=x; b=AbC; bh=Q" becomes "a=x; b=; bh=Q", with all else kept octet for
    // octet.
    const size_t equals = field.find('=', at);
    if (equals != std::string::npos && equals < end &&
        WithoutWhiteSpace(std::string_view(field).substr(at, equals - at)) == "b") {
      return field.substr(0, equals + 1) + field.substr(end);
    }
    at = end + 1;
  }
  return field;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Keys read from their records, by key type and octets: decoding a SubjectPublicKeyInfo costs
// OpenSSL more than the verification itself, and one domain's requests share one key. The
// cache holds at most kMostKeys; when full it starts again. An EVP_PKEY is safe to verify with
// from several threads at once.
constexpr size_t kMostKeys = 256;

// Returns null when OpenSSL cannot read the octets; such a failure is not cached. The lock is not
// held while decoding, so two threads may decode the same key at once: emplace then keeps the
// first, and both hold a usable key.
std::shared_ptr<EVP_PKEY> KeyOf(bool ed25519, const std::string& octets) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<EVP_PKEY>> keys;  // guarded by mutex
  // The prefix keeps the same octets read as two key types from sharing an entry.
  const std::string cache_key = (ed25519 ? "e" : "r") + octets;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = keys.find(cache_key);
    if (found != keys.end()) return found->second;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(octets.data());
  EVP_PKEY* key = ed25519
                      ? EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data, octets.size())
                      : d2i_PUBKEY(nullptr, &data, static_cast<long>(octets.size()));
  if (key == nullptr) return nullptr;
  std::shared_ptr<EVP_PKEY> shared(key, PkeyFree());
  std::lock_guard<std::mutex> lock(mutex);
  // Clearing drops only the cache's references; a verification still running holds its key through
  // its own shared_ptr.
  if (keys.size() >= kMostKeys) keys.clear();
  keys.emplace(cache_key, shared);
  return shared;
}

// Verifies the signature in fields[index]. All that can be judged from the mail alone comes before
// the lookup, so a malformed, expired or altered mail costs no DNS query.
DkimSignatureResult Verify(const std::vector<std::string>& fields, size_t index,
                           const MessageLines& body, DnsTxtLookup* lookup, const StopSignal* stop,
                           int64_t now) {
  DkimSignatureResult result;
  const std::string& field = fields[index];
  std::map<std::string, std::string> tags;
  // Returns a copy of result, so a failure after d= was read still carries the domain.
  auto fail = [&](Outcome outcome, std::string detail) {
    result.outcome = outcome;
    result.detail = std::move(detail);
    return result;
  };
  // For a field without a colon, npos + 1 wraps to 0; the whole line is then parsed and refused,
  // as it has no '='.
  if (!ParseTags(std::string_view(field).substr(field.find(':') + 1), &tags)) {
    return fail(Outcome::kPermError, "DKIM SIGNATURE NOT READABLE");
  }
  for (const char* required : {"v", "a", "b", "bh", "d", "h", "s"}) {
    if (tags.count(required) == 0) {
      return fail(Outcome::kPermError, std::string("DKIM SIGNATURE WITHOUT ") + required + "=");
    }
  }
  result.domain = AsciiLowered(tags["d"]);
  if (tags["v"] != "1") return fail(Outcome::kPermError, "DKIM SIGNATURE VERSION NOT 1");
  if (tags.count("l") != 0) return fail(Outcome::kPermError, "DKIM l= REFUSED");
  const std::string algorithm = AsciiLowered(tags["a"]);
  const bool ed25519 = algorithm == "ed25519-sha256";
  if (!ed25519 && algorithm != "rsa-sha256") {
    return fail(Outcome::kPermError, "DKIM ALGORITHM " + tags["a"] + " NOT SUPPORTED");
  }
  // A single word sets the header form only: "c=relaxed" means a relaxed header and a simple body.
  const std::string c = AsciiLowered(tags.count("c") ? tags["c"] : "simple/simple");
  const size_t slash = c.find('/');
  const std::string header_c = c.substr(0, slash);
  const std::string body_c = slash == std::string::npos ? "simple" : c.substr(slash + 1);
  if ((header_c != "simple" && header_c != "relaxed") ||
      (body_c != "simple" && body_c != "relaxed")) {
    return fail(Outcome::kPermError, "DKIM CANONICALIZATION " + c + " NOT SUPPORTED");
  }
  if (tags.count("i") != 0) {
    // Without '@', rfind gives npos and + 1 makes it 0, so the whole value is the domain. The dot
    // in the suffix test matters: with d=alice.test, mail.alice.test is accepted and notalice.test
    // is not.
    const std::string i = AsciiLowered(tags["i"]);
    const std::string i_domain = i.substr(i.rfind('@') + 1);
    if (i_domain != result.domain && !i_domain.ends_with("." + result.domain)) {
      return fail(Outcome::kPermError, "DKIM i= OUTSIDE d=");
    }
  }
  if (tags.count("x") != 0) {
    // An empty x= reads as 0, long expired.
    const std::string& x = tags["x"];
    uint64_t expires = 0;
    // The bound at INT64_MAX keeps the cast below from turning a huge value negative, which would
    // read as expired. An x= equal to now is still accepted.
    if (!x.empty() && (!ParseDecimal(x, &expires) || expires > INT64_MAX)) {
      return fail(Outcome::kPermError, "DKIM x= NOT READABLE");
    }
    if (static_cast<int64_t>(expires) < now) return fail(Outcome::kFail, "DKIM SIGNATURE EXPIRED");
  }
  // The names that h= signs, From among them.
  std::vector<std::string> signed_names;
  bool signs_from = false;
  {
    const std::string h = WithoutWhiteSpace(tags["h"]);
    size_t start = 0;
    while (start <= h.size()) {
      size_t end = h.find(':', start);
      if (end == std::string::npos) end = h.size();
      signed_names.push_back(AsciiLowered(h.substr(start, end - start)));
      if (signed_names.back() == "from") signs_from = true;
      start = end + 1;
    }
  }
  // From is the field a reader judges the sender by, so a signature that leaves it out proves
  // nothing about it.
  if (!signs_from) return fail(Outcome::kPermError, "DKIM SIGNATURE DOES NOT SIGN FROM");

  std::string body_hash;
  if (!Base64Codec::Decode(WithoutWhiteSpace(tags["bh"]), &body_hash)) {
    return fail(Outcome::kPermError, "DKIM bh= NOT READABLE");
  }
  // Both sides are raw octets; a bh= that decodes to another length simply does not match.
  if (Sha256(CanonicalBody(body, body_c == "relaxed")) != body_hash) {
    return fail(Outcome::kFail, "DKIM BODY HASH DOES NOT MATCH");
  }
  std::string signature;
  if (!Base64Codec::Decode(WithoutWhiteSpace(tags["b"]), &signature)) {
    return fail(Outcome::kPermError, "DKIM b= NOT READABLE");
  }

  // The header data: each named field from the bottom up, an instance used once.
  const bool relaxed = header_c == "relaxed";
  std::string data;
  // A name given twice in h= takes the next instance further up, and a name with no instance left
  // adds nothing. With h=from:from and one From field, one is signed; a second From added later
  // would be taken too and break the signature.
  std::vector<bool> used(fields.size(), false);
  for (const std::string& name : signed_names) {
    for (size_t k = fields.size(); k-- > 0;) {
      if (used[k] || k == index || FieldName(fields[k]) != name) continue;
      used[k] = true;
      data += CanonicalHeaderField(fields[k], relaxed) + "\r\n";
      break;
    }
  }
  // Comes last and without a CR LF after it, unlike the fields above; one more or one fewer octet
  // here would fail every signature.
  data += CanonicalHeaderField(WithEmptySignature(field), relaxed);

  // The key.
  const std::string record_name = tags["s"] + "._domainkey." + tags["d"];
  std::vector<std::string> records;
  std::string why;
  const DnsTxtLookup::Result found = lookup->Lookup(record_name, stop, &records, &why);
  // Kept apart from a missing key, so that a DNS outage is not reported as a permanent error.
  if (found == DnsTxtLookup::Result::kTemporary) return fail(Outcome::kTempError, "DNS: " + why);
  if (found == DnsTxtLookup::Result::kNotFound || records.empty()) {
    return fail(Outcome::kPermError, "DKIM NO KEY AT " + record_name);
  }
  std::map<std::string, std::string> key_tags;
  if (!ParseTags(records[0], &key_tags) || key_tags.count("p") == 0) {
    return fail(Outcome::kPermError, "DKIM KEY RECORD NOT READABLE AT " + record_name);
  }
  // A record without k= holds an RSA key.
  const std::string key_type = AsciiLowered(key_tags.count("k") ? key_tags["k"] : "rsa");
  if ((key_type == "ed25519") != ed25519) {
    return fail(Outcome::kPermError, "DKIM KEY TYPE " + key_type + " DOES NOT FIT a=");
  }
  std::string key_octets;
  if (!Base64Codec::Decode(WithoutWhiteSpace(key_tags["p"]), &key_octets)) {
    return fail(Outcome::kPermError, "DKIM KEY NOT READABLE AT " + record_name);
  }
  // An empty p= is how a domain withdraws a key. It is tested before KeyOf, which could only
  // report it as unreadable.
  if (key_octets.empty()) return fail(Outcome::kFail, "DKIM KEY REVOKED AT " + record_name);
  const std::shared_ptr<EVP_PKEY> key = KeyOf(ed25519, key_octets);
  if (key == nullptr) return fail(Outcome::kPermError, "DKIM KEY NOT READABLE AT " + record_name);

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  int verified = 0;
  if (ed25519) {
    // RFC 8463: Ed25519 signs the SHA-256 digest of the data.
    const std::string digest = Sha256(data);
    // The digest argument is null because Ed25519 in OpenSSL takes its message whole and allows no
    // separate digest; the SHA-256 above is itself the message.
    verified = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1
                   ? EVP_DigestVerify(ctx.get(), sig, signature.size(),
                                      reinterpret_cast<const unsigned char*>(digest.data()),
                                      digest.size())
                   : 0;
  } else {
    verified = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                                           key.get()) == 1
                   ? EVP_DigestVerify(ctx.get(), sig, signature.size(),
                                      reinterpret_cast<const unsigned char*>(data.data()),
                                      data.size())
                   : 0;
  }
  // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and may give a negative value for other
  // errors, so only 1 may pass.
  if (verified != 1) return fail(Outcome::kFail, "DKIM SIGNATURE DOES NOT VERIFY");
  result.outcome = Outcome::kPass;
  return result;
}

}  // namespace

// Simple returns the field untouched. Relaxed lowers the name, drops blanks around the colon,
// unfolds, and shrinks each blank run to one space.
std::string CanonicalHeaderField(const std::string& field, bool relaxed) {
  if (!relaxed) return field;
  const size_t colon = field.find(':');
  std::string name = AsciiLowered(Trimmed(std::string_view(field).substr(0, colon)));
  std::string value;
  bool blank = false;
  for (size_t i = colon + 1; i < field.size(); ++i) {
    const char ch = field[i];
    if (ch == '\r' || ch == '\n') continue;  // unfolded
    if (IsWsp(ch)) {
      blank = true;
      continue;
    }
    // A pending blank is written only when another character follows, so trailing blanks vanish;
    // the test for an empty value drops the leading ones.
    if (blank && !value.empty()) value += ' ';
    blank = false;
    value += ch;
  }
  return name + ":" + value;
}

std::string CanonicalBody(const MessageLines& body, bool relaxed) {
  size_t end = body.size();
  // In relaxed form a line of blanks alone would shrink to nothing, so it counts as empty when the
  // end of the body is cut.
  auto empty_line = [&](const std::string& line) {
    if (!relaxed) return line.empty();
    for (char ch : line) {
      if (!IsWsp(ch)) return false;
    }
    return true;
  };
  while (end > 0 && empty_line(body[end - 1])) --end;
  std::string out;
  for (size_t i = 0; i < end; ++i) {
    if (!relaxed) {
      out += body[i];
    } else {
      std::string line;
      bool blank = false;
      for (char ch : body[i]) {
        if (IsWsp(ch)) {
          blank = true;
          continue;
        }
        // Unlike in a header value, blanks at the start of a line are kept as one space; those at
        // its end are dropped.
        if (blank) line += ' ';
        blank = false;
        line += ch;
      }
      out += line;
    }
    out += "\r\n";
  }
  // A body with no lines left is one CR LF in simple form but nothing at all in relaxed form, and
  // the two hash differently.
  if (out.empty() && !relaxed) out = "\r\n";
  return out;
}

std::vector<DkimSignatureResult> VerifyDkimSignatures(const MessageLines& header,
                                                      const MessageLines& body,
                                                      DnsTxtLookup* lookup,
                                                      const StopSignal* stop, int64_t now) {
  const std::vector<std::string> fields = Fields(header);
  std::vector<DkimSignatureResult> results;
  // The limit counts signatures, not fields. A mail without any gives an empty result, which the
  // caller must tell apart from a failure.
  for (size_t i = 0; i < fields.size() && results.size() < kMostSignatures; ++i) {
    if (FieldName(fields[i]) != "dkim-signature") continue;
    results.push_back(Verify(fields, i, body, lookup, stop, now));
  }
  return results;
}

}  // namespace envoy
