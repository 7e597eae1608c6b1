#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/testing/FaultyFileSystem.h"
#include "platform/testing/ScratchDirectory.h"

namespace envoy {
namespace {

using testing::FaultyFileSystem;
using testing::ScratchDirectory;
using OpenMode = FileSystem::OpenMode;

std::vector<std::string> Names(FileSystem* fs, const std::string& directory) {
  std::vector<std::string> names;
  std::string error;
  EXPECT_TRUE(fs->ListDirectory(directory, &names, &error)) << error;
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PosixFileSystemTest, AppendsWritesAtOffsetsAndReadsBack) {
  ScratchDirectory scratch;
  FileSystem* fs = PosixFileSystem();
  std::string error;
  const std::string dir = scratch.Path("a/b");
  ASSERT_TRUE(fs->MakeDirectories(dir, 0700, &error)) << error;
  std::unique_ptr<File> file;
  ASSERT_TRUE(fs->OpenFile(dir + "/f", OpenMode::kCreateNew, 0600, &file, &error)) << error;
  EXPECT_FALSE(fs->OpenFile(dir + "/f", OpenMode::kCreateNew, 0600, &file, &error));
  EXPECT_EQ(error, "cannot create " + dir + "/f: File exists");
  ASSERT_TRUE(fs->OpenFile(dir + "/f", OpenMode::kOpenExisting, 0, &file, &error));

  // Appends stay in the buffer until an operation needs them; a large one goes straight out.
  ASSERT_TRUE(file->Append("hello ", &error));
  ASSERT_TRUE(file->Append(std::string(100000, 'x'), &error));
  ASSERT_TRUE(file->Append("end", &error));
  EXPECT_EQ(file->Size(), 100009u);
  ASSERT_TRUE(file->WriteAt(100006, "E", &error)) << "within the buffered appends";
  ASSERT_TRUE(file->WriteAt(0, "HE", &error)) << error;
  std::string data;
  ASSERT_TRUE(file->ReadAt(100003, 100, &data, &error));
  EXPECT_EQ(data, "xxxEnd") << "short at the end of the file";
  ASSERT_TRUE(file->Sync(&error)) << error;
  ASSERT_TRUE(file->StartWriteback(&error)) << error;
  ASSERT_TRUE(file->Close(&error));
  EXPECT_FALSE(file->Append("x", &error)) << "closed";

  ASSERT_TRUE(fs->ReadFile(dir + "/f", &data, &error));
  EXPECT_EQ(data.substr(0, 8), "HEllo xx");
  ASSERT_TRUE(fs->OpenFile(dir + "/f", OpenMode::kAppendCreate, 0600, &file, &error));
  ASSERT_TRUE(file->Append("!", &error));
  ASSERT_TRUE(file->Close(&error));
  ASSERT_TRUE(fs->ReadFile(dir + "/f", &data, &error));
  EXPECT_EQ(data.size(), 100010u);
  EXPECT_EQ(data.back(), '!') << "appends go after what is there";

  ASSERT_TRUE(fs->RenameFile(dir + "/f", dir + "/g", &error));
  ASSERT_TRUE(fs->SyncDirectory(dir, &error));
  EXPECT_EQ(Names(fs, dir), std::vector<std::string>{"g"});
  ASSERT_TRUE(fs->RemoveFile(dir + "/g", &error));
  EXPECT_FALSE(fs->RemoveFile(dir + "/g", &error));
  EXPECT_EQ(error, "cannot remove " + dir + "/g: No such file or directory");
  EXPECT_TRUE(Names(fs, dir).empty());
  std::vector<std::string> names;
  EXPECT_FALSE(fs->ListDirectory(dir + "/missing", &names, &error));
}

// A write the disk refuses (here: past the file size limit, as a full disk would) costs what it
// could not write, and nothing else: the size, the buffer and the file agree afterwards, a write
// at an offset that was only ever in the lost buffer fails cleanly (it once threw from
// std::string::replace), and later appends land right after what was written whole.
TEST(PosixFileSystemTest, AFailedWriteLeavesSizeBufferAndFileInAgreement) {
  ScratchDirectory scratch;
  FileSystem* fs = PosixFileSystem();
  std::string error;
  const std::string path = scratch.Path("f");
  std::unique_ptr<File> file;
  ASSERT_TRUE(fs->OpenFile(path, OpenMode::kCreateNew, 0600, &file, &error)) << error;
  auto on_disk = [&path] {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : ~uint64_t{0};
  };

  ASSERT_TRUE(file->Append("first\n", &error));
  ASSERT_TRUE(file->Flush(&error)) << error;
  rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  const struct {
    const char* what;
    size_t sizes[3];  // appended in turn; the last one fails
    uint64_t size_after;
  } cases[] = {
      {.what = "buffered appends that overflow the buffer",
       .sizes = {40000, 20000, 10000},
       .size_after = 6},  // the two buffered ones never reached the file
      {.what = "one large append past the limit",
       .sizes = {10, 100, 200000},
       .size_after = 116},  // the two small ones were handed over first, whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(file->Append(std::string(c.sizes[0], 'a'), &error)) << error;
    EXPECT_TRUE(file->Append(std::string(c.sizes[1], 'b'), &error)) << error;
    EXPECT_FALSE(file->Append(std::string(c.sizes[2], 'c'), &error));
    EXPECT_NE(error.find("cannot write " + path), std::string::npos) << error;
    EXPECT_EQ(file->Size(), on_disk());
    EXPECT_EQ(file->Size(), c.size_after) << "cut back to what was written whole";
    // Inside what was appended before the failure; that is gone, so this is a write on disk.
    EXPECT_FALSE(file->WriteAt(2000, "X", &error));
    EXPECT_EQ(file->Size(), on_disk());
  }

  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(file->Append("second\n", &error)) << error;
  ASSERT_TRUE(file->Close(&error)) << error;
  std::string data;
  ASSERT_TRUE(fs->ReadFile(path, &data, &error));
  EXPECT_EQ(data, "first\n" + std::string(10, 'a') + std::string(100, 'b') + "second\n");
}

TEST(FaultyFileSystemTest, FailsTheChosenOperationAndLosesWhatACrashLoses) {
  ScratchDirectory scratch;
  FaultyFileSystem fs;
  std::string error;
  std::unique_ptr<File> file;

  fs.FailAt(FaultyFileSystem::Op::kSync, 2, ENOSPC, "/b");
  for (const char* name : {"/a", "/b", "/c", "/b2", "/b3"}) {
    ASSERT_TRUE(fs.OpenFile(scratch.path() + name, OpenMode::kCreateNew, 0600, &file, &error));
    const bool synced = file->Sync(&error);
    SCOPED_TRACE(name);
    EXPECT_EQ(synced, std::string(name) != "/b2") << "the second sync of a path with /b";
    if (!synced) {
      EXPECT_EQ(error, "cannot Sync " + scratch.path() + "/b2: No space left on device");
    }
  }
  EXPECT_EQ(fs.Count(FaultyFileSystem::Op::kSync), 5);
  EXPECT_EQ(fs.Trace()[0], "Open " + scratch.path() + "/a");

  // A crash after the append: the buffered text never reaches the disk, the earlier write does.
  fs.Reset();
  ASSERT_TRUE(fs.OpenFile(scratch.Path("d"), OpenMode::kCreateNew, 0600, &file, &error));
  ASSERT_TRUE(file->Append("kept", &error));
  ASSERT_TRUE(file->Sync(&error));
  ASSERT_TRUE(file->Append(" lost", &error));
  fs.CrashAfter(0);
  EXPECT_FALSE(file->Sync(&error));
  EXPECT_FALSE(fs.RemoveFile(scratch.Path("a"), &error));
  file.reset();
  std::string data;
  ASSERT_TRUE(PosixFileSystem()->ReadFile(scratch.Path("d"), &data, &error));
  EXPECT_EQ(data, "kept");
  EXPECT_TRUE(fs.Crashed());
}

}  // namespace
}  // namespace envoy
