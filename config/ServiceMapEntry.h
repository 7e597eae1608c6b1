// ServiceMapEntry: one configured entry of the gateway, binding one POP3 mailbox to one SOAP
// endpoint, and the record text it is stored as.
//
// The record is the sixteen text fields, in the order of the members below, joined by ';'
// (fifteen separators), with no quoting, escaping or trimming. The Password field holds the
// mailbox password in protected form (DataProtection.h); a reader that cannot open it takes
// the field's text as the password itself.
//
// Plain values: no threads, no shared state. ParseServiceMapEntry and JoinServiceMapRecord may
// be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace envoy {

// Number of text fields in a mapping record.
inline constexpr size_t kServiceMapFieldCount = 16;
inline constexpr char kServiceMapSeparator = ';';

struct ServiceMapEntry {
  // The sixteen text fields, in record order. The three flag fields keep their text as stored
  // in EnabledText, LoggingEnabledText and VerboseModeText; the flags themselves are below.
  std::string PopServerHost;       // 0
  std::string PopServerPort;       // 1
  std::string MailboxName;         // 2
  std::string Password;            // 3: as stored, normally the protected form
  std::string SoapServiceUrl;      // 4
  std::string SoapAction;          // 5
  std::string SmtpServerHost;      // 6
  std::string SmtpServerPort;      // 7
  std::string SmtpClientHostName;  // 8
  std::string SmtpClientAddress;   // 9
  std::string EnabledText;         // 10
  std::string LogFilePath;         // 11
  std::string LoggingEnabledText;  // 12
  std::string VerboseModeText;     // 13
  std::string InputFilterProgId;   // 14
  std::string OutputFilterProgId;  // 15

  // The mailbox password in the clear: the unprotected Password field, or the field's own
  // text when it is not a protected form. Lives only in memory; never logged or shown.
  std::string ClearPassword;

  // The flags, by FlagFromText over the three flag fields.
  bool Enabled = true;
  bool LoggingEnabled = true;
  bool VerboseMode = true;
};

// The name of text field `index` (0 to 15), for messages: "PopServerHost", ...
const char* ServiceMapFieldName(size_t index);

// Text field `index` (0 to 15) of `entry`.
std::string& ServiceMapField(ServiceMapEntry& entry, size_t index);
const std::string& ServiceMapField(const ServiceMapEntry& entry, size_t index);

// A flag is on unless its text contains the character '0' anywhere: "1" and "" are on; "0"
// and "10" are off.
bool FlagFromText(std::string_view text);

// Splits a mapping record into its fields. Each ';' ends the piece for the next field while
// fields 0 to 14 remain; pieces after the fifteenth separator but before the last are
// dropped; whatever follows the last separator (or the whole record, without one) is field 15,
// OutputFilterProgId. Fields no piece reached stay empty. Derives the three flags and the clear
// password.
ServiceMapEntry ParseServiceMapEntry(std::string_view record);

// Whether the record's Enabled field is on, split as ParseServiceMapEntry splits it, without
// unprotecting the password (cheap enough for every entry of a large store).
bool RecordIsEnabled(std::string_view record);

// Builds the record a writer stores for `entry`: its fields joined by ';', with the flag
// fields written "1" or "0" from the three flags (the *Text members are not used) and the
// Password field the protected form of ClearPassword (the Password member is not used).
// false, with *err saying why and *record unchanged, when a field other than the password
// contains ';' or a NUL byte, or when the password cannot be protected: a password is never
// written in the clear. *err never contains the password.
bool JoinServiceMapRecord(const ServiceMapEntry& entry, std::string* record, std::string* err);

}  // namespace envoy
