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
// Failures are silent: a file that cannot be opened leaves the log closed and the run's records
// are skipped; a failed write loses the record. Neither affects the requests.
//
// Threads: used only by its session's processing thread (and closed by the session's
// destructor when still open).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "mime/Clock.h"

namespace envoy {

class TransactionLog {
 public:
  // `clock` (not owned, outlives the log) supplies the time of each record; nullptr reads the
  // system clock.
  TransactionLog(std::string path, bool logging_enabled, bool verbose,
                 const Clock* clock = nullptr);
  ~TransactionLog();
  TransactionLog(const TransactionLog&) = delete;
  TransactionLog& operator=(const TransactionLog&) = delete;

  // Opens the file for appending when logging is enabled; silent on failure.
  void Open();

  // Appends one record when logging is enabled and the file is open.
  void WriteRecord(std::string_view summary_line, std::string_view request,
                   std::string_view response);

  // Flushes and closes the file when it is open.
  void Close();

  bool IsOpen() const { return file_ != nullptr; }

 private:
  void Put(std::string_view text);

  const std::string path_;
  const bool logging_enabled_;
  const bool verbose_;
  const Clock* clock_;
  std::FILE* file_ = nullptr;
};

}  // namespace envoy
