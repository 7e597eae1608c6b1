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
                               const Clock* clock)
    : path_(std::move(path)),
      logging_enabled_(logging_enabled),
      verbose_(verbose),
      clock_(clock ? clock : &SystemClock()) {}

TransactionLog::~TransactionLog() { Close(); }

int OpenLogFile(const std::string& path, uid_t own_uid, LogOpenFailure* failure) {
  std::string current = path;
  for (int links = 0;; ++links) {
    const size_t slash = current.rfind('/');
    const std::string directory =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : current.substr(0, slash));
    const std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
    // The directory is held open, so the link examined below and the file opened through it
    // are in the same place, whatever happens to the path meanwhile.
    const int dir_fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
      failure->error = errno;
      return -1;
    }
    const int fd =
        openat(dir_fd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd >= 0 || errno != ELOOP) {
      failure->error = errno;
      close(dir_fd);
      return fd;
    }
    // The last component is a symbolic link. Its owner is read from the link itself (an
    // O_PATH descriptor of the link), and so is the target, so the two cannot disagree.
    const int link_fd = openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    char target[4096];
    ssize_t length = -1;
    if (link_fd >= 0 && fstat(link_fd, &st) == 0) {
      if (S_ISLNK(st.st_mode) && st.st_uid != 0 && st.st_uid != own_uid) {
        close(link_fd);
        close(dir_fd);
        failure->error = ELOOP;
        failure->link_refused = true;
        failure->link = current;
        failure->link_owner = st.st_uid;
        return -1;
      }
      length = readlinkat(link_fd, "", target, sizeof target);
    }
    failure->error = errno;
    if (link_fd >= 0) close(link_fd);
    close(dir_fd);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return -1;
    if (links + 1 >= kMaxLogLinks) {
      failure->error = ELOOP;
      return -1;
    }
    std::string next(target, static_cast<size_t>(length));
    current = next[0] == '/' ? next : directory + "/" + next;
  }
}

void TransactionLog::Open() {
  if (!logging_enabled_ || file_ || path_.empty()) return;
  LogOpenFailure failure;
  const int fd = OpenLogFile(path_, geteuid(), &failure);
  if (fd >= 0) {
    file_ = fdopen(fd, "a");
    if (!file_) {
      close(fd);
      return;
    }
    failure_reported_ = false;
    return;
  }
  if (failure_reported_) return;
  if (failure.link_refused) {
    LogEvent(kLogLinkRefusedText, path_.c_str(), failure.link.c_str(),
             static_cast<unsigned>(failure.link_owner));
    failure_reported_ = true;
  } else if (failure.error == EACCES || failure.error == EPERM || failure.error == EROFS) {
    LogEvent(kLogNotWritableText, path_.c_str(), std::strerror(failure.error));
    failure_reported_ = true;
  }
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
