/*
 * Splits the same records with SplitRecordText and ParseServiceMapEntry and compares the results
 * field by field, along with the separator count and the presence reported for each field.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tool/RecordText.h"

namespace envoy {
namespace {

// The list's split must agree with the one envoyd uses, field for field.
TEST(RecordTextTest, SplitsLikeTheGatewayAndCountsSeparators) {
  struct Case {
    std::string record;
    // Also gives the expected presence: with 1, as in "host;box", field 0 is present and fields 1
    // to 14 are not.
    size_t separators;
    const char* why;
  } cases[] = {
      {"", 0, "empty record"},
      {"lonely", 0, "no separator: the only piece is the last field"},
      {"host;box", 1, "one separator"},
      {"host;;box", 2, "an empty piece"},
      {"a;b;c;d;e;f;g;h;i;j;1;l;m;n;o;p", 15, "all sixteen fields"},
      {"a;b;c;d;e;f;g;h;i;j;1;l;m;n;o;x;y;p", 17, "surplus pieces are dropped"},
      {" spaced ; kept ", 1, "white space is part of a field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const RecordFields split = SplitRecordText(c.record);
    const ServiceMapEntry entry = ParseServiceMapEntry(c.record);
    EXPECT_EQ(split.separators, c.separators);
    for (size_t field = 0; field < kServiceMapFieldCount; ++field) {
      EXPECT_EQ(split.fields[field], ServiceMapField(entry, field)) << "field " << field;
      if (field < kServiceMapFieldCount - 1) {
        EXPECT_EQ(split.Present(field), c.separators > field);
      }
    }
    // Holds even for the empty record, whose last field is present and empty.
    EXPECT_TRUE(split.Present(kServiceMapFieldCount - 1));
  }
}

}  // namespace
}  // namespace envoy
