#include "tool/RecordText.h"

namespace envoy {

RecordFields SplitRecordText(std::string_view record) {
  RecordFields split;
  std::string_view rest = record;
  for (size_t semicolon = rest.find(';'); semicolon != std::string_view::npos;
       semicolon = rest.find(';')) {
    if (split.separators < kRecordFields - 1) {
      split.fields[split.separators] = std::string(rest.substr(0, semicolon));
    }
    ++split.separators;
    rest.remove_prefix(semicolon + 1);
  }
  split.fields[kRecordFields - 1] = std::string(rest);
  return split;
}

std::string JoinRecordText(const std::array<std::string, kRecordFields>& fields) {
  std::string record;
  for (int i = 0; i < kRecordFields; ++i) {
    if (i > 0) record += ';';
    record += fields[i];
  }
  return record;
}

bool RecordFlagOn(std::string_view text) { return text.find('0') == std::string_view::npos; }

}  // namespace envoy
