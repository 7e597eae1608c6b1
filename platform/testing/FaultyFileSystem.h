// FaultyFileSystem: a FileSystem for tests that passes every operation to a real one and fails
// the ones it is told to.
//
// Operations are counted by kind. FailAt makes the nth operation of a kind (whose path holds a
// given text) fail with an errno of the test's choosing; CrashAfter makes every operation after
// the first n fail, as if the process had died there: what was done before stays on the disk,
// nothing later reaches it (appends still in a File's buffer are lost too, as they would be).
// Trace lists every operation in order ("Sync /path"), so a test can pick its crash points.
//
// Threads: any (a session's threads share one); the counters, the trace and the failures asked
// for are guarded by a mutex. A File of it is used by one thread at a time, as any File.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace envoy::testing {

class FaultyFileSystem : public FileSystem {
 public:
  enum class Op {
    kOpen,
    kAppend,
    kWriteAt,
    kRead,
    kSync,
    kWriteback,
    kClose,
    kRename,
    kRemove,
    kList,
    kMakeDirectories,
    kSyncDirectory,
    kTruncate,
  };

  explicit FaultyFileSystem(FileSystem* base = PosixFileSystem()) : base_(base) {}

  // The `nth` (from 1) operation of kind `op` from now on whose path contains `path_part`
  // fails with `error`.
  void FailAt(Op op, int nth, int error, std::string path_part = "");
  // Every operation after the next `operations` fails (with EIO).
  void CrashAfter(int operations);
  // Forgets the failures asked for, the counts and the trace.
  void Reset();

  int Count(Op op) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return counts_[static_cast<size_t>(op)];
  }
  int Operations() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(trace_.size());
  }
  std::vector<std::string> Trace() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return trace_;
  }
  bool Crashed() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return CrashedLocked();
  }

  bool OpenFile(const std::string& path, OpenMode mode, unsigned permissions,
                std::unique_ptr<File>* file, std::string* err) override;
  // Counted as an Open; a failure asked for gives its errno in failure->error.
  bool OpenLog(const std::string& path, unsigned permissions, uid_t own_uid,
               std::unique_ptr<File>* file, LogOpenFailure* failure) override;
  bool RenameFile(const std::string& from, const std::string& to, std::string* err) override;
  bool RemoveFile(const std::string& path, std::string* err) override;
  bool ListDirectory(const std::string& directory, std::vector<std::string>* names,
                     std::string* err) override;
  bool MakeDirectories(const std::string& directory, unsigned permissions,
                       std::string* err) override;
  bool SyncDirectory(const std::string& directory, std::string* err) override;

  // Counts the operation; false (with *err set, and *error the errno when given) when it is to
  // fail.
  bool Allow(Op op, const std::string& path, std::string* err, int* error = nullptr);

 private:
  struct Failure {
    Op op;
    int remaining;  // operations of its kind and path still to pass
    int error;
    std::string path_part;
  };

  bool CrashedLocked() const {
    return crash_after_ >= 0 && static_cast<int>(trace_.size()) > crash_after_;
  }

  FileSystem* base_;
  mutable std::mutex mutex_;  // guards what follows
  int counts_[13] = {};
  std::vector<std::string> trace_;
  std::vector<Failure> failures_;
  int crash_after_ = -1;
};

}  // namespace envoy::testing
