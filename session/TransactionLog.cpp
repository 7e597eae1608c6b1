#include "session/TransactionLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <utility>

namespace envoy {
namespace {

constexpr char kRecordOpening[] = "*\r\n\r\n";
constexpr char kRecordClosing[] = "*\r\n";
constexpr char kRequestHeading[] = "[REQUEST]";
constexpr char kResponseHeading[] = "[RESPONSE]";
constexpr char kTimeStampFormat[] = "%Y-%m-%dT%H:%M:%SZ";

}  // namespace

TransactionLog::TransactionLog(std::string path, bool logging_enabled, bool verbose,
                               const Clock* clock)
    : path_(std::move(path)),
      logging_enabled_(logging_enabled),
      verbose_(verbose),
      clock_(clock ? clock : &SystemClock()) {}

TransactionLog::~TransactionLog() { Close(); }

void TransactionLog::Open() {
  if (!logging_enabled_ || file_ || path_.empty()) return;
  const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return;
  file_ = fdopen(fd, "a");
  if (!file_) close(fd);
}

void TransactionLog::Put(std::string_view text) { std::fwrite(text.data(), 1, text.size(), file_); }

void TransactionLog::WriteRecord(std::string_view summary_line, std::string_view request,
                                 std::string_view response) {
  if (!logging_enabled_ || !file_) return;
  const std::time_t now = static_cast<std::time_t>(clock_->Now());
  std::tm utc{};
  char stamp[64] = "";
  if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, kTimeStampFormat, &utc);

  Put(kRecordOpening);
  Put(stamp);
  Put(" ");
  Put(summary_line);
  Put("\n");
  std::fflush(file_);
  if (verbose_) {
    // Flushed after each line feed, so a record stands in the file as far as it was written.
    auto line_end = [this] {
      Put("\n");
      std::fflush(file_);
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
  Put(kRecordClosing);
}

void TransactionLog::Close() {
  if (!file_) return;
  std::fflush(file_);
  std::fclose(file_);
  file_ = nullptr;
}

}  // namespace envoy
