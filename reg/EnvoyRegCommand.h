// EnvoyRegCommand: the command line of envoyreg, the shell's editor of the settings store.
//
//   envoyreg query KEY [NAME]          the values of KEY and its subkeys, or one value
//   envoyreg set KEY NAME TYPE DATA    TYPE: sz, dword (decimal or 0x hex), binary (hex bytes),
//                                      or a type number (DATA then hex bytes)
//   envoyreg delete KEY [NAME]         the key with everything below it, or one value
//   envoyreg export [KEY]              REGEDIT4 text of the store or of KEY on standard output
//   envoyreg import FILE|-             applies a REGEDIT4 file in one transaction
//   envoyreg protect                   reads a secret (the first line of standard input),
//                                      prints its protected form
//   envoyreg authorize ENTRY           the device authorization grant for the entry: prints
//                                      the address and code to enter, waits, stores the
//                                      refresh token (DeviceAuthorization.h)
//   envoyreg --help | --version
//
// KEY is a full key path ("HKEY_LOCAL_MACHINE\SOFTWARE\...", or HKLM / HKCR for the hives);
// NAME "@" is the default value. Failures print one line "envoyreg: why" on the error stream.
//
// One call per process (or per test); the store is opened for the commands that need it.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace envoy {

// Exit statuses of envoyreg.
enum EnvoyRegStatus : int {
  kEnvoyRegOk = 0,
  kEnvoyRegFailed = 1,  // the store, a key, a value or a file failed
  kEnvoyRegUsage = 2,   // bad arguments
};

// Runs envoyreg with `args` (the arguments after the program name) on the store at
// `store_path`. Returns the exit status.
EnvoyRegStatus RunEnvoyReg(const std::vector<std::string>& args, const std::string& store_path,
                           std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace envoy
