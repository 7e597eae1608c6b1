/*
 * Checks the switch scan against a table of whole command lines with their expected results, then
 * the joining of arguments, whose output is fed back into the scan so that both are tested
 * together.
 */
#include <gtest/gtest.h>

#include "service/FindSwitch.h"

namespace envoy {
namespace {

struct SwitchCase {
  const char* command_line;
  CommandSwitch expected;
  const char* why;
};

// In "--Install" the first '-' leaves "-Install", which equals no name, and the second leaves
// "Install", which does. In "-Install -Service" neither rest, "Install -Service" nor "Service", is
// a name.
const SwitchCase kCases[] = {
    {"/usr/bin/envoyd -RegServer", CommandSwitch::RegServer, "plain switch"},
    {"/usr/bin/envoyd /regserver", CommandSwitch::RegServer, "slash and small letters"},
    {"/usr/bin/envoyd -UNREGSERVER", CommandSwitch::UnregServer, "case is ignored"},
    {"/usr/bin/envoyd -Install", CommandSwitch::Install, "install"},
    {"/usr/bin/envoyd /regserver now", CommandSwitch::None, "a word after the switch"},
    {"/usr/bin/envoyd -RegServer ", CommandSwitch::None, "a blank after the switch"},
    {"/usr/bin/envoyd -Service", CommandSwitch::None, "-Service is no switch"},
    {"/usr/bin/envoyd", CommandSwitch::None, "no argument; the path's slashes match nothing"},
    {"/opt/mail-gateway/envoyd -Install", CommandSwitch::Install, "a dash in the path"},
    {"/opt/mail-gateway/envoyd", CommandSwitch::None, "a dash in the path, no switch"},
    {"/usr/bin/envoyd -Service -Install", CommandSwitch::Install, "the switch comes last"},
    {"/usr/bin/envoyd -Install -Service", CommandSwitch::None, "the switch is not last"},
    {"/usr/bin/envoyd --Install", CommandSwitch::Install, "scanning goes on after a '-'"},
    {"/usr/bin/envoyd Install", CommandSwitch::None, "no '-' or '/' before it"},
    {"/usr/bin/envoyd -RegServ", CommandSwitch::None, "a prefix of a switch"},
    {"/usr/bin/envoyd -RegServerX", CommandSwitch::None, "longer than a switch"},
    {"/usr/bin/envoyd -", CommandSwitch::None, "a lone dash at the end"},
    {"/opt/\xc3\xbc-dir/envoyd -Install", CommandSwitch::Install, "multi-byte characters"},
    {"", CommandSwitch::None, "empty line"},
};

TEST(FindSwitchTest, Table) {
  for (const SwitchCase& c : kCases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace tells which row failed.
    SCOPED_TRACE(std::string(c.command_line) + " (" + c.why + ")");
    EXPECT_EQ(FindSwitch(c.command_line), c.expected);
  }
}

TEST(FindSwitchTest, JoinCommandLineUsesSingleBlanks) {
  const char* argv[] = {"/usr/bin/envoyd", "/regserver", "now"};
  EXPECT_EQ(JoinCommandLine(3, argv), "/usr/bin/envoyd /regserver now");
  // An argc of 2 leaves "now" out, so the rest after the last '/' is "regserver"; with 3 it is
  // "regserver now", which equals no name.
  EXPECT_EQ(FindSwitch(JoinCommandLine(2, argv)), CommandSwitch::RegServer);
  EXPECT_EQ(FindSwitch(JoinCommandLine(3, argv)), CommandSwitch::None);
}

}  // namespace
}  // namespace envoy
