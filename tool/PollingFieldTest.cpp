/*
 * Runs ParsePollingField over a table of texts and checks both the returned verdict and what the
 * output variable holds afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "tool/PollingField.h"

namespace envoy {
namespace {

struct Case {
  std::string text;
  bool accepted;
  // Compared only in accepted rows; refused rows carry 0 as filler.
  uint32_t value;
  const char* why;
};

TEST(PollingFieldTest, AcceptsAndRefusesByTheFieldRules) {
  // The last two rows sit on either side of the length limit: after "5", 30 spaces put the "x" at
  // position 32, where it is cut off, while 29 spaces put it at 31, where it refuses the field.
  const Case cases[] = {
      {"600", true, 600, "plain number"},
      {"  15  ", true, 15, "blanks around the number"},
      {"\t15\t", true, 15, "tabs count as blanks"},
      {"+15", true, 15, "a leading plus sign"},
      {"0", true, 0, "zero written as the digit"},
      {"  00", true, 0, "zero whose first character is '0'"},
      {"007", true, 7, "leading zeros"},
      {"+0", false, 0, "zero whose first character is '+'"},
      {"-5", false, 0, "a minus sign"},
      {"-0", false, 0, "minus zero"},
      {"", false, 0, "empty field"},
      {"   ", false, 0, "blanks only"},
      {"+", false, 0, "sign without digits"},
      {"abc", false, 0, "letters"},
      {"12abc", false, 0, "letters after the digits"},
      {"1 2", false, 0, "blank inside the number"},
      {"0x10", false, 0, "hexadecimal"},
      {"4294967295", true, 4294967295u, "largest 32-bit value"},
      {"4294967296", true, 4294967295u, "one past the 32-bit range saturates"},
      {"99999999999999999999999", true, 4294967295u, "far beyond 32 bits saturates"},
      {"5" + std::string(30, ' ') + "x", true, 5, "the 32nd character is not examined"},
      {"5" + std::string(29, ' ') + "x", false, 0, "the 31st character is examined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // No accepted row yields this number, so a refusal that wrote to the output would show.
    uint32_t value = 12345;
    EXPECT_EQ(ParsePollingField(c.text, &value), c.accepted);
    EXPECT_EQ(value, c.accepted ? c.value : 12345u);
  }
}

}  // namespace
}  // namespace envoy
