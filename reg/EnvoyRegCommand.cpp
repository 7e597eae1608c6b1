/*
 * Runs one envoyreg command against the settings store. RunEnvoyReg builds a Command, whose Run
 * matches the name and the number of arguments against kCommands and passes the rest to one
 * handler. Handlers that use the store check their arguments or read their input before opening
 * it, so a mistyped command does not touch it. Failures leave through Fail or Usage as one line
 * and a status, and commands that print end in Flush, which turns a failed write into a failure.
 * Set and Delete put a change to an entry's sender settings in a transaction and check the result
 * before committing.
 */
#include "reg/EnvoyRegCommand.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "EnvoyVersion.h"
#include "config/EntrySenderProof.h"
#include "config/ConfigCheck.h"
#include "config/EntrySignIn.h"
#include "config/GatewayConfig.h"
#include "net/DeviceAuthorization.h"
#include "net/TlsContext.h"
#include "platform/AsciiCase.h"
#include "platform/AsciiText.h"
#include "platform/DataProtection.h"
#include "platform/SettingsStore.h"
#include "reg/RegFile.h"

namespace envoy {

namespace {

constexpr const char* kProgram = "envoyreg";
// Stands for the empty value name in both directions: ValueName reads it and PrintValue writes it.
constexpr const char* kDefaultValueArgument = "@";

constexpr const char* kUsage =
    "Usage: envoyreg COMMAND [ARGUMENTS]\n"
    "Edits the settings store of envoy.\n"
    "\n"
    "  query KEY [NAME]          show the values and subkeys of KEY, or one value\n"
    "  set KEY NAME TYPE DATA    create or replace a value (KEY is created when missing);\n"
    "                            TYPE is sz (text), dword (decimal or 0x hex), binary (hex\n"
    "                            bytes), or a type number (DATA then hex bytes)\n"
    "  delete KEY [NAME]         delete KEY with everything below it, or one value\n"
    "  export [KEY]              write the store, or KEY and the keys below it, as REGEDIT4\n"
    "                            text on standard output\n"
    "  import FILE|-             apply a REGEDIT4 file (- reads standard input) in one\n"
    "                            transaction; a file with an error changes nothing\n"
    "  protect                   read a secret (one line) on standard input and print its\n"
    "                            protected form, for a Password field written by hand\n"
    "  authorize ENTRY           sign the entry in by the device authorization grant: show\n"
    "                            the address and code to enter in a browser elsewhere, wait\n"
    "                            for the sign-in and store the refresh token it gives\n"
    "  --help                    show this text\n"
    "  --version                 show the version of envoyreg\n"
    "\n"
    "KEY is a full path such as HKEY_LOCAL_MACHINE\\SOFTWARE\\...; HKLM and HKCR name the\n"
    "two hives. NAME @ is the default value of the key.\n"
    "The store is $ENVOY_ROOT/var/lib/envoy/registry.db.\n";

// The argument limits do not count the command name itself.
struct CommandShape {
  const char* name;
  size_t min_args;
  size_t max_args;
  const char* usage;
};

// A new row also needs its own branch in Run, because a listed name that no branch takes ends up
// in Protect.
constexpr CommandShape kCommands[] = {
    {"query", 1, 2, "envoyreg query KEY [NAME]"},
    {"set", 4, 4, "envoyreg set KEY NAME TYPE DATA"},
    {"delete", 1, 2, "envoyreg delete KEY [NAME]"},
    {"export", 0, 1, "envoyreg export [KEY]"},
    {"import", 1, 1, "envoyreg import FILE|-"},
    {"protect", 0, 0, "envoyreg protect"},
    {"authorize", 1, 1, "envoyreg authorize ENTRY"},
};

struct TypeName {
  uint32_t type;
  const char* name;
};

// Names for display only: TypeText uses them, while Set takes its own short words or a number.
constexpr TypeName kTypeNames[] = {
    {kRegNone, "REG_NONE"},     {kRegSz, "REG_SZ"},       {kRegExpandSz, "REG_EXPAND_SZ"},
    {kRegBinary, "REG_BINARY"}, {kRegDword, "REG_DWORD"}, {kRegMultiSz, "REG_MULTI_SZ"},
    {kRegQword, "REG_QWORD"},
};

// One command line at work. It keeps references to the path and the streams, so they must outlive
// it, and it opens the store only when a handler asks for it.
class Command {
 public:
  Command(const std::string& store_path, std::istream& in, std::ostream& out, std::ostream& err)
      : store_path_(store_path), in_(in), out_(out), err_(err) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  EnvoyRegStatus Run(const std::vector<std::string>& args) {
    if (args.empty()) return Usage("no command (see envoyreg --help)");
    const std::string& name = args[0];
    // Help and version are answered before the table is searched, as they are not in it and need
    // no store.
    if (name == "--help" || name == "-h" || name == "help") {
      if (args.size() != 1) return Usage("--help takes no arguments");
      out_ << kUsage;
      return Flush();
    }
    if (name == "--version") {
      if (args.size() != 1) return Usage("--version takes no arguments");
      out_ << kProgram << " " << kEnvoyVersion << "\n";
      return Flush();
    }
    for (const CommandShape& shape : kCommands) {
      if (name != shape.name) continue;
      size_t count = args.size() - 1;
      // The handlers index their arguments without looking at the size, so this test is what makes
      // args[0] to args[3] exist in them.
      if (count < shape.min_args || count > shape.max_args) {
        return Usage(std::string("usage: ") + shape.usage);
      }
      // The command name is dropped, so a handler's args[0] is the first argument after it.
      std::vector<std::string> rest(args.begin() + 1, args.end());
      if (name == "query") return Query(rest);
      if (name == "set") return Set(rest);
      if (name == "delete") return Delete(rest);
      if (name == "export") return Export(rest);
      if (name == "import") return Import(rest[0]);
      if (name == "authorize") return Authorize(rest[0]);
      return Protect();
    }
    return Usage("unknown command '" + name + "' (see envoyreg --help)");
  }

 private:
  // Every failure is one line on the error stream.
  EnvoyRegStatus Report(EnvoyRegStatus status, std::string why) {
    // Arguments and file names can hold line ends; as blanks they cannot split one failure into
    // several lines.
    for (char& c : why) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    err_ << kProgram << ": " << why << "\n";
    err_.flush();
    return status;
  }
  EnvoyRegStatus Fail(const std::string& why) { return Report(kEnvoyRegFailed, why); }
  EnvoyRegStatus Usage(const std::string& why) { return Report(kEnvoyRegUsage, why); }

  // Stream errors stick, so this one check covers every earlier write of the command. Output can
  // sit in the buffer until now, and a full disk may show only here.
  EnvoyRegStatus Flush() {
    out_.flush();
    if (!out_) return Fail("cannot write standard output");
    return kEnvoyRegOk;
  }

  // Fills store_ for the handler. *status is written only on failure, so the caller's kEnvoyRegOk
  // stands otherwise.
  bool OpenStore(EnvoyRegStatus* status) {
    std::string why;
    if (SettingsStore::Open(store_path_, &store_, &why) != kStoreOk) {
      *status = Fail(why);
      return false;
    }
    return true;
  }

  // For the commands that only read: a root without a store holds nothing to show, and nothing
  // is created in it.
  bool NoStore() const {
    struct stat st;
    // Only a missing path counts. If stat fails for another reason, such as a forbidden directory,
    // this is false and opening the store gets to report the error.
    return stat(store_path_.c_str(), &st) != 0 && errno == ENOENT;
  }

  // Splits KEY into its hive and the path below it. The path can be empty when KEY names a hive
  // alone, which Delete tests for.
  bool ParseKey(const std::string& text, Hive* hive, std::string* path, EnvoyRegStatus* status) {
    if (!SplitFullKeyPath(text, hive, path)) {
      *status = Usage("unknown hive in '" + text +
                      "' (use HKEY_LOCAL_MACHINE, HKLM, HKEY_CLASSES_ROOT or HKCR)");
      return false;
    }
    return true;
  }

  static std::string ValueName(const std::string& argument) {
    return argument == kDefaultValueArgument ? std::string() : argument;
  }

  static std::string TypeText(uint32_t type) {
    for (const TypeName& entry : kTypeNames) {
      if (entry.type == type) return entry.name;
    }
    // A type without a name is shown by its number: 100 prints as 0x64. The longest text, 0x and
    // eight digits, fits the buffer.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", type);
    return buffer;
  }

  // Picks the most readable form that loses nothing: plain text, then a number, then raw bytes. A
  // dword whose data is not exactly four bytes is shown as bytes.
  static std::string DataText(const StoreValue& value) {
    std::string text;
    if (IsPlainText(value, &text)) return text;
    if (value.type == kRegDword && value.data.size() == 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(value.data.data());
      // The lowest byte comes first: 0a 01 00 00 is 0x0000010a (266). Each byte is widened to 32
      // unsigned bits before its shift, so a high top byte does not shift into a sign bit.
      uint32_t n = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                   static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "0x%08x (%u)", n, n);
      return buffer;
    }
    // The bytes as the hex list of a .reg line, without its "hex...:" prefix.
    std::string form = FormatRegData(value);
    // When there is no ':' find gives npos, and npos + 1 wraps to 0, so the whole text is
    // returned.
    return form.substr(form.find(':') + 1);
  }

  void PrintValue(const std::string& name, const StoreValue& value) {
    // Name, type and data are separated by tabs, one value to a line.
    out_ << (name.empty() ? kDefaultValueArgument : name) << '\t' << TypeText(value.type) << '\t'
         << DataText(value) << '\n';
  }

  EnvoyRegStatus Query(const std::vector<std::string>& args) {
    Hive hive;
    std::string path;
    EnvoyRegStatus status = kEnvoyRegOk;
    if (!ParseKey(args[0], &hive, &path, &status)) return status;
    // With no store at all the query prints nothing and succeeds, whereas a key missing from an
    // existing store is a failure.
    if (NoStore()) return Flush();
    if (!OpenStore(&status)) return status;
    StoreKey key;
    std::string why;
    if (store_->OpenKey(hive, path, &key, &why) != kStoreOk) return Fail(why);
    if (args.size() == 2) {
      StoreValue value;
      std::string name = ValueName(args[1]);
      if (store_->QueryValue(key, name, &value, &why) != kStoreOk) return Fail(why);
      PrintValue(name, value);
      return Flush();
    }
    std::vector<StoreNamedValue> values;
    std::vector<std::string> subkeys;
    // Both lists are read before the first line is printed, so an error does not leave half a
    // listing on the output.
    if (store_->ListValues(key, &values, &why) != kStoreOk ||
        store_->ListSubkeys(key, &subkeys, &why) != kStoreOk) {
      return Fail(why);
    }
    for (const StoreNamedValue& entry : values) PrintValue(entry.name, entry.value);
    // Subkeys are printed as full paths, which can be given back as KEY. At the root of a hive the
    // path is empty, and adding it would double the backslash.
    std::string prefix = HiveName(hive);
    if (!key.path().empty()) prefix += "\\" + key.path();
    for (const std::string& subkey : subkeys) out_ << prefix << '\\' << subkey << '\n';
    return Flush();
  }

  // Decimal, or hexadecimal after 0x; at most 32 bits.
  static bool ParseNumber(const std::string& text, uint32_t* number) {
    // At least one digit must follow the prefix; a bare "0x" is handed to the decimal reader.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    uint64_t value = 0;
    if (!hex) {
      if (!ParseDecimal(text, &value) || value > 0xffffffffu) return false;
    } else {
      for (char c : std::string_view(text).substr(2)) {
        const int digit = HexDigitValue(c);
        if (digit < 0) return false;
        // The limit is tested after each digit, so the 64-bit value cannot wrap however long the
        // text is: 0x100000000 is refused at its ninth digit, while leading zeros do no harm.
        value = value * 16 + static_cast<uint64_t>(digit);
        if (value > 0xffffffffu) return false;
      }
    }
    *number = static_cast<uint32_t>(value);
    return true;
  }

  // Pairs of hex digits, optionally separated by ',' or blanks.
  static bool ParseHexBytes(const std::string& text, std::string* bytes) {
    // Collected aside, so *bytes is unchanged when a later token turns out bad.
    std::string out;
    std::string token;
    // Converts the token gathered so far. "0aff" gives the bytes 0a and ff, "0af" fails for its
    // odd length, and an empty token adds nothing, so ", " between two bytes is fine.
    auto flush = [&]() {
      if (token.size() % 2 != 0) return false;
      for (size_t i = 0; i < token.size(); i += 2) {
        uint32_t byte = 0;
        // The added 0x makes ParseNumber read the pair as hex; two digits cannot exceed 0xff, so
        // the cast below keeps the whole value.
        if (!ParseNumber("0x" + token.substr(i, 2), &byte)) return false;
        out += static_cast<char>(byte);
      }
      token.clear();
      return true;
    };
    for (char c : text) {
      if (c == ',' || c == ' ' || c == '\t') {
        if (!flush()) return false;
      } else {
        token += c;
      }
    }
    // The last token has no separator after it and is converted here. Empty text gives no bytes
    // and succeeds.
    if (!flush()) return false;
    *bytes = std::move(out);
    return true;
  }

  // The whole value is built before the store is opened, so bad data is a usage error that creates
  // no key.
  EnvoyRegStatus Set(const std::vector<std::string>& args) {
    Hive hive;
    std::string path;
    EnvoyRegStatus status = kEnvoyRegOk;
    if (!ParseKey(args[0], &hive, &path, &status)) return status;
    const std::string& type = args[2];
    const std::string& data = args[3];
    StoreValue value;
    if (type == "sz") {
      value.type = kRegSz;
      // The terminating NUL is part of the stored data: "ab" is stored as three bytes.
      value.data = data + '\0';
    } else if (type == "dword") {
      uint32_t number = 0;
      if (!ParseNumber(data, &number)) {
        return Usage("bad dword '" + data + "' (decimal or 0x hex, at most 32 bits)");
      }
      value.type = kRegDword;
      // Lowest byte first, the order DataText reads back: 266 is stored as 0a 01 00 00.
      for (int i = 0; i < 4; ++i) value.data += static_cast<char>((number >> (8 * i)) & 0xff);
    } else if (type == "binary" || ParseNumber(type, &value.type)) {
      // A type number has already been written to value.type by the condition above. Its data is
      // read as hex bytes even when the number is that of a text or a dword.
      if (type == "binary") value.type = kRegBinary;
      if (!ParseHexBytes(data, &value.data)) {
        return Usage("bad hex bytes '" + data + "' (pairs of hex digits, such as 0a,ff)");
      }
    } else {
      return Usage("unknown type '" + type + "' (use sz, dword, binary or a number)");
    }
    if (!OpenStore(&status)) return status;
    StoreKey key;
    std::string why;
    const bool checked = IsSenderProofSetting(hive, path, args[1]);
    // The new value has to be in the store for UsableAfterChange to see it with its neighbours,
    // and the transaction lets it be taken back. Other values are written without one.
    if (checked && store_->BeginTransaction(&why) != kStoreOk) return Fail(why);
    if (store_->CreateKey(hive, path, &key, nullptr, &why) != kStoreOk ||
        store_->SetValue(key, ValueName(args[1]), value, &why) != kStoreOk ||
        (checked && !UsableAfterChange(key, &why))) {
      // This also undoes the key if CreateKey has just made it, so a refused change leaves no
      // empty entry key behind.
      if (checked) store_->RollbackTransaction();
      return Fail(why);
    }
    if (checked && store_->CommitTransaction(&why) != kStoreOk) {
      // A failed commit is rolled back as well, so the connection is not left inside a
      // transaction.
      store_->RollbackTransaction();
      return Fail(why);
    }
    // A slip in a name is stored as asked, and said: envoyd would ignore it without a word.
    if (hive == Hive::LocalMachine) {
      const std::string warning = UnknownValueWarning(path, ValueName(args[1]));
      // Only a warning: the value is already stored and the status remains success.
      if (!warning.empty()) err_ << kProgram << ": " << warning << "\n";
    }
    return kEnvoyRegOk;
  }

  // Whether value `name` of key `path` is a sender setting of an entry (Mappings\<entry>):
  // such a change is refused when it leaves the entry's sender settings unusable.
  static bool IsSenderProofSetting(Hive hive, const std::string& path, const std::string& name) {
    const std::string prefix = std::string(kProductKeyPath) + "\\" + kMappingsKeyName + "\\";
    // The path must go exactly one level below Mappings. With an entry called Sales,
    // Mappings\Sales matches; Mappings alone is too short, and Mappings\Sales\Sub holds a further
    // backslash.
    return hive == Hive::LocalMachine && path.size() > prefix.size() &&
           EqualsIgnoringAsciiCase(std::string_view(path).substr(0, prefix.size()), prefix) &&
           path.find('\\', prefix.size()) == std::string::npos && IsSenderProofValue(name);
  }

  // The sender settings of `key` as they now stand, read and checked.
  bool UsableAfterChange(const StoreKey& key, std::string* why) {
    // The whole key is read, not just the changed value, because a setting can be fine alone and
    // still not fit the others. Callers run this inside their transaction.
    std::vector<StoreNamedValue> values;
    SenderProofSettings settings;
    std::string bad;
    if (store_->ListValues(key, &values, why) != kStoreOk) return false;
    // The values are first read into settings, then judged as a set; whichever step fails leaves
    // its reason in bad.
    if (!SenderProofFromValues(values, &settings, &bad) || !UsableSenderProof(settings, &bad)) {
      *why = "refused: " + bad;
      return false;
    }
    return true;
  }

  EnvoyRegStatus Delete(const std::vector<std::string>& args) {
    Hive hive;
    std::string path;
    EnvoyRegStatus status = kEnvoyRegOk;
    if (!ParseKey(args[0], &hive, &path, &status)) return status;
    // Only the hive as a whole is refused; one of its own values can still be named for deletion.
    if (args.size() == 1 && path.empty()) return Usage("a hive cannot be deleted");
    if (!OpenStore(&status)) return status;
    std::string why;
    if (args.size() == 1) {
      // A whole key goes without the sender check, which applies to removing a single value.
      if (store_->DeleteKeyTree(hive, path, &why) != kStoreOk) return Fail(why);
      return kEnvoyRegOk;
    }
    StoreKey key;
    // Taking one sender setting away can make the remaining ones unusable, so a deletion is
    // checked just as in Set.
    const bool checked = IsSenderProofSetting(hive, path, args[1]);
    if (checked && store_->BeginTransaction(&why) != kStoreOk) return Fail(why);
    // The key is opened, not created, so naming a missing key is an error here, unlike in Set.
    if (store_->OpenKey(hive, path, &key, &why) != kStoreOk ||
        store_->DeleteValue(key, ValueName(args[1]), &why) != kStoreOk ||
        (checked && !UsableAfterChange(key, &why))) {
      if (checked) store_->RollbackTransaction();
      return Fail(why);
    }
    if (checked && store_->CommitTransaction(&why) != kStoreOk) {
      store_->RollbackTransaction();
      return Fail(why);
    }
    return kEnvoyRegOk;
  }

  EnvoyRegStatus Export(const std::vector<std::string>& args) {
    EnvoyRegStatus status = kEnvoyRegOk;
    if (!args.empty()) {
      Hive hive;
      std::string path;
      // Parsed only to refuse an unknown hive as a usage error before the store is opened;
      // ExportRegText is given the argument as typed.
      if (!ParseKey(args[0], &hive, &path, &status)) return status;
    }
    if (NoStore()) return Flush();
    if (!OpenStore(&status)) return status;
    std::string text;
    std::string why;
    // The text is complete before any of it is written, so a failing export puts nothing on
    // standard output.
    if (!ExportRegText(store_.get(), args.empty() ? "" : args[0], &text, &why)) return Fail(why);
    out_ << text;
    return Flush();
  }

  // The input is read to its end before the store is opened, so the store is not held while
  // standard input is still arriving.
  EnvoyRegStatus Import(const std::string& file) {
    std::string text;
    if (file == "-") {
      text.assign(std::istreambuf_iterator<char>(in_), std::istreambuf_iterator<char>());
      if (in_.bad()) return Fail("cannot read standard input");
    } else {
      // Binary mode hands the file's bytes, line ends included, to the importer unchanged.
      std::ifstream stream(file, std::ios::binary);
      if (!stream) return Fail("cannot read " + file + ": " + std::strerror(errno));
      text.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
      if (stream.bad()) return Fail("cannot read " + file + ": " + std::strerror(errno));
    }
    EnvoyRegStatus status = kEnvoyRegOk;
    if (!OpenStore(&status)) return status;
    std::string why;
    if (!ImportRegText(store_.get(), text, &why)) {
      // The importer knows only the text, so the name of its source is put in front here.
      return Fail((file == "-" ? std::string("standard input") : file) + ": " + why);
    }
    return kEnvoyRegOk;
  }

  EnvoyRegStatus Protect() {
    // The secret is the first line; its line end is not part of it.
    std::string secret;
    std::getline(in_, secret);
    if (in_.bad()) return Fail("cannot read standard input");
    // Nothing before the end of input means that no secret was given. An empty line does not set
    // eof and goes on as an empty secret.
    if (secret.empty() && in_.eof()) return Usage("no secret on standard input");
    // getline takes off the LF only; input with CR LF line ends would otherwise make the CR part
    // of the secret.
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    std::string text;
    std::string why;
    bool ok = ProtectSecret(secret, &text, &why);
    std::fill(secret.begin(), secret.end(), '\0');
    if (!ok) return Fail(why);
    out_ << text << '\n';
    return Flush();
  }

  EnvoyRegStatus Authorize(const std::string& entry) {
    // The name becomes one part of a key path, where a backslash would split it in two.
    if (!CanHaveSignInKey(entry)) {
      return Fail("the entry '" + entry + "' cannot have sign-in settings: " +
                  (entry.empty() ? "its name is empty" : "its name holds a backslash"));
    }
    // A missing store is an error here, not an empty result as in Query, because the entry's
    // settings must come from it.
    if (NoStore()) return Fail("there is no settings store at " + store_path_);
    EnvoyRegStatus status = kEnvoyRegOk;
    if (!OpenStore(&status)) return status;
    std::string why;
    StoreKey product;
    StoreKey mappings;
    StoreValue record;
    const std::string mappings_path = std::string(kProductKeyPath) + "\\" + kMappingsKeyName;
    // An entry exists when the Mappings key has a value of its name. The record is fetched only to
    // find that out; its content is not used.
    if (store_->OpenKey(Hive::LocalMachine, kProductKeyPath, &product) != kStoreOk ||
        store_->OpenKey(Hive::LocalMachine, mappings_path, &mappings) != kStoreOk ||
        store_->QueryValue(mappings, entry, &record) != kStoreOk) {
      return Fail("there is no entry '" + entry + "' in " + HiveName(Hive::LocalMachine) + "\\" +
                  mappings_path);
    }
    DeviceAuthorizationRun run;
    run.entry = entry;
    run.store_path = store_path_;
    run.out = &out_;
    if (!ReadEntrySignIn(*store_, entry, &run.sign_in, &why)) return Fail(why);
    // Has to be set before RunDeviceAuthorization makes its first TLS connection, and read while
    // the store is still open.
    SetTlsCaFile(ReadTextSetting(store_.get(), product, kTlsCaFileValueName, ""));
    // Nothing after this line may use store_. Everything the run needs is in run by now, and the
    // store is not kept open while the user signs in, which can take up to half an hour.
    store_.reset();  // the token is stored through a connection of its own
    if (!RunDeviceAuthorization(run, &why)) return Fail(why);
    return Flush();
  }

  const std::string& store_path_;
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  // Null until OpenStore succeeds, so a handler calls that before its first use.
  std::unique_ptr<SettingsStore> store_;
};

}  // namespace

// args starts with the command, without the program's name. The Command lives only for this call,
// so the references it keeps to the path and the streams stay valid.
EnvoyRegStatus RunEnvoyReg(const std::vector<std::string>& args, const std::string& store_path,
                           std::istream& in, std::ostream& out, std::ostream& err) {
  Command command(store_path, in, out, err);
  return command.Run(args);
}

}  // namespace envoy
