// ToolSettings: what envoycfg edits, and its loading from and saving to the settings store.
//
// The layout is envoyd's: the product key under HKEY_LOCAL_MACHINE with the DWORD values
// "PollingInterval" and "PollingTimeout", and its subkey "Mappings" with one string value per
// service map entry (name = the service description name, data = the mapping record).
//
// The constants of that layout and the number rule are envoyd's own (config/GatewayConfig.h).
//
// Loading keeps aside, untouched, the stored entries the tool cannot show: a name longer than
// kMaxEntryNameLength (511) bytes, or data that is not a string value (another value type, or a NUL
// inside the text). Saving writes them back exactly as they were, so a save never loses them.
//
// The keys below "Mappings" (each entry's sign-in settings, config/EntrySignIn.h, and anything
// else stored there) are loaded whole, values and bytes, and saved back the same way; deleting
// an entry drops its subkey, and the sign-in settings edited in the tool are written over them
// by WriteEntrySignIn, which keeps an unchanged secret's stored bytes. The refresh tokens are the
// exception: envoyd stores a rotated one, and envoyreg authorize a first one, at any time, also
// while the tool is open. A save writes each entry's refresh token as stored at the moment of
// the save (read inside its transaction), unless the Authentication dialog changed it.
//
// A save is one store transaction: the polling values, then "Mappings" deleted and rebuilt from
// the entries, the kept values, the keys below it and the edited sign-in settings. A failure
// rolls everything back.
//
// Threads: any one thread at a time; the store object is the caller's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/EntrySenderProof.h"
#include "config/EntrySignIn.h"
#include "config/GatewayConfig.h"
#include "platform/SettingsStore.h"

namespace envoy {

// A key below "Mappings" as stored: its path below "Mappings" ("box", "box\\sub") and its
// values in stored order.
struct StoredKey {
  std::string path;
  std::vector<StoreNamedValue> values;
};

struct ToolSettings {
  uint32_t polling_interval = 0;
  uint32_t polling_timeout = 0;
  // Entry name to mapping record, in ascending byte order of the names.
  std::map<std::string, std::string> entries;
  // Stored "Mappings" values the tool does not show, in stored order; saved back unchanged.
  std::vector<StoreNamedValue> kept_values;
  // Every key below "Mappings", parents before their subkeys; saved back unchanged.
  std::vector<StoredKey> keys;
  // The sign-in settings edited in this run, by entry name; saved over `keys`.
  std::map<std::string, EntrySignIn> sign_in_edits;
  // The sender settings edited in this run (the Senders dialog), by entry name; saved over
  // `keys`, after the sign-in settings.
  std::map<std::string, SenderProofSettings> sender_edits;
};

// The sender settings of entry `name`: those edited in this run, else those stored in its
// subkey. false with *err when the stored ones cannot be read (a choice that is not a word).
bool ToolSenderProofOf(const ToolSettings& settings, const std::string& name,
                       SenderProofSettings* sender_proof, std::string* err);

// The sign-in settings of entry `name`: those edited in this run, else those stored in its
// subkey (the defaults when it has none). false with *err when the stored ones cannot be read
// (a value that is not one of its choices).
bool ToolSignInOf(const ToolSettings& settings, const std::string& name, EntrySignIn* sign_in,
                  std::string* err);

// Forgets the sign-in and sender settings of entry `name`, stored and edited: its subkey (matched ignoring
// ASCII case) and every key below it go at the next save. A name that cannot have a subkey has
// none to drop.
void DropEntrySignIn(ToolSettings* settings, const std::string& name);

// Fills *settings from the store, creating the product key and "Mappings" when missing. true
// when everything was read. false with *problem saying what failed when the store could not be
// read completely; *settings then holds what was read before the failure.
bool LoadToolSettings(SettingsStore* store, ToolSettings* settings, std::string* problem);

// Writes *settings in one transaction. false with *err when the store refused; the store is
// then unchanged.
bool SaveToolSettings(SettingsStore* store, const ToolSettings& settings, std::string* err);

// The text of a stored string value: its data up to the first NUL byte or its end.
std::string TextOfStoredValue(const StoreValue& value);

}  // namespace envoy
