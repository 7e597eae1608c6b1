/*
 * Runs the envoyreg command line in process through RunEnvoyReg and checks the exit status, the
 * two output streams and what ends up in the store. The fixture's helpers give a call its own
 * string streams and the path of the scratch store, and the tests then look at that store through
 * store_ or DumpStore. Most setup is done with set commands, so a test relies on set before it
 * gets to the command it is about. The last two tests call RunEnvoyReg directly, because they need
 * a path that cannot be opened or does not exist yet.
 */
#include <fstream>
#include <sstream>

#include "platform/DataProtection.h"
#include "reg/EnvoyRegCommand.h"
#include "reg/RegTestSupport.h"

namespace envoy {
namespace {

// What one call left behind. Output and error text are kept apart so that a warning cannot pass
// for a result, or the other way round.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Commands get path_, not store_, so a change must reach the store on disk before a check through
// store_ can see it.
class EnvoyRegCommandTest : public ScratchStoreTest {
 protected:
  // The streams are new for each call, so text from setup commands does not leak into the outcome
  // under test. Without `input` the command sees an empty standard input.
  Outcome Run(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    int status = RunEnvoyReg(args, path_, in, out, err);
    return {status, out.str(), err.str()};
  }

  // For steps that must succeed silently: a set that stores its value but prints a warning fails
  // here too. The ASSERT returns from this helper alone, so the calling test goes on after a
  // failure.
  void RunOk(std::vector<std::string> args, const std::string& input = "") {
    Outcome outcome = Run(args, input);
    ASSERT_EQ(outcome.status, kEnvoyRegOk) << outcome.err;
    EXPECT_EQ(outcome.err, "");
  }
};

// Each case goes in through set, is read back raw through the store, and is then printed by query,
// so a wrong byte and a wrong display are told apart.
TEST_F(EnvoyRegCommandTest, SetThenQueryEachType) {
  struct Case {
    const char* name;
    const char* type;
    const char* data;
    uint32_t stored_type;
    std::string stored;
    const char* line;
  };
  // Stored strings that hold a NUL need an explicit length, or the literal would end at it:
  // "h;110;box" is 9 characters and its terminator makes 10. Dwords are stored low byte first, so
  // 600 = 0x258 becomes 58 02 00 00. The numeric types store the given bytes unchecked, which is
  // how a two-byte dword and a text without its NUL get in; query shows both as bytes.
  const Case cases[] = {
      {"Text", "sz", "h;110;box", kRegSz, std::string("h;110;box\0", 10),
       "Text\tREG_SZ\th;110;box\n"},
      {"@", "sz", "envoyd", kRegSz, std::string("envoyd\0", 7), "@\tREG_SZ\tenvoyd\n"},
      {"Decimal", "dword", "600", kRegDword, std::string("\x58\x02\0\0", 4),
       "Decimal\tREG_DWORD\t0x00000258 (600)\n"},
      {"Hex", "dword", "0xFFFFFFFF", kRegDword, "\xff\xff\xff\xff",
       "Hex\tREG_DWORD\t0xffffffff (4294967295)\n"},
      {"Bytes", "binary", "0a,ff 00", kRegBinary, std::string("\x0a\xff\0", 3),
       "Bytes\tREG_BINARY\t0a,ff,00\n"},
      {"Packed", "binary", "0aff", kRegBinary, "\x0a\xff", "Packed\tREG_BINARY\t0a,ff\n"},
      {"Empty", "binary", "", kRegBinary, "", "Empty\tREG_BINARY\t\n"},
      {"ShortDword", "4", "5802", kRegDword, "\x58\x02", "ShortDword\tREG_DWORD\t58,02\n"},
      {"NoNul", "1", "6869", kRegSz, "hi", "NoNul\tREG_SZ\t68,69\n"},
      {"Odd", "0x1234", "ff", 0x1234, "\xff", "Odd\t0x1234\tff\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOk({"set", "HKLM\\SOFTWARE\\Test", c.name, c.type, c.data});
    StoreKey key;
    ASSERT_EQ(store_->OpenKey(Hive::LocalMachine, "SOFTWARE\\Test", &key), kStoreOk);
    StoreValue value;
    // "@" is the command line's spelling; in the store the default value has the empty name.
    ASSERT_EQ(store_->QueryValue(key, std::string(c.name) == "@" ? "" : c.name, &value), kStoreOk);
    EXPECT_EQ(value.type, c.stored_type);
    EXPECT_EQ(value.data, c.stored);
    // The key was set as HKLM\SOFTWARE\Test and is asked for with the long hive name and in lower
    // case, so this also checks that both spellings reach one key.
    Outcome query = Run({"query", "HKEY_LOCAL_MACHINE\\software\\test", c.name});
    EXPECT_EQ(query.status, kEnvoyRegOk) << query.err;
    EXPECT_EQ(query.out, c.line);
  }
}

// The warning goes to the error stream and leaves the status at success, so RunOk cannot be used
// here.
TEST_F(EnvoyRegCommandTest, SetWarnsOfANameEnvoydDoesNotReadAndStoresItAllTheSame) {
  const std::string product =
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane Software\\Corvane SOAP Mail Server\\1.0";
  // The misspelt names come in pairs with the right ones, under the product key and under an
  // entry's key. The lower-case row shows that neither the path nor the name is matched by case,
  // and the row under another key that names outside the product's tree draw no warning.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"set", product, "PollingIntervall", "dword", "30"},
       "envoyreg: warning: envoyd reads no value PollingIntervall under this key (did you mean "
       "PollingInterval?); it is stored all the same\n"},
      {{"set", "hklm\\software\\corvane software\\corvane soap mail server\\1.0",
        "pollinginterval", "dword", "30"},
       ""},
      {{"set", product + "\\Mappings\\Orders", "SmtpUsr", "sz", "gw"},
       "envoyreg: warning: envoyd reads no value SmtpUsr under this key (did you mean "
       "SmtpUser?); it is stored all the same\n"},
      {{"set", product + "\\Mappings\\Orders", "SmtpUser", "sz", "gw"}, ""},
      {{"set", product + "\\Mappings", "Orders", "sz", "a;b"}, ""},  // an entry's record
      {{"set", "HKLM\\SOFTWARE\\Other", "Anything", "sz", "x"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const Outcome outcome = Run(c.args);
    EXPECT_EQ(outcome.status, kEnvoyRegOk);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(Run({"query", c.args[1], c.args[2]}).status, kEnvoyRegOk) << "stored";
  }
}

// The key's own values come first, then its direct subkeys as full paths without their values: the
// "envoyd" text of {x} must not show up. The hive is printed by its long name although the query
// used hkcr.
TEST_F(EnvoyRegCommandTest, QueryListsValuesThenSubkeys) {
  RunOk({"set", "HKCR\\AppID\\envoyd.EXE", "AppID", "sz", "{x}"});
  RunOk({"set", "HKCR\\AppID", "@", "sz", "top"});
  RunOk({"set", "HKCR\\AppID\\{x}", "@", "sz", "envoyd"});
  Outcome query = Run({"query", "hkcr\\appid"});
  ASSERT_EQ(query.status, kEnvoyRegOk) << query.err;
  EXPECT_EQ(query.out,
            "@\tREG_SZ\ttop\n"
            "HKEY_CLASSES_ROOT\\AppID\\envoyd.EXE\n"
            "HKEY_CLASSES_ROOT\\AppID\\{x}\n");
}

// Deleting one value must leave its neighbour. A was never set itself, only A\B, so the second
// delete also shows that set creates the keys on the way and that a key delete takes its subkeys
// along.
TEST_F(EnvoyRegCommandTest, DeleteValueAndKeyTree) {
  RunOk({"set", "HKLM\\A\\B", "v", "sz", "x"});
  RunOk({"set", "HKLM\\A\\B", "w", "sz", "y"});
  RunOk({"delete", "HKLM\\A\\B", "v"});
  EXPECT_EQ(Run({"query", "HKLM\\A\\B"}).out, "w\tREG_SZ\ty\n");
  RunOk({"delete", "HKLM\\A"});
  EXPECT_EQ(Run({"query", "HKLM\\A\\B"}).status, kEnvoyRegFailed);
}

// The data is picked for what the text format must escape or encode: quotes and a backslash in a
// text, a zero byte in a binary value, a default value and a subkey.
TEST_F(EnvoyRegCommandTest, ExportImportThroughStandardInput) {
  RunOk({"set", "HKLM\\SOFTWARE\\X", "n", "3", "00,01"});
  RunOk({"set", "HKLM\\SOFTWARE\\X\\Sub", "@", "sz", "a \"quoted\" \\ text"});
  Outcome exported = Run({"export", "HKLM\\SOFTWARE"});
  ASSERT_EQ(exported.status, kEnvoyRegOk) << exported.err;
  // Taken after the export and before the delete, so the later comparisons also cover the key
  // names and values that the export text might have lost.
  std::vector<StoreDumpRow> before = DumpStore(store_.get());
  RunOk({"delete", "HKLM\\SOFTWARE"});
  RunOk({"import", "-"}, exported.out);
  EXPECT_EQ(DumpStore(store_.get()), before);

  // And from a file.
  std::string file = root_ + "/backup.reg";
  // The temporary stream closes at the end of this statement, so the whole text is in the file
  // before import opens it.
  std::ofstream(file) << exported.out;
  RunOk({"delete", "HKLM\\SOFTWARE"});
  RunOk({"import", file});
  EXPECT_EQ(DumpStore(store_.get()), before);
}

// The protected form is not compared with a fixed text; it has to hide the secret and open to it
// again.
TEST_F(EnvoyRegCommandTest, ProtectPrintsAFormThatOpensToTheSecret) {
  Outcome outcome = Run({"protect"}, "hunter2\n");
  ASSERT_EQ(outcome.status, kEnvoyRegOk) << outcome.err;
  ASSERT_FALSE(outcome.out.empty());
  EXPECT_EQ(outcome.out.back(), '\n');
  EXPECT_EQ(outcome.out.find("hunter2"), std::string::npos);
  std::string secret;
  // The last character is the newline printed after the form and is not part of it. The check for
  // empty output above has to come first, since back() and size() - 1 need at least one character.
  ASSERT_TRUE(UnprotectSecret(outcome.out.substr(0, outcome.out.size() - 1), &secret));
  EXPECT_EQ(secret, "hunter2");

  // A line that ends in CR LF must lose both characters, or the secret would carry a stray
  // carriage return.
  outcome = Run({"protect"}, "crlf secret\r\n");
  ASSERT_TRUE(UnprotectSecret(outcome.out.substr(0, outcome.out.size() - 1), &secret));
  EXPECT_EQ(secret, "crlf secret");
}

TEST_F(EnvoyRegCommandTest, HelpGoesToStandardOutput) {
  Outcome outcome = Run({"--help"});
  EXPECT_EQ(outcome.status, kEnvoyRegOk);
  // rfind with position 0 looks at the start of the text alone, so this is a prefix test and the
  // rest of the help may change.
  EXPECT_EQ(outcome.out.rfind("Usage: envoyreg COMMAND", 0), 0u);
  EXPECT_EQ(outcome.err, "");
}

TEST_F(EnvoyRegCommandTest, EveryFailureIsOneLineAndANonzeroStatus) {
  RunOk({"set", "HKLM\\Existing", "v", "sz", "x"});
  std::string bad_file = root_ + "/bad.reg";
  std::ofstream(bad_file) << "REGEDIT4\n[HKLM\\New]\n\"v\"=dword:zz\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  };
  // Usage errors come from the arguments alone, failures from the store or a file. 4294967296 is
  // 2^32, one more than a dword holds, and 'abc' has a digit without a partner. A key with an
  // empty part, as in a\\b, counts as a failure and not as bad usage.
  const Case cases[] = {
      {{}, "", kEnvoyRegUsage, "envoyreg: no command (see envoyreg --help)\n"},
      {{"bogus"}, "", kEnvoyRegUsage, "envoyreg: unknown command 'bogus' (see envoyreg --help)\n"},
      {{"--help", "x"}, "", kEnvoyRegUsage, "envoyreg: --help takes no arguments\n"},
      {{"--version", "x"}, "", kEnvoyRegUsage, "envoyreg: --version takes no arguments\n"},
      {{"query"}, "", kEnvoyRegUsage, "envoyreg: usage: envoyreg query KEY [NAME]\n"},
      {{"set", "HKLM\\x", "n", "sz"},
       "",
       kEnvoyRegUsage,
       "envoyreg: usage: envoyreg set KEY NAME TYPE DATA\n"},
      {{"delete", "a", "b", "c"},
       "",
       kEnvoyRegUsage,
       "envoyreg: usage: envoyreg delete KEY [NAME]\n"},
      {{"export", "a", "b"}, "", kEnvoyRegUsage, "envoyreg: usage: envoyreg export [KEY]\n"},
      {{"import"}, "", kEnvoyRegUsage, "envoyreg: usage: envoyreg import FILE|-\n"},
      {{"protect", "hunter2"}, "", kEnvoyRegUsage, "envoyreg: usage: envoyreg protect\n"},
      {{"query", "HKCU\\x"},
       "",
       kEnvoyRegUsage,
       "envoyreg: unknown hive in 'HKCU\\x' (use HKEY_LOCAL_MACHINE, HKLM, HKEY_CLASSES_ROOT or "
       "HKCR)\n"},
      {{"query", "HKLM\\Nope"},
       "",
       kEnvoyRegFailed,
       "envoyreg: no such key: HKEY_LOCAL_MACHINE\\Nope\n"},
      {{"query", "HKLM\\Existing", "nope"}, "", kEnvoyRegFailed, "envoyreg: no such value: nope\n"},
      {{"query", "HKLM\\Existing", "@"}, "", kEnvoyRegFailed, "envoyreg: no such value: @\n"},
      {{"set", "HKLM\\x", "n", "dword", "4294967296"},
       "",
       kEnvoyRegUsage,
       "envoyreg: bad dword '4294967296' (decimal or 0x hex, at most 32 bits)\n"},
      {{"set", "HKLM\\x", "n", "dword", "-1"},
       "",
       kEnvoyRegUsage,
       "envoyreg: bad dword '-1' (decimal or 0x hex, at most 32 bits)\n"},
      {{"set", "HKLM\\x", "n", "binary", "abc"},
       "",
       kEnvoyRegUsage,
       "envoyreg: bad hex bytes 'abc' (pairs of hex digits, such as 0a,ff)\n"},
      {{"set", "HKLM\\x", "n", "binary", "0g"},
       "",
       kEnvoyRegUsage,
       "envoyreg: bad hex bytes '0g' (pairs of hex digits, such as 0a,ff)\n"},
      {{"set", "HKLM\\x", "n", "text", "x"},
       "",
       kEnvoyRegUsage,
       "envoyreg: unknown type 'text' (use sz, dword, binary or a number)\n"},
      {{"set", "HKLM\\a\\\\b", "n", "sz", "x"},
       "",
       kEnvoyRegFailed,
       "envoyreg: invalid key name: HKEY_LOCAL_MACHINE\\a\\\\b\n"},
      {{"delete", "HKLM"}, "", kEnvoyRegUsage, "envoyreg: a hive cannot be deleted\n"},
      {{"delete", "HKLM\\Nope"},
       "",
       kEnvoyRegFailed,
       "envoyreg: no such key: HKEY_LOCAL_MACHINE\\Nope\n"},
      {{"delete", "HKLM\\Existing", "nope"},
       "",
       kEnvoyRegFailed,
       "envoyreg: no such value: nope\n"},
      {{"export", "HKLM\\Nope"},
       "",
       kEnvoyRegFailed,
       "envoyreg: no such key: HKEY_LOCAL_MACHINE\\Nope\n"},
      {{"export", "nope"},
       "",
       kEnvoyRegUsage,
       "envoyreg: unknown hive in 'nope' (use HKEY_LOCAL_MACHINE, HKLM, HKEY_CLASSES_ROOT or "
       "HKCR)\n"},
      {{"import", "/nonexistent/file.reg"},
       "",
       kEnvoyRegFailed,
       "envoyreg: cannot read /nonexistent/file.reg: No such file or directory\n"},
      {{"import", bad_file},
       "",
       kEnvoyRegFailed,
       "envoyreg: " + bad_file + ": line 3: a dword needs 1 to 8 hex digits\n"},
      {{"import", "-"},
       "not a reg file\n",
       kEnvoyRegFailed,
       "envoyreg: standard input: line 1: the file does not start with REGEDIT4\n"},
      {{"protect"}, "", kEnvoyRegUsage, "envoyreg: no secret on standard input\n"},
  };
  // The cases share one store, so each must leave it exactly like this; a case that changed it
  // would also upset the ones after it.
  const std::vector<StoreDumpRow> before = DumpStore(store_.get());
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    Outcome outcome = Run(c.args, c.input);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(DumpStore(store_.get()), before);
  }
}

TEST_F(EnvoyRegCommandTest, StoreThatCannotBeOpenedFails) {
  // A regular file stands where the store's directory should be, so the path below it can be
  // neither opened nor created.
  std::string blocker = root_ + "/not-a-dir";
  std::ofstream(blocker) << "x";
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunEnvoyReg({"query", "HKLM"}, blocker + "/registry.db", in, out, err),
            kEnvoyRegFailed);
  const std::string text = err.str();
  // Only the start of the message is compared, as the reason after the path is not fixed here; the
  // count below still holds it to one line.
  EXPECT_EQ(text.rfind("envoyreg: cannot open settings store " + blocker, 0), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}


// The read commands on a root without a store print nothing, succeed, and leave the root as it
// was: no store, no directory.
TEST_F(EnvoyRegCommandTest, ReadingARootWithoutAStoreCreatesNothing) {
  const std::string missing_root = root_ + "/fresh";
  const std::string missing = missing_root + "/var/lib/envoy/registry.db";
  // Keys and values that do not exist are on the list on purpose: with no store they succeed with
  // no output, while the failure table above expects an error for a missing key in a store that
  // exists.
  const std::vector<std::vector<std::string>> commands = {
      {"query", "HKLM"},
      {"query", "HKCR"},
      {"query", "HKLM\\SOFTWARE\\Nope"},
      {"query", "HKLM", "Nope"},
      {"export"},
      {"export", "HKCR"},
      {"export", "HKLM\\Nope"},
  };
  for (const std::vector<std::string>& args : commands) {
    // The remainder keeps the index in range: a lone "export" gives 1 % 1 = 0 and repeats the
    // command, longer lists give 1.
    SCOPED_TRACE(args[0] + " " + args[1 % args.size()]);
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunEnvoyReg(args, missing, in, out, err), kEnvoyRegOk);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
    // Checks the topmost missing directory, so a directory created on the way to the store would
    // be noticed too.
    EXPECT_FALSE(std::filesystem::exists(missing_root));
  }
}

}  // namespace
}  // namespace envoy
