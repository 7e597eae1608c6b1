// FindSwitch: the registration command of envoyd's command line.
//
// The command line is the one text the platform gives the program: its arguments, the
// program's own path first, joined by single blanks. FindSwitch steps through it one character
// at a time. At each '-' or '/' the rest of the line is compared, ignoring ASCII case, with
// "UnregServer", then "RegServer", then "Install"; the first that equals the whole rest decides.
// A switch therefore matches only as the last thing on the line. Any other text ("-Service"
// among it) is skipped and the scan goes on after the '-' or '/'.
//
// (Stepping by byte is stepping by character for UTF-8: no byte of a multi-byte character is
// '-' or '/'.)
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace envoy {

enum class CommandSwitch { None, UnregServer, RegServer, Install };

CommandSwitch FindSwitch(std::string_view command_line);

// The command line as the platform would give it: argv[0] to argv[argc - 1] joined by single
// blanks.
std::string JoinCommandLine(int argc, const char* const* argv);

}  // namespace envoy
