// The fields of a mapping record as the control panel's list shows them.
//
// The split is the record's one rule (ParseServiceMapEntry in config/ServiceMapEntry.h): the
// text before each of the first fifteen separators is fields 0 to 14 in turn, pieces after the
// fifteenth separator are dropped except the last, and the text after the last separator is
// always field 15. Unlike ParseServiceMapEntry it leaves the password field alone (the list
// never shows it, and opening ten thousand of them would only cost time) and counts the
// separators: a field k below 15 is present only when the record has more than k of them.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "config/ServiceMapEntry.h"

namespace envoy {

struct RecordFields {
  std::array<std::string, kServiceMapFieldCount> fields;
  size_t separators = 0;
  bool Present(size_t field) const {
    return field == kServiceMapFieldCount - 1 || separators > field;
  }
};

RecordFields SplitRecordText(std::string_view record);

}  // namespace envoy
