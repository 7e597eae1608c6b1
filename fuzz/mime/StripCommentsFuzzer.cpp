// StripComments and TrimBlanks on any text.
#include <cstdlib>
#include <string>

#include "mime/MimeMessage.h"

using namespace envoy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string text = input;
  if (!StripComments(&text)) {
    if (text != input) std::abort();  // a failure leaves the text as it was
  } else if (text.size() > input.size()) {
    std::abort();  // a comment of at least two characters becomes one blank
  }
  TrimBlanks(&text);
  if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) std::abort();
  return 0;
}
