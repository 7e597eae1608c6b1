#include "config/ServiceMapEntry.h"

#include <array>

#include "platform/DataProtection.h"

namespace envoy {

namespace {

// These indexes must match the positions in both tables below, because joining uses them to
// replace fields by number.
constexpr size_t kPasswordField = 3;
constexpr size_t kEnabledField = 10;
constexpr size_t kLoggingEnabledField = 12;
constexpr size_t kVerboseModeField = 13;
constexpr size_t kLastField = kServiceMapFieldCount - 1;

constexpr std::array<const char*, kServiceMapFieldCount> kFieldNames = {
    "PopServerHost",      "PopServerPort",     "MailboxName",       "Password",
    "SoapServiceUrl",     "SoapAction",        "SmtpServerHost",    "SmtpServerPort",
    "SmtpClientHostName", "SmtpClientAddress", "Enabled",           "LogFilePath",
    "LoggingEnabled",     "VerboseMode",       "InputFilterProgId", "OutputFilterProgId",
};

// The order here is the stored format: moving a row would make existing records load into the
// wrong members. kFieldNames must keep the same order, or messages would name the wrong field.
constexpr std::array<std::string ServiceMapEntry::*, kServiceMapFieldCount> kFields = {
    &ServiceMapEntry::PopServerHost,      &ServiceMapEntry::PopServerPort,
    &ServiceMapEntry::MailboxName,        &ServiceMapEntry::Password,
    &ServiceMapEntry::SoapServiceUrl,     &ServiceMapEntry::SoapAction,
    &ServiceMapEntry::SmtpServerHost,     &ServiceMapEntry::SmtpServerPort,
    &ServiceMapEntry::SmtpClientHostName, &ServiceMapEntry::SmtpClientAddress,
    &ServiceMapEntry::EnabledText,        &ServiceMapEntry::LogFilePath,
    &ServiceMapEntry::LoggingEnabledText, &ServiceMapEntry::VerboseModeText,
    &ServiceMapEntry::InputFilterProgId,  &ServiceMapEntry::OutputFilterProgId,
};

}  // namespace

const char* ServiceMapFieldName(size_t index) {
  return index < kServiceMapFieldCount ? kFieldNames[index] : "";
}

// The index is not checked, unlike in ServiceMapFieldName, so the caller must keep it below
// kServiceMapFieldCount.
std::string& ServiceMapField(ServiceMapEntry& entry, size_t index) { return entry.*kFields[index]; }

const std::string& ServiceMapField(const ServiceMapEntry& entry, size_t index) {
  return entry.*kFields[index];
}

bool FlagFromText(std::string_view text) { return text.find('0') == std::string_view::npos; }

ServiceMapEntry ParseServiceMapEntry(std::string_view record) {
  ServiceMapEntry entry;
  std::string_view rest = record;
  size_t k = 0;
  for (size_t sep; (sep = rest.find(kServiceMapSeparator)) != std::string_view::npos;) {
    // k goes on counting past the last field, which is how surplus pieces get dropped. In
    // "host;;box" the loop stores "host" in field 0 and "" in field 1, and leaves "box" in rest
    // for field 15.
    if (k < kLastField) ServiceMapField(entry, k) = std::string(rest.substr(0, sep));
    rest.remove_prefix(sep + 1);
    ++k;
  }
  ServiceMapField(entry, kLastField) = std::string(rest);

  // This has to follow the splitting. A short record leaves these texts empty, and an empty text
  // means on.
  entry.Enabled = FlagFromText(entry.EnabledText);
  entry.LoggingEnabled = FlagFromText(entry.LoggingEnabledText);
  entry.VerboseMode = FlagFromText(entry.VerboseModeText);
  if (!UnprotectSecret(entry.Password, &entry.ClearPassword)) entry.ClearPassword = entry.Password;
  return entry;
}

bool RecordIsEnabled(std::string_view record) {
  std::string_view rest = record;
  for (size_t k = 0; k < kEnabledField; ++k) {
    const size_t separator = rest.find(kServiceMapSeparator);
    if (separator == std::string_view::npos) return true;  // an empty field: on
    rest.remove_prefix(separator + 1);
  }
  // Only a piece that a separator ends is field 10; the last piece is always field 15.
  const size_t end = rest.find(kServiceMapSeparator);
  return end == std::string_view::npos || FlagFromText(rest.substr(0, end));
}

bool JoinServiceMapRecord(const ServiceMapEntry& entry, std::string* record, std::string* err) {
  std::array<std::string, kServiceMapFieldCount> fields;
  for (size_t i = 0; i < kServiceMapFieldCount; ++i) fields[i] = ServiceMapField(entry, i);
  fields[kEnabledField] = entry.Enabled ? "1" : "0";
  fields[kLoggingEnabledField] = entry.LoggingEnabled ? "1" : "0";
  fields[kVerboseModeField] = entry.VerboseMode ? "1" : "0";
  for (size_t i = 0; i < kServiceMapFieldCount; ++i) {
    // The password may hold ';' or NUL, since only its protected form is joined. At this point the
    // slot still has the copied Password text, which ProtectSecret replaces below.
    if (i == kPasswordField) continue;
    if (fields[i].find(kServiceMapSeparator) != std::string::npos) {
      *err = std::string("the field ") + kFieldNames[i] + " must not contain ';'";
      return false;
    }
    // A reader ends the record at its first NUL byte.
    if (fields[i].find('\0') != std::string::npos) {
      *err = std::string("the field ") + kFieldNames[i] + " must not contain a NUL byte";
      return false;
    }
  }
  std::string protect_err;
  if (!ProtectSecret(entry.ClearPassword, &fields[kPasswordField], &protect_err)) {
    *err = "the password cannot be protected, so it is not stored: " + protect_err;
    return false;
  }
  // Assembled apart from *record, which is assigned only once nothing can be refused any more.
  std::string joined;
  for (size_t i = 0; i < kServiceMapFieldCount; ++i) {
    if (i > 0) joined += kServiceMapSeparator;
    joined += fields[i];
  }
  *record = std::move(joined);
  return true;
}

}  // namespace envoy
