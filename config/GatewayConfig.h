// GatewayConfig: the gateway's configuration as read from the settings store, and the
// helpers that read single settings.
//
// Layout in the store (HKEY_LOCAL_MACHINE):
//   kProductKeyPath                      key
//     "PollingInterval"                  REG_DWORD, seconds between two polls (default 600)
//     "PollingTimeout"                   REG_DWORD, seconds (default 90)
//     "ReplyGiveUpSeconds"               REG_DWORD, how long a reply the SMTP server did not take
//                                        is tried again, from its first attempt (default 5 days;
//                                        0: not tried again)
//     "ReplyMaxBackoffSeconds"           REG_DWORD, the longest wait between two attempts
//                                        (default 3600; the first wait is PollingInterval)
//     "MaxRequestSize"                   REG_DWORD, bytes: the largest request mail retrieved
//                                        whole (default 64 MiB; 0 is taken as the default)
//     "WorkerThreads"                    REG_DWORD, how many sessions do their work (POP3, IMAP,
//                                        SOAP, SMTP) at once (default 0: twice the cores, at
//                                        least 4; at most kMaxWorkerThreads)
//     "MaxConnectionsPerServer"          REG_DWORD, the most connections held at once to one
//                                        server (host and port): POP3 and IMAP together, SMTP
//                                        and HTTP by their own servers (default 10; 0 is taken
//                                        as the default)
//     "TlsCaFile"                        REG_SZ, optional: a PEM file of extra CAs that the
//                                        TLS connections trust beside the system's
//     "MetricsListen"                    REG_SZ, optional: "host:port" where envoyd serves its
//                                        metrics (GET /metrics); empty or absent: not served
//     "SoapTimeoutSeconds"               REG_DWORD, how long envoyd waits for the SOAP service
//                                        at each step of a call (default 10; 0 is taken as the
//                                        default)
//     "SmtpRepliesPerConversation"       REG_DWORD, the most replies a session sends to its SMTP
//                                        server in one conversation (default 100; 1: one
//                                        conversation per reply; 0 is taken as 1)
//     "SoapKeepAlive"                    REG_DWORD, 0: a new connection to the SOAP service for
//                                        every request, over HTTP/1.0; any other value (the
//                                        default, 1): HTTP/1.1, connections kept between requests
//     kMappingsKeyName                   key, one REG_SZ value per entry:
//       <service description name>       the mapping record (ServiceMapEntry.h)
//
// A GatewayConfig is a plain value owned by its user (the poll scheduler, the configuration
// tool); one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/SettingsStore.h"

namespace envoy {

inline constexpr const char* kProductKeyPath =
    "SOFTWARE\\Corvane Software\\Corvane SOAP Mail Server\\1.0";
inline constexpr const char* kMappingsKeyName = "Mappings";
inline constexpr const char* kPollingIntervalValueName = "PollingInterval";
inline constexpr const char* kPollingTimeoutValueName = "PollingTimeout";
inline constexpr const char* kTlsCaFileValueName = "TlsCaFile";
inline constexpr const char* kReplyGiveUpValueName = "ReplyGiveUpSeconds";
inline constexpr const char* kReplyMaxBackoffValueName = "ReplyMaxBackoffSeconds";
inline constexpr uint32_t kDefaultReplyGiveUp = 5 * 24 * 3600;
inline constexpr uint32_t kDefaultReplyMaxBackoff = 3600;
inline constexpr const char* kMetricsListenValueName = "MetricsListen";
inline constexpr const char* kSoapTimeoutValueName = "SoapTimeoutSeconds";
inline constexpr uint32_t kDefaultSoapTimeout = 10;
inline constexpr const char* kSmtpRepliesPerConversationValueName = "SmtpRepliesPerConversation";
inline constexpr uint32_t kDefaultSmtpRepliesPerConversation = 100;
inline constexpr const char* kSoapKeepAliveValueName = "SoapKeepAlive";
inline constexpr const char* kMaxRequestSizeValueName = "MaxRequestSize";
inline constexpr uint32_t kDefaultMaxRequestSize = 64u << 20;
inline constexpr uint32_t kDefaultPollingInterval = 600;
inline constexpr const char* kWorkerThreadsValueName = "WorkerThreads";
inline constexpr uint32_t kMaxWorkerThreads = 1024;
inline constexpr const char* kMaxConnectionsPerServerValueName = "MaxConnectionsPerServer";
// A stock Dovecot runs at most 100 login processes per service (default_process_limit, with
// service_count 1: one connection each) behind a listen backlog of the same 100, and lets one
// user have 10 connections from one address (mail_max_userip_connections). 10 stays within
// both, with room for the server's other clients.
inline constexpr uint32_t kDefaultMaxConnectionsPerServer = 10;
inline constexpr uint32_t kDefaultPollingTimeout = 90;
// The longest service description name (value name of an entry) that is read, in bytes. The
// store can hold longer names (envoyreg writes any); ReadSettings skips such an entry and
// reports it, and envoycfg refuses them on Add.
inline constexpr size_t kMaxEntryNameLength = 511;
// Reported for each skipped entry: the name's length, the limit, and the name's beginning.
inline constexpr const char* kLongEntryNameSkippedText =
    "Error: Service map entry skipped: its name has %zu characters, more than the %zu that can "
    "be read: <%.120s...>";

// Service description name -> mapping record, in ascending byte order of the names
// (std::string compares bytes as unsigned char, case-sensitive).
using ServiceMapTable = std::map<std::string, std::string>;

class GatewayConfig {
 public:
  uint32_t PollingInterval = kDefaultPollingInterval;  // seconds
  uint32_t PollingTimeout = kDefaultPollingTimeout;    // seconds; kept for the tool, not used
  uint32_t ReplyGiveUpSeconds = kDefaultReplyGiveUp;
  uint32_t ReplyMaxBackoffSeconds = kDefaultReplyMaxBackoff;
  uint32_t MaxRequestSize = kDefaultMaxRequestSize;    // bytes, never 0
  uint32_t WorkerThreads = 0;  // 0: from the machine (the scheduler's default); at most 1024
  uint32_t MaxConnectionsPerServer = kDefaultMaxConnectionsPerServer;  // never 0
  std::string TlsCaFile;  // extra CA bundle for TLS connections; empty: the system's CAs only
  std::string MetricsListen;  // host:port of the metrics listener; empty: off
  uint32_t SoapTimeoutSeconds = kDefaultSoapTimeout;  // never 0
  uint32_t SmtpRepliesPerConversation = kDefaultSmtpRepliesPerConversation;  // never 0
  bool SoapKeepAlive = true;
  ServiceMapTable Entries;

  // Reads the settings from the store at SettingsStore::DefaultPath(). Creates the product
  // key and "Mappings" (empty) when they are missing. true: the settings were read (possibly
  // with no entries). false: the store could not be opened or a store operation failed;
  // Entries is then empty. An entry whose name is longer than kMaxEntryNameLength is left
  // out, with kLongEntryNameSkippedText through LogEvent, and does not fail the read.
  bool ReadSettings();

  // The same on an open store (not owned).
  bool ReadSettings(SettingsStore* store);
};

// The value as a little-endian unsigned 32-bit number when it exists and holds exactly 4 bytes,
// whatever its type; `default_value` otherwise.
uint32_t ReadNumberSetting(SettingsStore* store, const StoreKey& key, std::string_view name,
                           uint32_t default_value);

// The value's data up to its first NUL byte (or all of it), whatever its length;
// `default_text` when the value is absent or cannot be read.
std::string ReadTextSetting(SettingsStore* store, const StoreKey& key, std::string_view name,
                            std::string_view default_text);

}  // namespace envoy
