/*
 * Frames each processed request as text and appends it through a FileSystem that the caller can
 * replace. Open fills file_, and a null file_ means closed, so WriteRecord and Close do nothing
 * after a failed Open. Put and Flush make no such check themselves and rely on WriteRecord having
 * made it. Errors of writing and closing are dropped.
 */
#include "session/TransactionLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/LogEvent.h"

namespace envoy {
namespace {

constexpr char kRecordOpening[] = "*\r\n\r\n";
constexpr char kRecordClosing[] = "*\r\n";
constexpr char kRequestHeading[] = "[REQUEST]";
constexpr char kResponseHeading[] = "[RESPONSE]";
constexpr char kTimeStampFormat[] = "%Y-%m-%dT%H:%M:%SZ";

}  // namespace

TransactionLog::TransactionLog(std::string path, bool logging_enabled, bool verbose,
                               const Clock* clock, FileSystem* file_system)
    : path_(std::move(path)),
      logging_enabled_(logging_enabled),
      verbose_(verbose),
      clock_(clock ? clock : &SystemClock()),
      file_system_(file_system ? file_system : PosixFileSystem()) {}

TransactionLog::~TransactionLog() { Close(); }

void TransactionLog::Open() {
  if (!logging_enabled_ || file_ || path_.empty()) return;
  LogOpenFailure failure;
  if (file_system_->OpenLog(path_, 0640, geteuid(), &file_, &failure)) {
    failure_reported_ = false;
    return;
  }
  // WriteRecord and Close look only at file_, so it must be null here whatever OpenLog left in it.
  file_.reset();
  if (failure_reported_) return;
  if (failure.link_refused) {
    LogEvent(kLogLinkRefusedText, path_.c_str(), failure.link.c_str(),
             static_cast<unsigned>(failure.link_owner));
    // An error that matches neither branch, such as ENOENT, leaves the flag unset, so a later
    // EACCES is still reported.
    failure_reported_ = true;
  } else if (failure.error == EACCES || failure.error == EPERM || failure.error == EROFS) {
    LogEvent(kLogNotWritableText, path_.c_str(), std::strerror(failure.error));
    failure_reported_ = true;
  }
}

void TransactionLog::Put(std::string_view text) {
  // A failed write loses the record (the rest of it is still tried); the requests go on.
  std::string ignored;
  file_->Append(text, &ignored);
}

void TransactionLog::Flush() {
  std::string ignored;
  file_->Flush(&ignored);
}

void TransactionLog::WriteRecord(std::string_view summary_line, std::string_view request,
                                 std::string_view response) {
  if (!logging_enabled_ || !file_) return;
  const std::time_t now = static_cast<std::time_t>(clock_->Now());
  std::tm utc{};
  char stamp[64] = "";
  // gmtime_r gives null when the year does not fit its field; the stamp then stays empty and the
  // record is still written.
  if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, kTimeStampFormat, &utc);

  Put(kRecordOpening);
  Put(stamp);
  Put(" ");
  Put(summary_line);
  Put("\n");
  Flush();
  if (verbose_) {
    // Flushed after each line feed, so a record stands in the file as far as it was written.
    auto line_end = [this] {
      Put("\n");
      Flush();
    };
    line_end();
    Put(kRequestHeading);
    line_end();
    Put(request);
    line_end();
    line_end();
    Put(kResponseHeading);
    line_end();
    Put(response);
    line_end();
    line_end();
  }
  // No Flush follows, so the mark may reach the file only with the next record's first Flush or
  // with Close.
  Put(kRecordClosing);
}

void TransactionLog::Close() {
  if (!file_) return;
  std::string ignored;
  file_->Close(&ignored);
  file_.reset();
}

}  // namespace envoy
