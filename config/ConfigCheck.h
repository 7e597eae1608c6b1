// ConfigCheck: reads the whole configuration in the settings store as envoyd would and says
// what in it cannot work or will be ignored, one finding per problem, each with the path of the
// value (or key) concerned. envoyd --check and envoyctl check print the findings; envoyreg set
// uses the names to warn of a value name that nothing reads.
//
// What is found:
// - under the product key: a value name envoyd does not read (with the nearest one it does),
//   a number that is not a REG_DWORD of 4 bytes (envoyd then uses the default), a number out of
//   its range, a MetricsListen that is not host:port, a TlsCaFile that cannot be read;
// - under Mappings: a value that is not text, a record that does not split into 16 fields, a
//   filter ProgID that is not registered (HKEY_CLASSES_ROOT\<ProgID> with InprocServer or
//   LocalServer) or whose program cannot be read, two enabled entries on the same mailbox of the
//   same server (host, port and mailbox, ignoring case);
// - under Mappings\<entry>: a value name the sign-in does not read (with the nearest one), a
//   choice that is not one of its words, a subkey of no entry, and sign-in settings that cannot
//   work: OAuth without a token endpoint or client id, an SMTP user without a password (or a
//   password without a user), SOAP basic sign-in without a user, a client certificate without
//   its key (or the reverse), a certificate or key file that cannot be read.
//
// Cost: one listing of each key, one read of each file named (each file once); records are split
// without unprotecting their passwords. Linear in the entries.
//
// Threads: none of its own; the store and the file system are the caller's, one thread at a
// time.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace envoy {

class FileSystem;
class SettingsStore;

struct ConfigFinding {
  std::string path;  // "HKEY_LOCAL_MACHINE\SOFTWARE\...\PollingIntervall"
  std::string text;  // what is wrong, and what envoyd does about it
};

// One line: "<path>: <text>".
std::string FormatConfigFinding(const ConfigFinding& finding);

// Where a value name is read.
enum class ConfigArea {
  kProduct,  // the product key
  kEntry,    // an entry's subkey, Mappings\<entry>
};

// Whether envoyd reads a value `name` in `area` (names match ignoring ASCII case).
bool IsKnownValueName(ConfigArea area, std::string_view name);
// The name read in `area` nearest to `name` (a few letters apart at most); empty when none is.
std::string NearestKnownValueName(ConfigArea area, std::string_view name);

// Checks the configuration in `store`, reading files through `fs`; appends the findings in key
// order (the product key, then the entries by name). Changes nothing. false: the store could
// not be read (*err says why); the findings so far are kept.
bool CheckConfiguration(SettingsStore* store, FileSystem* fs, std::vector<ConfigFinding>* findings,
                        std::string* err);

// The exit statuses of a check run.
enum ConfigCheckStatus : int {
  kCheckClean = 0,
  kCheckFindings = 1,
  kCheckFailed = 2,  // the store could not be read
};

// envoyd --check and envoyctl check: the store at SettingsStore::DefaultPath() checked, one
// finding a line on `out`, then a summary line; "<program>: " and the reason on `err` when it
// cannot be read (a missing store is not made). kCheckClean, kCheckFindings or kCheckFailed.
ConfigCheckStatus RunConfigurationCheck(const char* program, std::ostream& out, std::ostream& err);

// The value `name` set under `key_path` (below HKEY_LOCAL_MACHINE) is one envoyd does not read
// there: the warning envoyreg set gives, or empty when envoyd reads it or the key is neither
// the product key nor an entry's subkey.
std::string UnknownValueWarning(std::string_view key_path, std::string_view name);

}  // namespace envoy
