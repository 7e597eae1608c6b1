// RegFile: the REGEDIT4 text form of the settings store, for export, import and backup.
//
// The text starts with the line "REGEDIT4". Each key is a section "[HIVE\path]"; a section
// "[-HIVE\path]" deletes that key and everything below it. Below a section, one line per
// value:
//   "name"="text"          REG_SZ whose bytes are printable text and one terminating NUL
//   "name"=dword:0000000a  REG_DWORD of exactly 4 bytes (little-endian)
//   "name"=hex:0a,ff       REG_BINARY
//   "name"=hex(N):..       type N (hexadecimal), and any value the forms above cannot carry
//                          (a DWORD of 2 bytes, a string without its NUL, with an embedded NUL
//                          or a byte below 0x20 or 0x7f)
//   "name"=-               deletes the value
// "@" in place of "name" is the default value. In names and text, '\' and '"' are written
// "\\" and "\"". A hex list may go on over several lines, each ending in '\'. Blank lines and
// lines starting with ';' are ignored. Lines end in LF or CR LF.
//
// Exporting a store and importing the text into an empty store gives the same keys and the
// same values, type and bytes, in the same order.
//
// Functions only; the store is used by the calling thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/SettingsStore.h"

namespace envoy {

inline constexpr const char* kRegFileHeader = "REGEDIT4";

// The text of the key `full_key` (such as "HKLM\SOFTWARE\x", or a hive name) with every key
// below it, or of the whole store when `full_key` is empty. false with *err when the key does
// not exist, a name contains a line break (which the format cannot carry), or the store fails.
bool ExportRegText(SettingsStore* store, std::string_view full_key, std::string* text,
                   std::string* err);

// Applies `text` to the store in one transaction. false with *err ("line N: why") when any
// line is wrong or a store operation fails; the store is then unchanged. Deleting a key or a
// value that does not exist is not an error.
bool ImportRegText(SettingsStore* store, std::string_view text, std::string* err);

// The right-hand side of a value line ("\"text\"", "dword:...", "hex:...", "hex(N):...")
// for `value`, without line wrapping.
std::string FormatRegData(const StoreValue& value);

// true when `value` is a REG_SZ that the "text" form carries exactly; *text is then its
// characters without the terminating NUL.
bool IsPlainText(const StoreValue& value, std::string* text);

}  // namespace envoy
