/*
 * Recognises a registration command at the end of the command line: the arguments are joined into
 * one text, and what follows each '-' or '/' is compared whole with the known names.
 */
#include "service/FindSwitch.h"

#include "platform/AsciiCase.h"

namespace envoy {
namespace {

struct SwitchName {
  const char* text;
  CommandSwitch value;
};

// In the order they are tried.
constexpr SwitchName kSwitches[] = {
    {"UnregServer", CommandSwitch::UnregServer},
    {"RegServer", CommandSwitch::RegServer},
    {"Install", CommandSwitch::Install},
};

}  // namespace

CommandSwitch FindSwitch(std::string_view command_line) {
  for (size_t i = 0; i < command_line.size(); ++i) {
    if (command_line[i] != '-' && command_line[i] != '/') continue;
    // For a '-' at the very end, i + 1 equals size(), which substr accepts; the empty rest matches
    // no name.
    std::string_view rest = command_line.substr(i + 1);
    for (const SwitchName& name : kSwitches) {
      if (EqualsIgnoringAsciiCase(rest, name.text)) return name.value;
    }
  }
  return CommandSwitch::None;
}

std::string JoinCommandLine(int argc, const char* const* argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  return line;
}

}  // namespace envoy
