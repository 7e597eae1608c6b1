// The mapping record as the tool sees it: the sixteen ';'-separated fields of a service map
// entry, taken apart for the list and the editor and joined again by the editor.
//
// The split is the store's one rule: the text before each of the first fifteen separators is
// fields 0 to 14 in turn, pieces after the fifteenth separator are dropped except the last, and
// the text after the last separator is always field 15. A field k below 15 is present only when
// the record has more than k separators.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace envoy {

inline constexpr int kRecordFields = 16;

struct RecordFields {
  std::array<std::string, kRecordFields> fields;
  size_t separators = 0;
  bool Present(int field) const {
    return field == kRecordFields - 1 || separators > static_cast<size_t>(field);
  }
};

RecordFields SplitRecordText(std::string_view record);

// The sixteen fields joined by ';' (no ';' before the first or after the last).
std::string JoinRecordText(const std::array<std::string, kRecordFields>& fields);

// A flag field is on unless its text contains the character '0'.
bool RecordFlagOn(std::string_view text);

}  // namespace envoy
