/*
 * Cuts a record at its separators in one pass, counting all of them.
 */
#include "tool/RecordText.h"

namespace envoy {

RecordFields SplitRecordText(std::string_view record) {
  RecordFields split;
  std::string_view rest = record;
  for (size_t separator = rest.find(kServiceMapSeparator); separator != std::string_view::npos;
       separator = rest.find(kServiceMapSeparator)) {
    // From the sixteenth separator on, a piece is only counted, which keeps the index below the
    // last field.
    if (split.separators < kServiceMapFieldCount - 1) {
      split.fields[split.separators] = std::string(rest.substr(0, separator));
    }
    ++split.separators;
    rest.remove_prefix(separator + 1);
  }
  split.fields[kServiceMapFieldCount - 1] = std::string(rest);
  return split;
}

}  // namespace envoy
