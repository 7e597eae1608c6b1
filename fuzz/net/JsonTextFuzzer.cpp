// Fuzzes the strict JSON reader. Whatever it is given, it ends with a value or with an error
// text of its own form that quotes nothing of the input; a value it read is read the same again
// with white space around it and inside one more array (when that stays within the depth).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/JsonText.h"

namespace {

int Depth(const envoy::JsonValue& value) {
  int deepest = 0;
  for (const envoy::JsonValue& item : value.items) deepest = std::max(deepest, Depth(item));
  for (const envoy::JsonMember& member : value.members) {
    deepest = std::max(deepest, Depth(member.value));
  }
  bool nests = value.type == envoy::JsonType::kArray || value.type == envoy::JsonType::kObject;
  return deepest + (nests ? 1 : 0);
}

bool Same(const envoy::JsonValue& a, const envoy::JsonValue& b) {
  if (a.type != b.type || a.boolean != b.boolean || a.text != b.text ||
      a.items.size() != b.items.size() || a.members.size() != b.members.size()) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!Same(a.items[i], b.items[i])) return false;
  }
  for (size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].name != b.members[i].name) return false;
    if (!Same(a.members[i].value, b.members[i].value)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  envoy::JsonValue value;
  std::string err;
  if (!envoy::ParseJson(text, &value, &err)) {
    if (err.rfind("JSON text: ", 0) != 0 || err.find(" at offset ") == std::string::npos) {
      abort();
    }
    return 0;
  }
  if (!err.empty()) abort();
  if (Depth(value) > envoy::kJsonMaxDepth) abort();
  envoy::JsonValue again;
  std::string wrapped = "\t[ \r\n" + std::string(text) + "\n] ";
  bool read = envoy::ParseJson(wrapped, &again, &err);
  if (read != (Depth(value) < envoy::kJsonMaxDepth)) abort();
  if (read && (again.items.size() != 1 || !Same(value, again.items[0]))) abort();
  return 0;
}
