// Splits arbitrary text as a mapping record, including the attempt to open the password field
// as a protected form. The split takes any text; the sanitizers watch the way there.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/ServiceMapEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view record(reinterpret_cast<const char*>(data), size);
  envoy::ServiceMapEntry entry = envoy::ParseServiceMapEntry(record);
  (void)envoy::FlagFromText(entry.EnabledText);
  return 0;
}
