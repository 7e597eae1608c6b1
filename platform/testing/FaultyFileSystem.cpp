/*
 * Puts a check before calls to a real file system: a method first asks Allow, which counts and
 * traces the operation and decides whether it fails, and goes on to the real one only when
 * allowed. Opened files come back wrapped in FaultyFile, which asks the same Allow and holds
 * appended bytes until a later call passes them on. The wrapper keeps a plain pointer to the
 * FaultyFileSystem, which must outlive its files, since even their destructor uses it.
 */
#include "platform/testing/FaultyFileSystem.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace envoy::testing {
namespace {

// Indexed by the value of Op, so the names must keep the order of the enum.
const char* const kOpNames[] = {"Open",   "Append",    "WriteAt",         "Read",
                                "Sync",   "Writeback", "Close",           "Rename",
                                "Remove", "List",      "MakeDirectories", "SyncDirectory",
                                "Truncate"};

using Op = FaultyFileSystem::Op;

// Keeps appends in a buffer of its own, as the real File does, so that a crash loses them; they
// reach the real file with the next operation that is allowed.
class FaultyFile : public File {
 public:
  FaultyFile(FaultyFileSystem* fs, std::unique_ptr<File> base) : fs_(fs), base_(std::move(base)) {}

  // A refused append loses the appends before it that had not reached the file either, as a
  // real write the disk refuses does.
  bool Append(std::string_view data, std::string* err) override {
    if (!fs_->Allow(Op::kAppend, path(), err)) {
      buffer_.clear();
      return false;
    }
    buffer_.append(data);
    return true;
  }
  bool WriteAt(uint64_t offset, std::string_view data, std::string* err) override {
    // The order matters: the operation is counted and may be refused, then the buffered appends
    // reach the file, and only then does the write run on top of them.
    return fs_->Allow(Op::kWriteAt, path(), err) && Pass(err) && base_->WriteAt(offset, data, err);
  }
  bool ReadAt(uint64_t offset, size_t length, std::string* data, std::string* err) override {
    return fs_->Allow(Op::kRead, path(), err) && Pass(err) &&
           base_->ReadAt(offset, length, data, err);
  }
  bool Flush(std::string* err) override {
    // A flush is neither counted nor traced before the crash; after it, Allow is called, as for an
    // Append, to supply the refusal and its text.
    if (fs_->Crashed()) return fs_->Allow(Op::kAppend, path(), err);
    return Pass(err);
  }
  bool Sync(std::string* err) override {
    return fs_->Allow(Op::kSync, path(), err) && Pass(err) && base_->Sync(err);
  }
  bool StartWriteback(std::string* err) override {
    return fs_->Allow(Op::kWriteback, path(), err) && Pass(err) && base_->StartWriteback(err);
  }
  bool Truncate(uint64_t size, std::string* err) override {
    return fs_->Allow(Op::kTruncate, path(), err) && Pass(err) && base_->Truncate(size, err);
  }
  uint64_t Size() const override { return base_->Size() + buffer_.size(); }
  bool Close(std::string* err) override {
    if (!fs_->Allow(Op::kClose, path(), err)) {
      // The buffered appends are lost, but the real file is still closed.
      buffer_.clear();
      base_->Close(err);
      return false;
    }
    return Pass(err) && base_->Close(err);
  }
  const std::string& path() const override { return base_->path(); }

  ~FaultyFile() override {
    // Without a crash, appends left in the buffer still reach the file here, uncounted.
    if (fs_->Crashed()) buffer_.clear();
    std::string ignored;
    Pass(&ignored);
  }

 private:
  bool Pass(std::string* err) {
    // The buffer is emptied before the append is tried, so data that fails is not tried again by a
    // later call.
    std::string data = std::move(buffer_);
    buffer_.clear();
    return data.empty() || (base_->Append(data, err) && base_->Flush(err));
  }

  FaultyFileSystem* fs_;
  std::unique_ptr<File> base_;
  std::string buffer_;
};

}  // namespace

void FaultyFileSystem::FailAt(Op op, int nth, int error, std::string path_part) {
  std::lock_guard<std::mutex> guard(mutex_);
  failures_.push_back(Failure{op, nth, error, std::move(path_part)});
}

void FaultyFileSystem::CrashAfter(int operations) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Counted from what is traced so far: with 4 operations traced, CrashAfter(2) stores 6, so the
  // 5th and 6th can pass and the 7th, which makes the trace 7 long, is the first to fail.
  crash_after_ = static_cast<int>(trace_.size()) + operations;
}

void FaultyFileSystem::Reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (int& count : counts_) count = 0;
  trace_.clear();
  failures_.clear();
  crash_after_ = -1;
}

bool FaultyFileSystem::Allow(Op op, const std::string& path, std::string* err, int* error_out) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++counts_[static_cast<size_t>(op)];
  // Traced before CrashedLocked looks at the length, so the operation counts itself; refused ones
  // are traced too.
  trace_.push_back(std::string(kOpNames[static_cast<size_t>(op)]) + " " + path);
  int error = 0;
  if (CrashedLocked()) error = EIO;
  for (Failure& failure : failures_) {
    // Each matching failure counts down even when the error is already set. With nth 2, remaining
    // drops to 1 and the operation passes, then to 0 and it fails; at 0 the entry is spent.
    if (failure.op != op || failure.remaining <= 0) continue;
    if (path.find(failure.path_part) == std::string::npos) continue;
    if (--failure.remaining == 0 && error == 0) error = failure.error;
  }
  if (error == 0) return true;
  if (error_out != nullptr) *error_out = error;
  *err = std::string("cannot ") + kOpNames[static_cast<size_t>(op)] + " " + path + ": " +
         std::strerror(error);
  return false;
}

bool FaultyFileSystem::OpenFile(const std::string& path, OpenMode mode, unsigned permissions,
                                std::unique_ptr<File>* file, std::string* err) {
  std::unique_ptr<File> base;
  if (!Allow(Op::kOpen, path, err) || !base_->OpenFile(path, mode, permissions, &base, err)) {
    return false;
  }
  *file = std::make_unique<FaultyFile>(this, std::move(base));
  return true;
}

bool FaultyFileSystem::OpenLog(const std::string& path, unsigned permissions, uid_t own_uid,
                               std::unique_ptr<File>* file, LogOpenFailure* failure) {
  std::string err;
  std::unique_ptr<File> base;
  if (!Allow(Op::kOpen, path, &err, &failure->error) ||
      !base_->OpenLog(path, permissions, own_uid, &base, failure)) {
    return false;
  }
  *file = std::make_unique<FaultyFile>(this, std::move(base));
  return true;
}

bool FaultyFileSystem::RenameFile(const std::string& from, const std::string& to,
                                  std::string* err) {
  // Failures are matched against the old name only.
  return Allow(Op::kRename, from, err) && base_->RenameFile(from, to, err);
}

bool FaultyFileSystem::RemoveFile(const std::string& path, std::string* err) {
  return Allow(Op::kRemove, path, err) && base_->RemoveFile(path, err);
}

bool FaultyFileSystem::ListDirectory(const std::string& directory, std::vector<std::string>* names,
                                     std::string* err) {
  return Allow(Op::kList, directory, err) && base_->ListDirectory(directory, names, err);
}

bool FaultyFileSystem::MakeDirectories(const std::string& directory, unsigned permissions,
                                       std::string* err) {
  return Allow(Op::kMakeDirectories, directory, err) &&
         base_->MakeDirectories(directory, permissions, err);
}

bool FaultyFileSystem::SyncDirectory(const std::string& directory, std::string* err) {
  return Allow(Op::kSyncDirectory, directory, err) && base_->SyncDirectory(directory, err);
}

}  // namespace envoy::testing
