// AuthenticationResults: reads the value of an Authentication-Results header field (RFC 8601).
//
// The value is read by a tokenizer of the field's grammar, not by searching its text: comments
// (nested, with backslash escapes) and folding white space are skipped wherever CFWS may stand,
// quoted strings are read as one value, and each result is taken apart into its method (with an
// optional version), its result keyword, its reason and its properties (ptype.property=value,
// whose value may be a token, a quoted string, "@domain" or "local@domain"). So a comment
// "(dkim=pass)" or a quoted reason "header.d=x" never reads as a result or a property, and a
// result that names header.i but no header.d is told from one that names both.
//
// Names are compared ignoring ASCII case, so ParseAuthenticationResults lower-cases the method,
// the result, the ptype and the property; the authserv-id, the reason and the property values
// are kept as written (quotes and escapes removed).
//
// Threads: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace envoy {

struct AuthResultProperty {
  std::string ptype;     // "header", "smtp", "policy", ... (lower case)
  std::string property;  // "d", "i", "from", "mailfrom", ... (lower case)
  std::string value;     // as written, quotes removed
};

struct AuthResult {
  std::string method;          // "dkim", "dmarc", "spf", ... (lower case)
  std::string method_version;  // "" unless "method/version" was written
  std::string result;          // "pass", "fail", "none", ... (lower case)
  std::string reason;          // the reason=... text, or empty
  std::vector<AuthResultProperty> properties;  // in written order

  // The value of the first property ptype.property (lower case), or nullptr.
  const std::string* Property(std::string_view ptype, std::string_view property) const;
};

struct AuthResultsField {
  std::string authserv_id;
  std::string version;               // "" when not written (it is then 1)
  std::vector<AuthResult> results;   // empty for "none"
};

// Parses `value` (the field's text after "Authentication-Results:", unfolded or not) into
// *field. false with *err (what was expected and where) when the value does not follow the
// grammar; *field is unchanged then.
bool ParseAuthenticationResults(std::string_view value, AuthResultsField* field,
                                std::string* err);

}  // namespace envoy
