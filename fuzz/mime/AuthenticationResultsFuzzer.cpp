// ParseAuthenticationResults on any text: it never reads past its input, and what it reads
// holds together.
#include <cstdlib>
#include <string>

#include "mime/AuthenticationResults.h"

using namespace envoy;

namespace {

bool IsLower(const std::string& text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  AuthResultsField field;
  field.authserv_id = "untouched";
  std::string err;
  if (!ParseAuthenticationResults(input, &field, &err)) {
    if (field.authserv_id != "untouched" || err.empty()) std::abort();
    return 0;
  }
  for (const AuthResult& result : field.results) {
    if (result.method.empty() || result.result.empty()) std::abort();
    if (!IsLower(result.method) || !IsLower(result.result)) std::abort();
    for (const AuthResultProperty& p : result.properties) {
      if (p.ptype.empty() || p.property.empty()) std::abort();  // a value may be ""
      if (!IsLower(p.ptype) || !IsLower(p.property)) std::abort();
    }
  }
  return 0;
}
