/*
 * Checks the text form against a scratch store, in both directions. The round trip fills a store
 * with values that are hard to write as text, exports it, imports the result into a second store
 * and compares both the contents and a second export. Other tests cover the export of one subtree,
 * names that cannot be exported, and hand-written input with deletions and loose spacing. The last
 * runs a table of bad files against one store, which must look the same after each failure.
 */
#include "reg/RegFile.h"
#include "reg/RegTestSupport.h"

namespace envoy {
namespace {

const char* const kProduct = "SOFTWARE\\Corvane Software\\Corvane SOAP Mail Server\\1.0";

// The bytes of a literal, embedded NULs included, without the literal's own terminator.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  // The array length counts the NUL the compiler adds, hence N - 1. Building from the pointer
  // alone would stop at the first embedded NUL: Bytes("\x5a\0") must give two bytes, not one.
  return std::string(text, N - 1);
}

std::string AllBytes() {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  return all;
}

class RegFileTest : public ScratchStoreTest {
 protected:
  // A store with every kind of value the text form must carry exactly.
  void FillAwkwardStore() {
    const std::string product = kProduct;
    // Three REG_DWORD values of 4, 2 and 8 bytes. Only the first fits the dword: form, as 0x258;
    // the others must come out as hex(4) to keep their length.
    Set(Hive::LocalMachine, product, "PollingInterval", kRegDword, Bytes("\x58\x02\0\0"));
    Set(Hive::LocalMachine, product, "PollingTimeout", kRegDword, Bytes("\x5a\0"));
    Set(Hive::LocalMachine, product, "Wide", kRegDword, Bytes("\1\0\0\0\0\0\0\x80"));
    const std::string m = product + "\\Mappings";
    // The next values differ in their NULs: one at the end allows quoted text, while a missing or
    // an embedded one forces hex(1).
    Set(Hive::LocalMachine, m, "with nul", kRegSz, Bytes("h;110;box\0"));
    Set(Hive::LocalMachine, m, "without nul", kRegSz, "h;110;box");
    Set(Hive::LocalMachine, m, "embedded", kRegSz, Bytes("a\0b\0"));
    Set(Hive::LocalMachine, m, "quote \" and \\ back", kRegSz,
        Bytes("say \"hi\" C:\\dir \xc3\xa9\0"));
    // Holds a tab and a line feed, both below 0x20, so it has to be exported as hex; a raw line
    // feed would break the value line in two.
    Set(Hive::LocalMachine, m, "control", kRegSz, Bytes("tab\there\nline\0"));
    Set(Hive::LocalMachine, m, "del char", kRegSz, Bytes("\x7f\0"));
    // One NUL is the empty text "", whereas the value after it has no bytes at all and must not
    // gain a NUL on the way back.
    Set(Hive::LocalMachine, m, "empty text", kRegSz, Bytes("\0"));
    Set(Hive::LocalMachine, m, "no bytes", kRegSz, "");
    // The default value and a value literally named "@" sit in the same key, so a mix-up of the
    // unquoted and quoted forms would show.
    Set(Hive::LocalMachine, m, "", kRegSz, Bytes("default\0"));
    Set(Hive::LocalMachine, m, "@", kRegSz, Bytes("named at\0"));
    Set(Hive::LocalMachine, product + "\\Bin", "empty", kRegBinary, "");
    // Long enough to wrap: 22 bytes fit after the 10 columns of "all"=hex:, then 25 on each
    // continuation line, which makes 11 lines.
    Set(Hive::LocalMachine, product + "\\Bin", "all", kRegBinary, AllBytes());
    Set(Hive::LocalMachine, product + "\\Bin", "expand", kRegExpandSz, Bytes("%X%\0"));
    Set(Hive::LocalMachine, product + "\\Bin", "odd type", 0x12345678u, "\xff");
    Set(Hive::LocalMachine, product + "\\Bin", "none", kRegNone, "");
    // A value directly in the hive makes the export write a section for the hive itself.
    Set(Hive::LocalMachine, "", "at the hive", kRegSz, Bytes("x\0"));
    StoreKey empty;
    // The name holds brackets and ends in a space. Only the last ']' closes a section and trimming
    // stops there, so both must survive. The key has no values, so its section line alone has to
    // bring it back.
    ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, "SOFTWARE\\Empty [odd] name ", &empty),
              kStoreOk);
    Set(Hive::ClassesRoot, "AppID\\{7D2E7B0C-5A41-4C1B-9F3E-2B8C6A1D4E50}", "", kRegSz,
        Bytes("envoyd\0"));
    Set(Hive::ClassesRoot, "AppID\\envoyd.EXE", "AppID", kRegSz,
        Bytes("{7D2E7B0C-5A41-4C1B-9F3E-2B8C6A1D4E50}\0"));
  }
};

TEST_F(RegFileTest, ExportThenImportIntoAnEmptyStoreGivesTheSameStore) {
  FillAwkwardStore();
  std::string text;
  std::string err;
  ASSERT_TRUE(ExportRegText(store_.get(), "", &text, &err)) << err;

  std::unique_ptr<SettingsStore> copy = OpenOther("copy.db");
  ASSERT_TRUE(ImportRegText(copy.get(), text, &err)) << err << "\n" << text;
  EXPECT_EQ(DumpStore(copy.get()), DumpStore(store_.get()));
  std::string again;
  ASSERT_TRUE(ExportRegText(copy.get(), "", &again, &err)) << err;
  // Comparing the text as well covers the order of sections and values, and keys without values,
  // since each of those has its own section line.
  EXPECT_EQ(again, text);

  // The plain forms are used exactly where they carry the bytes.
  for (const char* line : {
           "\"PollingInterval\"=dword:00000258\n",
           "\"PollingTimeout\"=hex(4):5a,00\n",
           "\"with nul\"=\"h;110;box\"\n",
           "\"without nul\"=hex(1):68,3b,31,31,30,3b,62,6f,78\n",
           "\"embedded\"=hex(1):61,00,62,00\n",
           "\"quote \\\" and \\\\ back\"=\"say \\\"hi\\\" C:\\\\dir \xc3\xa9\"\n",
           "@=\"default\"\n",
           "\"@\"=\"named at\"\n",
           "\"empty\"=hex:\n",
           "\"expand\"=hex(2):25,58,25,00\n",
           "\"odd type\"=hex(12345678):ff\n",
           "\n[HKEY_LOCAL_MACHINE]\n\"at the hive\"=\"x\"\n",
           "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Empty [odd] name ]\n\n",
           "[HKEY_CLASSES_ROOT\\AppID\\envoyd.EXE]\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  EXPECT_EQ(text.rfind("REGEDIT4\n", 0), 0u);
  // Long hex lists are wrapped with a continuation.
  EXPECT_NE(text.find("\"all\"=hex:00,01,02,"), std::string::npos);
  // Visits each line that ends in LF. Continuation lines are recognised by their two-space indent,
  // as they do not contain "hex".
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (line.find("hex") != std::string::npos || line.rfind("  ", 0) == 0) {
      // The exporter wraps so that a line takes at most 78 columns with its backslash, which
      // leaves some room below this limit.
      EXPECT_LE(line.size(), 80u) << line;
    }
  }
}

TEST_F(RegFileTest, ExportOfOneKeyHoldsItsTreeOnly) {
  FillAwkwardStore();
  std::string text;
  std::string err;
  // The lower-case short hive name must find the key, while the sections below show the full hive
  // name and the stored spelling. The two subkeys were created in the opposite order to the one
  // expected here.
  ASSERT_TRUE(ExportRegText(store_.get(), "hkcr\\appid", &text, &err)) << err;
  EXPECT_EQ(text,
            "REGEDIT4\n"
            "\n[HKEY_CLASSES_ROOT\\AppID]\n"
            "\n[HKEY_CLASSES_ROOT\\AppID\\envoyd.EXE]\n"
            "\"AppID\"=\"{7D2E7B0C-5A41-4C1B-9F3E-2B8C6A1D4E50}\"\n"
            "\n[HKEY_CLASSES_ROOT\\AppID\\{7D2E7B0C-5A41-4C1B-9F3E-2B8C6A1D4E50}]\n"
            "@=\"envoyd\"\n");
  EXPECT_FALSE(ExportRegText(store_.get(), "HKCR\\Nope", &text, &err));
  EXPECT_EQ(err, "no such key: HKEY_CLASSES_ROOT\\Nope");
  // Fails earlier than the missing key above: the hive name is not recognised, so no key is looked
  // up.
  EXPECT_FALSE(ExportRegText(store_.get(), "HKCU\\x", &text, &err));
}

TEST_F(RegFileTest, NamesWithLineBreaksCannotBeExported) {
  Set(Hive::LocalMachine, "K", "two\nlines", kRegSz, "x");
  std::string text = "unchanged";
  std::string err;
  EXPECT_FALSE(ExportRegText(store_.get(), "HKLM\\K", &text, &err));
  // The failure comes after the section line has been produced, so this shows that partial output
  // does not reach the caller.
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(err, "cannot export a value of HKEY_LOCAL_MACHINE\\K: its name holds a line break");
}

TEST_F(RegFileTest, ImportAppliesDeletionsAndHandWrittenForms) {
  Set(Hive::LocalMachine, "Old\\Below", "v", kRegSz, "x");
  Set(Hive::LocalMachine, "Keep", "gone", kRegSz, "x");
  Set(Hive::LocalMachine, "Keep", "stays", kRegSz, "x");
  // Mixes a byte order mark, CR LF ends, a comment, a short dword, a continued list with spaces
  // around a comma, and an indented default value. Two deletions name things that do not exist and
  // must still succeed.
  const std::string text =
      "\xef\xbb\xbfREGEDIT4\r\n"
      "; a comment\r\n"
      "\r\n"
      "[-HKEY_LOCAL_MACHINE\\Old]\r\n"
      "[-HKLM\\Never\\There]\r\n"
      "[hklm\\keep]\r\n"
      "\"gone\"=-\r\n"
      "\"absent\"=-\r\n"
      "\"short\"=dword:a\r\n"
      "\"list\"=hex:01,02,\\\r\n"
      "    03 , 04\r\n"
      "  @ = \"d\"\r\n";
  std::string err;
  ASSERT_TRUE(ImportRegText(store_.get(), text, &err)) << err;
  // "stays" keeps its single byte because Set stored it without a NUL, while the imported "d"
  // gains one. The rows follow the order in which the values were written, and the key keeps the
  // spelling "Keep" although the section says "keep".
  std::vector<StoreDumpRow> expected = {
      {"HKEY_LOCAL_MACHINE\\Keep", "stays", kRegSz, "x"},
      {"HKEY_LOCAL_MACHINE\\Keep", "short", kRegDword, Bytes("\x0a\0\0\0")},
      {"HKEY_LOCAL_MACHINE\\Keep", "list", kRegBinary, "\x01\x02\x03\x04"},
      {"HKEY_LOCAL_MACHINE\\Keep", "", kRegSz, Bytes("d\0")},
  };
  EXPECT_EQ(DumpStore(store_.get()), expected);
}

TEST_F(RegFileTest, ImportWithAnErrorNamesItsLineAndChangesNothing) {
  Set(Hive::LocalMachine, "Existing", "v", kRegSz, "before");
  // The reference for each case below. Comparing with it catches both a lost "Existing" and a
  // leftover "New".
  const std::vector<StoreDumpRow> before = DumpStore(store_.get());
  // Every bad file first makes changes that must not survive.
  const std::string good_start =
      "REGEDIT4\n"
      "[-HKLM\\Existing]\n"
      "[HKLM\\New]\n"
      "\"a\"=\"b\"\n";
  struct Case {
    const char* why;
    std::string text;
    std::string err;
  };
  const Case cases[] = {
      {"no header", "[HKLM\\x]\n", "line 1: the file does not start with REGEDIT4"},
      {"other header", "\nWindows Registry Editor Version 5.00\n",
       "line 2: the file does not start with REGEDIT4"},
      {"empty file", "", "line 0: the file does not start with REGEDIT4"},
      {"value before a key", "REGEDIT4\n\"a\"=\"b\"\n", "line 2: a value outside a key section"},
      {"value after a deleted key", "REGEDIT4\n[-HKLM\\Existing]\n\"a\"=\"b\"\n",
       "line 3: a value outside a key section"},
      {"unknown hive", good_start + "[HKEY_CURRENT_USER\\x]\n",
       "line 5: unknown hive in [HKEY_CURRENT_USER\\x]"},
      {"section without ]", good_start + "[HKLM\\x\n", "line 5: a key section must end with ']'"},
      {"empty key component", good_start + "[HKLM\\a\\\\b]\n",
       "line 5: invalid key name: HKEY_LOCAL_MACHINE\\a\\\\b"},
      {"hive deleted", good_start + "[-HKLM]\n", "line 5: invalid key name: HKEY_LOCAL_MACHINE"},
      {"bad dword", good_start + "\"d\"=dword:xyz\n", "line 5: a dword needs 1 to 8 hex digits"},
      {"dword too long", good_start + "\"d\"=dword:123456789\n",
       "line 5: a dword needs 1 to 8 hex digits"},
      {"bad hex byte", good_start + "\"h\"=hex:01,0g\n", "line 5: bad byte '0g' in a hex list"},
      {"hex byte of three digits", good_start + "\"h\"=hex:123\n",
       "line 5: bad byte '123' in a hex list"},
      {"trailing comma", good_start + "\"h\"=hex:01,\n", "line 5: bad byte '' in a hex list"},
      {"bad type", good_start + "\"h\"=hex(zz):00\n",
       "line 5: a type must be written hex(N): with N in hex"},
      {"hex list past the end", good_start + "\"h\"=hex:01,\\\n",
       "line 5: a hex list goes on past the end of the file"},
      {"unterminated name", good_start + "\"abc\n",
       "line 5: a quoted name or text has no closing '\"'"},
      {"unterminated text", good_start + "\"a\"=\"b\n",
       "line 5: a quoted name or text has no closing '\"'"},
      {"unknown escape", good_start + "\"a\"=\"b\\n\"\n",
       "line 5: unknown escape \\n in a quoted name or text"},
      {"text after the text", good_start + "\"a\"=\"b\" c\n",
       "line 5: text after the closing '\"'"},
      {"no =", good_start + "\"a\" \"b\"\n", "line 5: a value name must be followed by '='"},
      {"unknown data", good_start + "\"a\"=sz:b\n",
       "line 5: unknown value data (expected \"text\", dword:, hex:, hex(N): or -)"},
      {"garbage line", good_start + "HKLM\\x\n", "line 5: not a key, a value or a comment"},
      {"error after a continued list", good_start + "\"h\"=hex:01,\\\n 02\nbad\n",
       "line 7: not a key, a value or a comment"},
  };
  // The cases share one store, so each also depends on the one before having ended its
  // transaction; otherwise the next import could not start from the same state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string err;
    EXPECT_FALSE(ImportRegText(store_.get(), c.text, &err));
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(DumpStore(store_.get()), before);
  }
}

}  // namespace
}  // namespace envoy
