// FilterLibrary: one call of a shared-library filter (include/envoy/filter.h), and the protocol
// of envoy-filter-host, the small program that makes that call outside envoyd.
//
// envoyd never loads a filter library itself: a crash or a call that never returns would take
// the daemon or its mailbox with it. It starts envoy-filter-host for every message, exactly as
// it starts an executable filter, and the host makes the call:
//
//   envoy-filter-host --input|--output <library>
//
//   standard input   the message as UTF-8 (the text the library receives, as UTF-8);
//   standard output  the library's answer as UTF-8 (a zero unit adds nothing, a leading
//                    byte-order mark is kept: envoyd drops it as it does for every filter);
//   exit status      0 when the library answered; one of FilterHostStatus below otherwise.
//
// The host converts without any rule of its own (strict UTF-8 both ways, surrogate pairs to
// four-byte sequences), so a well-behaved library gives the same result in the host as it would
// inside envoyd. What the library itself writes to standard output goes to standard error.
#pragma once

#include <string>

namespace envoy {

// The exit status of envoy-filter-host. A crash of the library ends the host by its signal.
enum FilterHostStatus {
  kFilterHostAnswered = 0,
  kFilterHostFilterFailed = 10,  // the entry point returned nonzero
  kFilterHostNoAnswer = 11,      // it returned 0 without calling set_result
  kFilterHostBrokenAnswer = 12,  // its answer holds a surrogate without its partner
  kFilterHostCannotLoad = 13,    // dlopen failed
  kFilterHostNoEntryPoint = 14,  // the library lacks the entry point
  kFilterHostBadInput = 15,      // standard input is not UTF-8 text
  kFilterHostUsage = 16,         // wrong arguments
  kFilterHostWriteFailed = 17,   // the answer could not be written
};

// The text for `why` of a host that exited with `status`.
std::string FilterHostStatusText(int status);

// Loads the library at `path`, calls its entry point once with `units` (the zero unit after the
// text comes from c_str()) and `input`, and unloads it. kFilterHostAnswered with *answer set to
// the last answer given; otherwise the status that says what went wrong, with *why (when not
// null) in one line.
FilterHostStatus CallFilterLibrary(const std::string& path, const std::u16string& units, bool input,
                                   std::u16string* answer, std::string* why);

}  // namespace envoy
