// The check of the two polling fields of the control panel (interval and timeout, in seconds).
//
// Only the first 31 characters of a field count. Accepted: optional blanks or tabs, an optional
// '+', decimal digits, optional blanks or tabs, and nothing else. The value may be 0 only when
// the first character after the leading blanks is the digit '0' (so "+0" is refused). Digits
// beyond the 32-bit range give 4294967295. Everything else, an empty field and any '-' among it,
// is refused.
#pragma once

#include <cstdint>
#include <string_view>

namespace envoy {

inline constexpr size_t kPollingFieldExaminedLength = 31;

// true and *value set when `text` is accepted; false and *value unchanged otherwise.
bool ParsePollingField(std::string_view text, uint32_t* value);

}  // namespace envoy
