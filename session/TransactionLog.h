// TransactionLog: the per-entry log file of processed requests.
//
// A mailbox session appends one record per processed request to the file named by its entry's
// LogFilePath, when its LoggingEnabled flag is on. A record is, as the characters written:
//
//   "*\r\n\r\n" TIMESTAMP " " SUMMARY "\n"
//   (verbose only) "\n" "[REQUEST]\n" REQUEST "\n\n" "[RESPONSE]\n" RESPONSE "\n\n"
//   "*\r\n"
//
// with TIMESTAMP the current UTC time as "%Y-%m-%dT%H:%M:%SZ". The file holds exactly these
// bytes: line feeds are not translated to CR LF (so the request and response texts keep their
// own line ends byte for byte, and Linux tools read the log as written). The file is opened for
// appending (created with mode 0640 when missing) at the start of a processing run and closed
// at its end; records of one run follow each other whole.
//
// Symbolic links: a link in the last component of the path is followed only when root or the
// process's own user (envoyd's user) owns the link, as fs.protected_symlinks would have it in a
// sticky directory. Each link of a chain must pass (at most kMaxLogLinks of them); the other
// components of the path are followed as usual. So a link that someone else planted where the
// log is expected cannot make envoyd append request texts to a file of its choosing.
//
// Failures leave the log closed and the run's records are skipped; a failed write loses the
// record. Neither affects the requests. A missing directory is silent. A refused link, and a
// file the process may not write (permission, read-only file system: the paths the service's
// confinement leaves writable), are reported to the system log once, when the failure begins
// (after the first Open, or after an Open that succeeded); the texts are below.
//
// Threads: used only by its session's step in hand (one worker of the pool at a time), and
// closed by the session's destructor when still open.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "mime/Clock.h"
#include "platform/FileSystem.h"

namespace envoy {

// The system log texts of the transaction log (LogEvent).
inline constexpr const char* kLogLinkRefusedText =
    "Error: transaction log <%s> not opened: the symbolic link <%s> belongs to user %u, "
    "neither root nor envoyd's user.";
inline constexpr const char* kLogNotWritableText =
    "Error: transaction log <%s> cannot be opened: %s.";

class TransactionLog {
 public:
  // `clock` (not owned, outlives the log) supplies the time of each record; nullptr reads the
  // system clock.
  // `file_system` (not owned, outlives the log) opens and writes the file; nullptr: the real one.
  TransactionLog(std::string path, bool logging_enabled, bool verbose,
                 const Clock* clock = nullptr, FileSystem* file_system = nullptr);
  ~TransactionLog();
  TransactionLog(const TransactionLog&) = delete;
  TransactionLog& operator=(const TransactionLog&) = delete;

  // Opens the file for appending when logging is enabled (FileSystem::OpenLog, with the
  // process's effective user). On failure the log stays closed; the failures named above are reported.
  void Open();

  // Appends one record when logging is enabled and the file is open.
  void WriteRecord(std::string_view summary_line, std::string_view request,
                   std::string_view response);

  // Flushes and closes the file when it is open.
  void Close();

  bool IsOpen() const { return file_ != nullptr; }

 private:
  void Put(std::string_view text);
  void Flush();

  const std::string path_;
  const bool logging_enabled_;
  const bool verbose_;
  const Clock* clock_;
  FileSystem* const file_system_;
  std::unique_ptr<File> file_;
  // A failure was reported and no Open has succeeded since.
  bool failure_reported_ = false;
};

}  // namespace envoy
