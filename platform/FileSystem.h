// FileSystem: the few file operations that the spool and the transaction log make, behind one
// small interface, so that tests can put a file system in its place that fails on demand.
//
// A File is one open file. Append writes at the end through a buffer of the File's own (so many
// small appends cost one system call); WriteAt and ReadAt address the file by offset and see
// what Append wrote before them (a WriteAt within the buffered appends changes the buffer). Sync makes the file's data durable (fdatasync): what Append and
// WriteAt wrote before it survives a power loss once it returns true. StartWriteback hands the
// written data to the disk without waiting for it, so a later Sync has less to do. Every
// operation returns false with *err saying why (the operation, the path, the system's error
// text). A write the system refuses (a full disk, an I/O error) loses the appends that had not
// reached it yet, and the file is cut back to the end of what was written whole: afterwards
// Size() is what the file holds, and the next Append goes right after it. What a failed WriteAt
// inside the file left at that place is unknown.
//
// OpenLog opens a log for appending with the rule for symbolic links that a daemon writing where
// others may create names needs (see there); its failures say why in a LogOpenFailure.
//
// The FileSystem's operations act on paths. RemoveFile and RenameFile are durable only after
// SyncDirectory of the directory that holds the name.
//
// Threads: a File is used by one thread at a time. The FileSystem itself may be used by several
// threads at once (the POSIX one holds no state).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace envoy {

class File {
 public:
  virtual ~File() = default;

  // Writes `data` at the end of the file (buffered; see Flush).
  virtual bool Append(std::string_view data, std::string* err) = 0;
  // Writes `data` at `offset`, after the buffered appends.
  virtual bool WriteAt(uint64_t offset, std::string_view data, std::string* err) = 0;
  // Reads up to `length` bytes at `offset` into *data (fewer at the end of the file).
  virtual bool ReadAt(uint64_t offset, size_t length, std::string* data, std::string* err) = 0;
  // Hands the buffered appends to the system.
  virtual bool Flush(std::string* err) = 0;
  // Flush, then makes the data durable.
  virtual bool Sync(std::string* err) = 0;
  // Flush, then starts writing the data to the disk without waiting for it.
  virtual bool StartWriteback(std::string* err) = 0;
  // Cuts the file to `size` bytes (at most its size), the buffered appends included; the next
  // Append goes there.
  virtual bool Truncate(uint64_t size, std::string* err) = 0;
  // The size of the file, the buffered appends included.
  virtual uint64_t Size() const = 0;
  // Flush and close; later calls fail. The destructor closes a file that is still open
  // (losing a failure).
  virtual bool Close(std::string* err) = 0;
  virtual const std::string& path() const = 0;
};

// The longest chain of symbolic links OpenLog follows to a log file.
inline constexpr int kMaxLogLinks = 8;

// Why OpenLog failed.
struct LogOpenFailure {
  int error = 0;              // errno of the failed step
  bool link_refused = false;  // a link of someone else: `link` is it, `link_owner` its owner
  std::string link;
  uid_t link_owner = 0;
};

class FileSystem {
 public:
  enum class OpenMode {
    kCreateNew,     // the file must not exist yet; it is made with the given mode
    kOpenExisting,  // read and write an existing file
    kReadOnly,      // read an existing file
    kAppendCreate,  // append to the file, made with the given mode when missing
  };

  virtual ~FileSystem() = default;

  virtual bool OpenFile(const std::string& path, OpenMode mode, unsigned permissions,
                        std::unique_ptr<File>* file, std::string* err) = 0;
  // Opens `path` for appending (O_APPEND: every write goes to the end, whoever else appends),
  // made with `permissions` when missing. A symbolic link in the last component is followed
  // only when uid 0 or `own_uid` owns it, as fs.protected_symlinks would have it in a sticky
  // directory; each link of a chain must pass (at most kMaxLogLinks). The other components of
  // the path are followed as usual. false: *failure says why.
  virtual bool OpenLog(const std::string& path, unsigned permissions, uid_t own_uid,
                       std::unique_ptr<File>* file, LogOpenFailure* failure) = 0;
  // The whole file in *contents.
  virtual bool ReadFile(const std::string& path, std::string* contents, std::string* err);
  // What `path` names, without following a symbolic link in its last component.
  enum class PathKind {
    kMissing,
    kFile,   // a regular file
    kOther,  // a directory, a symbolic link, a pipe, a socket or a device
  };
  virtual bool KindOf(const std::string& path, PathKind* kind, std::string* err);
  // When the file `path` was last modified (seconds since the epoch; links followed).
  virtual bool ModifiedAt(const std::string& path, int64_t* seconds, std::string* err);
  virtual bool RenameFile(const std::string& from, const std::string& to, std::string* err) = 0;
  virtual bool RemoveFile(const std::string& path, std::string* err) = 0;
  // The names in `directory` (without "." and ".."), in no particular order.
  virtual bool ListDirectory(const std::string& directory, std::vector<std::string>* names,
                             std::string* err) = 0;
  // Creates `directory` and its missing parents with `permissions`; true when it exists.
  virtual bool MakeDirectories(const std::string& directory, unsigned permissions,
                               std::string* err) = 0;
  // Makes the names in `directory` durable (renames and removals in it).
  virtual bool SyncDirectory(const std::string& directory, std::string* err) = 0;
};

// The real file system. Never destroyed.
FileSystem* PosixFileSystem();

}  // namespace envoy
