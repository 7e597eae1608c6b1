/*
 * Checks the parser in two ways. The table test reads cases from a text file, parses each input
 * and compares the outcome, flattened to one line by Reading, with the expected line or the word
 * ERROR. The prefix test cuts one good field at every length and checks what the parser still
 * reads.
 */
#include "mime/AuthenticationResults.h"

#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/AsciiCase.h"

namespace envoy {
namespace {

// The cases of the table file (testdata/authentication_results.txt), which the differential
// test also reads with python3-authres.
struct Case {
  std::string why;
  std::string in;
  std::string want;
};

// Turns only \r, \n and \t into control characters. Other backslashes stay, so an escape such as
// \" reaches the parser as written.
std::string Unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() &&
        (text[i + 1] == 'r' || text[i + 1] == 'n' || text[i + 1] == 't')) {
      out += text[i + 1] == 'r' ? '\r' : text[i + 1] == 'n' ? '\n' : '\t';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A "# " line names all cases up to the next one, and "want: " completes the latest "in: ". A file
// that cannot be opened gives an empty list, which the test refuses.
std::vector<Case> ReadCases() {
  std::vector<Case> cases;
  std::ifstream file(ENVOY_AUTHRES_CASES);
  std::string line;
  std::string why;
  while (std::getline(file, line)) {
    if (line.starts_with("# ")) why = line.substr(2);
    if (line.starts_with("in: ")) cases.push_back({why, Unescaped(line.substr(4)), ""});
    if (line.starts_with("want: ") && !cases.empty()) cases.back().want = line.substr(6);
  }
  return cases;
}

std::string Reading(const AuthResultsField& field) {
  std::string out = AsciiLowered(field.authserv_id);
  if (!field.version.empty()) out += " v" + field.version;
  for (const AuthResult& r : field.results) {
    out += " ; " + r.method;
    if (!r.method_version.empty()) out += "/" + r.method_version;
    out += "=" + r.result;
    if (!r.reason.empty()) out += " reason=" + r.reason;
    for (const AuthResultProperty& p : r.properties) {
      out += " " + p.ptype + "." + p.property + "=" + p.value;
    }
  }
  return out;
}

TEST(AuthenticationResultsTest, TableOfFields) {
  const std::vector<Case> cases = ReadCases();
  ASSERT_FALSE(cases.empty()) << "cannot read " << ENVOY_AUTHRES_CASES;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    AuthResultsField field;
    // A marker that shows whether a failed parse has written to the field.
    field.authserv_id = "untouched";
    std::string err;
    const bool parsed = ParseAuthenticationResults(c.in, &field, &err);
    if (c.want == "ERROR") {
      EXPECT_FALSE(parsed) << Reading(field);
      EXPECT_FALSE(err.empty());
      EXPECT_EQ(field.authserv_id, "untouched");
    } else {
      ASSERT_TRUE(parsed) << err;
      EXPECT_EQ(Reading(field), c.want);
    }
  }
}

TEST(AuthenticationResultsTest, FedOneByteShortEachPrefixFailsOrReadsLess) {
  // Every prefix of a good field either fails or reads without inventing a pass.
  const std::string whole =
      "mx.gw.test; dkim=pass (c;d) header.d=alice.test header.i=\"a b\"@alice.test; dmarc=pass";
  for (size_t n = 0; n <= whole.size(); ++n) {
    AuthResultsField field;
    std::string err;
    if (!ParseAuthenticationResults(whole.substr(0, n), &field, &err)) continue;
    for (const AuthResult& r : field.results) {
      const std::string* d = r.Property("header", "d");
      if (r.method == "dkim" && d != nullptr) {
        // A cut inside the domain may leave "alice.t", still a prefix; text taken from header.i or
        // the comment would not be one.
        EXPECT_TRUE(std::string("alice.test").starts_with(*d)) << n;
      }
    }
  }
}

}  // namespace
}  // namespace envoy
