// SecretScrubber: the secrets a client sends to a server (a client secret, a refresh token, a
// device code, a password, an assertion), and the one way a text of that server is quoted in a
// report, an error text or on a terminal. Both OAuth clients (the service's token requests and
// envoyreg's device grant) quote their endpoints' texts only through Quote.
//
// Quote(text, limit) works on the whole text first and cuts it last:
//   1. Scrubbed: every place of the text that may hold a secret becomes kScrubbedText:
//      - each secret as it is, and URL- or form-encoded (any of its octets as %XX in either case,
//        a space as '+' or %20, in any mix with plain octets);
//      - each secret in base64, in the standard or the URL-safe alphabet, at each of the three
//        offsets it can have inside a longer base64 text (as in the HTTP Basic value of
//        "client_id:client_secret"): the whole run of base64 characters that holds it goes;
//      - the value after a word "Authorization" (any case, then any of : = " ' and blanks), and
//        the credentials after a word "Basic" or "Bearer", whether or not they hold a known
//        secret;
//      all of these also where the text itself is URL- or form-encoded (found in its decoding:
//      %XX as its octet, and '+' as a space for the form).
//   2. EscapedText: C0 controls, DEL, C1 controls (U+0080-U+009F), the bidirectional and
//      invisible format characters (U+061C, U+200B-U+200F, U+2028-U+202E, U+2060-U+2069,
//      U+FEFF) and every octet that is not part of valid UTF-8 are shown escaped: "\x1b" for a
//      control below U+0080 or a stray octet, "\u009b" or "\u202e" for a character above. A
//      server text thus cannot steer a terminal or reorder what is shown around it; other UTF-8
//      characters are kept.
//   3. Cut after `limit` octets (never inside an escape, a UTF-8 character or a kScrubbedText),
//      with "..." after.
// A secret shorter than kShortestScrubbedSecret is not looked for: it cannot be told from
// ordinary words.
//
// Cost is linear in the text's length for each secret (the searches are Knuth-Morris-Pratt), so
// a hostile server gains nothing from a long text or a token made to be searched slowly.
//
// Plain values: a scrubber is made, filled and used by one thread; Quote is const.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace envoy {

inline constexpr size_t kShortestScrubbedSecret = 4;
// What a secret, or a place that may hold one, is shown as.
inline constexpr std::string_view kScrubbedText = "[secret]";

class SecretScrubber {
 public:
  SecretScrubber() = default;
  SecretScrubber(SecretScrubber&&) = default;
  SecretScrubber& operator=(SecretScrubber&&) = default;
  // Overwrites its copies of the secrets (and their base64 forms) before freeing them.
  ~SecretScrubber();

  // Looks for `secret` too. A secret sent in another encoding of its own making (such as the
  // form-encoded secret inside an HTTP Basic value) is added in that form as well.
  void Add(std::string_view secret);

  // `text` with every place that may hold a secret replaced (step 1 above).
  std::string Scrubbed(std::string_view text) const;

  // `text` scrubbed, escaped and cut to `limit` octets: what may be shown of a server's text.
  std::string Quote(std::string_view text, size_t limit) const;

 private:
  // Scrubbed, with the offset of each kScrubbedText it put in appended to *markers (if given).
  std::string Scrub(std::string_view text, std::vector<size_t>* markers) const;

  struct Needle {
    std::string text;
    bool base64 = false;  // a base64 core: the whole base64 run around it is scrubbed
  };
  std::vector<Needle> needles_;
};

// `text` with the characters of step 2 above escaped, cut to `limit` octets as in step 3; for
// texts that cannot hold a secret (an entry's name, a setting) and for Quote.
std::string EscapedText(std::string_view text, size_t limit);

}  // namespace envoy
