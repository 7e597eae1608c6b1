#include <fstream>
#include <vector>

#include "config/ConfigTestRoot.h"
#include "config/ServiceMapEntry.h"
#include "platform/DataProtection.h"

namespace envoy {
namespace {

// Flattens the sixteen text fields into a list, so that one comparison covers them all and a piece
// landing in the wrong field shows up.
std::vector<std::string> Fields(const ServiceMapEntry& entry) {
  std::vector<std::string> fields;
  for (size_t i = 0; i < kServiceMapFieldCount; ++i) fields.push_back(ServiceMapField(entry, i));
  return fields;
}

// "false" is expected to be on: only the digit zero switches a flag off, not the meaning of a
// word.
TEST(FlagFromTextTest, OnUnlessTheTextHoldsAZero) {
  struct Case {
    const char* text;
    bool on;
  };
  const Case cases[] = {{"1", true},   {"", true},     {"yes", true},  {"0", false},
                        {"10", false}, {" 0 ", false}, {"false", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FlagFromText(c.text), c.on);
  }
}

TEST(ParseServiceMapEntryTest, SplitsByTheRecordRules) {
  using F = std::vector<std::string>;
  struct Case {
    const char* why;
    std::string record;
    F fields;
  };
  const F all = {"pop.example", "110",          "box", "secret",     "http://soap/x",
                 "urn:a",       "smtp.example", "25",  "gw.example", "gw@example",
                 "1",           "/var/log/x",   "0",   "1",          "In.Filter",
                 "Out.Filter"};
  std::string joined;
  for (size_t i = 0; i < all.size(); ++i) joined += (i ? ";" : "") + all[i];
  // Field 1 stays empty because of the empty piece between the two separators, and "box" skips to
  // field 15 because it follows the last separator.
  F three(16);
  three[0] = "host";
  three[15] = "box";
  // In the record with seventeen separators "Out.Filter" is the sixteenth piece but no longer the
  // last, so it is dropped together with "mid", and "last" takes field 15.
  F surplus = all;
  surplus[15] = "last";
  F one(16);
  one[15] = "only";
  // The record for this case is cut just after its last separator, which removes "Out.Filter" and
  // leaves an empty final piece.
  F trailing = all;
  trailing[15] = "";
  const Case cases[] = {
      {"fifteen separators: every field as written", joined, all},
      {"three pieces: the last is field 15, the rest empty", "host;;box", three},
      {"seventeen separators: the surplus middle pieces are dropped", joined + ";mid;last",
       surplus},
      {"no separator: the whole record is field 15", "only", one},
      {"empty record: every field empty", "", F(16)},
      {"white space is part of a field", " a ; b ",
       [] {
         F f(16);
         f[0] = " a ";
         f[15] = " b ";
         return f;
       }()},
      {"a separator at the end leaves field 15 empty", joined.substr(0, joined.rfind(';') + 1),
       trailing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Fields(ParseServiceMapEntry(c.record)), c.fields);
  }
}

TEST(ParseServiceMapEntryTest, DerivesTheFlags) {
  struct Case {
    const char* record;
    bool enabled, logging, verbose;
  };
  // Ten leading separators put the next piece in field 10, the enabled flag. In the third record
  // only that field has text, "10", so it alone is off while the two empty flag fields count as
  // on.
  const Case cases[] = {
      {";;;;;;;;;;1;;1;1;;", true, true, true}, {";;;;;;;;;;0;;0;0;;", false, false, false},
      {";;;;;;;;;;10;;;;;", false, true, true}, {";;;;;;;;;;;;;;;", true, true, true},
      {"host;;box", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    ServiceMapEntry entry = ParseServiceMapEntry(c.record);
    EXPECT_EQ(entry.Enabled, c.enabled);
    EXPECT_EQ(entry.LoggingEnabled, c.logging);
    EXPECT_EQ(entry.VerboseMode, c.verbose);
  }
}

// Groups the tests that call ProtectSecret, which need a root of their own; the last of them also
// blocks var below it.
class ServiceMapPasswordTest : public ScratchRootTest {};

TEST_F(ServiceMapPasswordTest, ProtectedPasswordIsOpenedAndClearTextUsedAsItIs) {
  std::string protected_text;
  std::string err;
  ASSERT_TRUE(ProtectSecret("s3cret;with;separators", &protected_text, &err)) << err;
  // The protected text must not contain ';' itself. If it did, Password would be cut short here
  // and the next check would fail.
  ServiceMapEntry entry = ParseServiceMapEntry("h;110;box;" + protected_text + ";u");
  EXPECT_EQ(entry.Password, protected_text);
  EXPECT_EQ(entry.ClearPassword, "s3cret;with;separators");

  // "hunter2" is not a protected form, so opening it fails and the field's text becomes the clear
  // password.
  entry = ParseServiceMapEntry("h;110;box;hunter2;u");
  EXPECT_EQ(entry.ClearPassword, "hunter2");
}

TEST_F(ServiceMapPasswordTest, JoinProtectsThePasswordAndRoundTrips) {
  ServiceMapEntry entry = ParseServiceMapEntry(
      "pop;995;box;ignored;http://s/;urn:x;smtp;2525;gw;gw@x;ignored;/log;ignored;ignored;In;Out");
  // These values contradict what was parsed. "ignored" has no zero, so all three flags were on,
  // and the stored password was different; the record must follow the values set here.
  entry.ClearPassword = "pa;ss";
  entry.Enabled = false;
  entry.LoggingEnabled = true;
  entry.VerboseMode = false;
  std::string record;
  std::string err;
  ASSERT_TRUE(JoinServiceMapRecord(entry, &record, &err)) << err;
  EXPECT_EQ(record.find("pa;ss"), std::string::npos);
  // Fifteen separators prove that the ';' inside the password did not reach the record as a
  // separator.
  EXPECT_EQ(std::count(record.begin(), record.end(), ';'), 15);

  ServiceMapEntry back = ParseServiceMapEntry(record);
  EXPECT_EQ(back.ClearPassword, "pa;ss");
  EXPECT_NE(back.Password, "pa;ss");
  EXPECT_EQ(back.EnabledText, "0");
  EXPECT_EQ(back.LoggingEnabledText, "1");
  EXPECT_EQ(back.VerboseModeText, "0");
  EXPECT_FALSE(back.Enabled);
  // Fields 3, 10, 12 and 13 are left out because joining rewrites them from the clear password and
  // the flags, so they differ from the entry's own text.
  for (size_t i : {0, 1, 2, 4, 5, 6, 7, 8, 9, 11, 14, 15}) {
    SCOPED_TRACE(ServiceMapFieldName(i));
    EXPECT_EQ(ServiceMapField(back, i), ServiceMapField(entry, i));
  }
}

TEST_F(ServiceMapPasswordTest, JoinRefusesWhatCannotBeStoredFaithfully) {
  ServiceMapEntry good;
  good.ClearPassword = "hunter2";
  struct Case {
    const char* why;
    size_t field;
    std::string text;
    const char* err;
  };
  // The NUL case gives the length 3 explicitly, since a string built from the bare literal would
  // end at "h" and hold no NUL.
  const Case cases[] = {
      {"separator in a field", 5, "urn:a;b", "the field SoapAction must not contain ';'"},
      {"NUL in a field", 0, std::string("h\0x", 3),
       "the field PopServerHost must not contain a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ServiceMapEntry entry = good;
    ServiceMapField(entry, c.field) = c.text;
    // A marker value, to show that a refusal leaves the caller's record alone.
    std::string record = "unchanged";
    std::string err;
    EXPECT_FALSE(JoinServiceMapRecord(entry, &record, &err));
    EXPECT_EQ(record, "unchanged");
    EXPECT_EQ(err, c.err);
  }

  // No machine key and no way to make one: the password is not written in the clear.
  std::ofstream(root_ + "/var") << "not a directory";
  std::string record = "unchanged";
  std::string err;
  EXPECT_FALSE(JoinServiceMapRecord(good, &record, &err));
  EXPECT_EQ(record, "unchanged");
  EXPECT_NE(err.find("cannot be protected"), std::string::npos) << err;
  // The error text may end up in front of a user, so it must not carry the password.
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
}

}  // namespace
}  // namespace envoy

namespace envoy {
namespace {

TEST(ServiceMapEntryTest, RecordIsEnabledReadsTheFlagAsTheParserDoes) {
  const struct {
    const char* record;
    bool enabled;
  } cases[] = {
      {"h;110;m;pw;u;;h;25;c;a;1;;0;0;;", true},
      {"h;110;m;pw;u;;h;25;c;a;0;;0;0;;", false},
      {"h;110;m;pw;u;;h;25;c;a;10;;0;0;;", false},
      {"h;110;m;pw;u;;h;25;c;a;;;0;0;;", true},
      {"h;110;m", true},  // the field is missing: empty, on
      {"h;110;m;pw;u;;h;25;c;a;0", true},  // the last piece is the output filter
      {"h;110;m;pw;u;;h;25;c;a;0;", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(RecordIsEnabled(c.record), c.enabled);
    EXPECT_EQ(RecordIsEnabled(c.record), ParseServiceMapEntry(c.record).Enabled);
  }
}

}  // namespace
}  // namespace envoy
