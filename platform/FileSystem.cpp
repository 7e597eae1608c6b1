#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/DescriptorBudget.h"
#include "platform/Paths.h"

namespace envoy {
namespace {

// Appends of less than this are gathered before they reach the system.
constexpr size_t kAppendBuffer = 64 * 1024;

std::string ErrorText(const char* what, const std::string& path, int error = errno) {
  std::string text = std::string(what) + " " + path + ": " + std::strerror(error);
  // The process's open files are used up: said once, for the administrator to raise them.
  if (error == EMFILE || error == ENFILE) DescriptorBudget::Global().NoteExhausted(text);
  return text;
}

class PosixFile : public File {
 public:
  // Appends go after what the file holds.
  PosixFile(std::string path, int fd, uint64_t size, bool append_only = false)
      : path_(std::move(path)), fd_(fd), append_only_(append_only), size_(size), written_(size) {}
  ~PosixFile() override {
    std::string ignored;
    if (fd_ >= 0) Close(&ignored);
  }

  bool Append(std::string_view data, std::string* err) override {
    if (!IsOpen(err)) return false;
    if (buffer_.size() + data.size() > kAppendBuffer) {
      if (!Flush(err)) return false;
      if (data.size() >= kAppendBuffer) {
        if (!WriteAll(written_, data, err, &written_)) {
          LoseUnwritten();
          return false;
        }
        size_ = written_;
        return true;
      }
    }
    buffer_.append(data);
    size_ += data.size();
    return true;
  }

  bool WriteAt(uint64_t offset, std::string_view data, std::string* err) override {
    if (!IsOpen(err)) return false;
    if (offset >= written_ && offset - written_ + data.size() <= buffer_.size()) {
      // Within the appends not yet handed over: changed in the buffer, no system call.
      buffer_.replace(static_cast<size_t>(offset - written_), data.size(), data);
      return true;
    }
    if (!Flush(err)) return false;
    uint64_t end = 0;
    if (!WriteAll(offset, data, err, &end)) {
      if (offset + data.size() > written_) LoseUnwritten();
      return false;
    }
    if (end > size_) size_ = written_ = end;
    return true;
  }

  bool ReadAt(uint64_t offset, size_t length, std::string* data, std::string* err) override {
    if (!Flush(err)) return false;
    data->resize(length);
    size_t done = 0;
    while (done < length) {
      ssize_t n = pread(fd_, data->data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *err = ErrorText("cannot read", path_);
        return false;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    data->resize(done);
    return true;
  }

  bool Flush(std::string* err) override {
    if (!IsOpen(err)) return false;
    if (buffer_.empty()) return true;
    bool written = WriteAll(written_, buffer_, err, &written_);
    buffer_.clear();
    if (!written) LoseUnwritten();
    return written;
  }

  bool Sync(std::string* err) override {
    if (!Flush(err)) return false;
    if (fdatasync(fd_) != 0) {
      *err = ErrorText("cannot sync", path_);
      return false;
    }
    return true;
  }

  bool StartWriteback(std::string* err) override {
    if (!Flush(err)) return false;
    if (sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
      *err = ErrorText("cannot write back", path_);
      return false;
    }
    return true;
  }

  bool Truncate(uint64_t size, std::string* err) override {
    if (!IsOpen(err)) return false;
    if (size >= size_) return true;
    if (size >= written_) {
      buffer_.resize(static_cast<size_t>(size - written_));
      size_ = size;
      return true;
    }
    buffer_.clear();
    size_ = written_;
    if (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      *err = ErrorText("cannot truncate", path_);
      return false;
    }
    size_ = written_ = size;
    return true;
  }

  uint64_t Size() const override { return size_; }

  bool Close(std::string* err) override {
    if (!IsOpen(err)) return false;
    bool flushed = Flush(err);
    bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (flushed && !closed) *err = ErrorText("cannot write", path_);
    return flushed && closed;
  }

  const std::string& path() const override { return path_; }

 private:
  bool IsOpen(std::string* err) const {
    if (fd_ >= 0) return true;
    *err = ErrorText("cannot use", path_, EBADF);
    return false;
  }

  // After a write that failed (a full disk, an I/O error) the appends that did not reach the
  // system are gone, and so is whatever part of the failed write landed past the last good
  // byte: the file is cut back there, so that its size, the buffer and the disk agree again
  // and the next append lands right after what was written whole. A log opened for appending
  // by others too is never cut; its size is read again instead.
  void LoseUnwritten() {
    buffer_.clear();
    struct stat status {};
    if (!append_only_ && ftruncate(fd_, static_cast<off_t>(written_)) == 0) {
      size_ = written_;
    } else if (fstat(fd_, &status) == 0) {
      size_ = written_ = static_cast<uint64_t>(status.st_size);
    } else {
      size_ = written_;
    }
  }

  // Writes all of `data` at `offset`; *end is the offset after it.
  bool WriteAll(uint64_t offset, std::string_view data, std::string* err, uint64_t* end) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n =
          pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *err = ErrorText("cannot write", path_, n == 0 ? ENOSPC : errno);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    *end = offset + done;
    return true;
  }

  const std::string path_;
  int fd_;
  const bool append_only_;  // O_APPEND: others may write at the end too
  uint64_t size_;           // written_ plus the buffer
  uint64_t written_;        // where the buffer goes
  std::string buffer_;
};

// The descriptor of `path` opened for appending by OpenLog's rule, or -1 with *failure set.
int OpenLogDescriptor(const std::string& path, unsigned permissions, uid_t own_uid,
                      LogOpenFailure* failure) {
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
        openat(dir_fd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, permissions);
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

class Posix : public FileSystem {
 public:
  bool OpenLog(const std::string& path, unsigned permissions, uid_t own_uid,
               std::unique_ptr<File>* file, LogOpenFailure* failure) override {
    const int fd = OpenLogDescriptor(path, permissions, own_uid, failure);
    if (fd < 0) return false;
    struct stat status {};
    if (fstat(fd, &status) != 0) {
      failure->error = errno;
      ::close(fd);
      return false;
    }
    *file = std::make_unique<PosixFile>(path, fd, static_cast<uint64_t>(status.st_size),
                                        /*append_only=*/true);
    return true;
  }

  bool OpenFile(const std::string& path, OpenMode mode, unsigned permissions,
                std::unique_ptr<File>* file, std::string* err) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kCreateNew:
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
      case OpenMode::kOpenExisting:
        flags |= O_RDWR;
        break;
      case OpenMode::kReadOnly:
        flags |= O_RDONLY;
        break;
      case OpenMode::kAppendCreate:
        flags |= O_RDWR | O_CREAT;
        break;
    }
    int fd = open(path.c_str(), flags, permissions);
    if (fd < 0) {
      *err = ErrorText(mode == OpenMode::kCreateNew ? "cannot create" : "cannot open", path);
      return false;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
      *err = ErrorText("cannot open", path);
      ::close(fd);
      return false;
    }
    *file = std::make_unique<PosixFile>(path, fd, static_cast<uint64_t>(status.st_size));
    return true;
  }

  bool RenameFile(const std::string& from, const std::string& to, std::string* err) override {
    if (rename(from.c_str(), to.c_str()) != 0) {
      *err = ErrorText("cannot rename", from);
      return false;
    }
    return true;
  }

  bool RemoveFile(const std::string& path, std::string* err) override {
    if (unlink(path.c_str()) != 0) {
      *err = ErrorText("cannot remove", path);
      return false;
    }
    return true;
  }

  bool ListDirectory(const std::string& directory, std::vector<std::string>* names,
                     std::string* err) override {
    names->clear();
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
      *err = ErrorText("cannot read", directory);
      return false;
    }
    while (dirent* item = readdir(dir)) {
      if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) {
        names->emplace_back(item->d_name);
      }
    }
    closedir(dir);
    return true;
  }

  bool MakeDirectories(const std::string& directory, unsigned permissions,
                       std::string* err) override {
    return envoy::MakeDirectories(directory, permissions, err);
  }

  bool SyncDirectory(const std::string& directory, std::string* err) override {
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      *err = ErrorText("cannot open", directory);
      return false;
    }
    bool synced = fsync(fd) == 0;
    if (!synced) *err = ErrorText("cannot sync", directory);
    ::close(fd);
    return synced;
  }
};

}  // namespace

bool FileSystem::ReadFile(const std::string& path, std::string* contents, std::string* err) {
  std::unique_ptr<File> file;
  if (!OpenFile(path, OpenMode::kReadOnly, 0, &file, err)) return false;
  return file->ReadAt(0, file->Size(), contents, err);
}

bool FileSystem::KindOf(const std::string& path, PathKind* kind, std::string* err) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) {
      *err = ErrorText("cannot look at", path);
      return false;
    }
    *kind = PathKind::kMissing;
  } else {
    *kind = S_ISREG(status.st_mode) ? PathKind::kFile : PathKind::kOther;
  }
  return true;
}

bool FileSystem::ModifiedAt(const std::string& path, int64_t* seconds, std::string* err) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    *err = ErrorText("cannot look at", path);
    return false;
  }
  *seconds = static_cast<int64_t>(status.st_mtime);
  return true;
}

FileSystem* PosixFileSystem() {
  static Posix* posix = new Posix;
  return posix;
}

}  // namespace envoy
