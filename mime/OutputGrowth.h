// GrowForOverwrite: sizes a codec's output string before the codec writes it through a
// pointer.
//
// The codecs compute a bound of their output, grow the string once (or a block at a time) and
// then write octets directly, never appending one character at a time. For outputs of many
// megabytes the kernel's first touch of fresh pages costs more than the decoding itself; on
// Linux the new part of a large string is therefore advised to use transparent huge pages
// before it is first written. That is a hint only: without it the result is the same.
//
// Threads: no state; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace envoy {

// Resizes *text to `new_size` (new octets are zero), growing the capacity at least
// geometrically. false, with *text unchanged, when the memory cannot be obtained.
bool GrowForOverwrite(std::string* text, size_t new_size);

}  // namespace envoy
