#include "platform/FileSystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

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
  ASSERT_TRUE(file->WriteAt(0, "HE", &error)) << error;
  std::string data;
  ASSERT_TRUE(file->ReadAt(100003, 100, &data, &error));
  EXPECT_EQ(data, "xxxend") << "short at the end of the file";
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
