/*
 * Exercises sealing and opening against real key files in scratch directories. The fixture points
 * ENVOY_ROOT at an empty directory for each test, which moves the key path there, and restores the
 * variable afterwards. The tests cover round trips, altered texts, absent and damaged keys, and
 * several processes creating the key at once.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "gtest/gtest.h"
#include "platform/DataProtection.h"
#include "platform/testing/ScratchDirectory.h"

namespace envoy {
namespace {

class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("ENVOY_ROOT");
    had_root_ = old != nullptr;
    if (old) old_root_ = old;
    root_ = NewRoot();
  }
  void TearDown() override {
    if (had_root_) {
      setenv("ENVOY_ROOT", old_root_.c_str(), 1);
    } else {
      unsetenv("ENVOY_ROOT");
    }
  }

  // Points ENVOY_ROOT at a new, empty scratch directory.
  std::string NewRoot() {
    // Earlier directories stay in the list, so a test can switch roots while the files of the
    // first one still exist.
    scratch_.push_back(std::make_unique<testing::ScratchDirectory>());
    const std::string& dir = scratch_.back()->path();
    EXPECT_FALSE(dir.empty());
    setenv("ENVOY_ROOT", dir.c_str(), 1);
    return dir;
  }

  std::string Protect(std::string_view secret) {
    std::string text;
    std::string err;
    EXPECT_TRUE(ProtectSecret(secret, &text, &err)) << err;
    return text;
  }

  bool had_root_ = false;
  std::string old_root_;
  std::string root_;
  std::vector<std::unique_ptr<testing::ScratchDirectory>> scratch_;
};

TEST_F(DataProtectionTest, RoundTripsAndMakesAnOwnerOnlyKeyBesideTheStore) {
  // The explicit length 10 keeps the NUL and what follows it; built from the bare literal, the
  // string would end after "nul".
  const std::string secrets[] = {"", "hunter2", "pa;ss word", std::string("nul\0inside", 10),
                                 std::string(10000, 'z')};
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret.size());
    std::string text = Protect(secret);
    EXPECT_EQ(text.find(';'), std::string::npos);
    EXPECT_NE(text, Protect(secret)) << "each sealing takes a fresh nonce";
    // A value that differs from every secret, so a call that succeeded without writing its output
    // would be noticed.
    std::string back = "unchanged";
    ASSERT_TRUE(UnprotectSecret(text, &back));
    EXPECT_EQ(back, secret);
  }
  EXPECT_EQ(MachineKeyPath(), root_ + "/var/lib/envoy/machine.key");
  struct stat st;
  ASSERT_EQ(stat(MachineKeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(DataProtectionTest, AlteredFormsAndClearTextAreNotOpened) {
  const std::string good = Protect("hunter2");
  std::string flipped_middle = good;
  // The sealed form has 48 characters, so this is character 24. It holds the top bits of byte 18,
  // which lies in the ciphertext.
  flipped_middle[good.size() / 2] = flipped_middle[good.size() / 2] == 'A' ? 'B' : 'A';
  std::string flipped_first = good;
  // The first character holds the top six bits of the version byte. Version 1 makes it 'A', and
  // 'B' turns the byte into 5.
  flipped_first[0] = flipped_first[0] == 'A' ? 'B' : 'A';
  struct Case {
    const char* why;
    std::string text;
  };
  // The appended group gets past the decoder, because 36 sealed bytes need no padding, and fails
  // only at authentication. "hunter2" has a length that is no multiple of four, and "QUJD" decodes
  // to just 3 bytes.
  const Case cases[] = {
      {"a ciphertext or tag character changed", flipped_middle},
      {"the version byte changed", flipped_first},
      {"cut short by one group", good.substr(0, good.size() - 4)},
      {"a group appended", good + "AAAA"},
      {"white space appended", good + "\n"},
      {"clear password", "hunter2"},
      {"empty", ""},
      {"base64 but too short", "QUJD"},
      {"not base64", std::string(good.size(), '*')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string secret = "unchanged";
    EXPECT_FALSE(UnprotectSecret(c.text, &secret));
    EXPECT_EQ(secret, "unchanged");
  }
}

TEST_F(DataProtectionTest, WithoutTheKeyNothingOpensAndNoKeyIsMade) {
  const std::string text = Protect("hunter2");
  std::string other_root = NewRoot();
  std::string secret;
  // The first root's key may still be cached in this process, but ReadKey opens the file before it
  // consults the cache, so the absent file decides.
  EXPECT_FALSE(UnprotectSecret(text, &secret));
  EXPECT_FALSE(std::filesystem::exists(MachineKeyPath()));
  EXPECT_FALSE(std::filesystem::exists(other_root + "/var"));

  // Another machine's key does not open it either.
  Protect("x");
  // The second root now has a key of its own, so this failure comes from authentication and not
  // from an absent file.
  EXPECT_FALSE(UnprotectSecret(text, &secret));
}

TEST_F(DataProtectionTest, NoKeyAndNoWayToMakeOneRefusesToProtect) {
  // A regular file where the store's directory would have to be.
  std::string blocker = root_ + "/var";
  // Opening the key through a regular file fails with ENOTDIR, not ENOENT, so ReadKey reports an
  // error that names the path and no creation is tried.
  std::ofstream(blocker) << "not a directory";
  std::string text = "unchanged";
  std::string err;
  EXPECT_FALSE(ProtectSecret("hunter2", &text, &err));
  EXPECT_EQ(text, "unchanged");
  EXPECT_NE(err.find("machine.key"), std::string::npos) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
}

TEST_F(DataProtectionTest, DamagedKeyIsNeitherUsedNorReplaced) {
  std::filesystem::create_directories(root_ + "/var/lib/envoy");
  std::ofstream(MachineKeyPath()) << "short";
  std::string text = "unchanged";
  std::string err;
  EXPECT_FALSE(ProtectSecret("hunter2", &text, &err));
  EXPECT_NE(err.find("damaged"), std::string::npos) << err;
  // Still the 5 bytes of "short": the file was not overwritten.
  EXPECT_EQ(std::filesystem::file_size(MachineKeyPath()), 5u);
}

TEST_F(DataProtectionTest, ProcessesMakingTheKeyAtOnceAllUseOneKey) {
  constexpr int kProcesses = 6;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs neither the remaining test code nor the fixture's
    // cleanup, which would remove the directory the others use. The exit codes tell a failed
    // sealing (2) from a failed write (3).
    if (child == 0) {
      close(out[0]);
      std::string text;
      std::string err;
      if (!ProtectSecret("shared", &text, &err)) _exit(2);
      text += '\n';
      // Short lines to a pipe are written whole.
      _exit(write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    children.push_back(child);
  }
  // The parent must close its own write end, or the read loop below would never see the end of the
  // pipe.
  close(out[1]);
  // Waiting before reading is fine here: each line is 48 characters and a newline, so six make 294
  // bytes, which the pipe holds without blocking a child.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::string all;
  char buffer[512];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int opened = 0;
  for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string secret;
    // The parent opens every line with the key file that remained, so a child that had sealed with
    // a key of its own would fail here.
    EXPECT_TRUE(UnprotectSecret(all.substr(start, end - start), &secret));
    EXPECT_EQ(secret, "shared");
    ++opened;
  }
  // Guards against missing lines, which the loop alone would pass over.
  EXPECT_EQ(opened, kProcesses);
  int leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root_ + "/var/lib/envoy")) {
    if (entry.path().filename() != "machine.key") ++leftovers;
  }
  EXPECT_EQ(leftovers, 0) << "temporary key files are removed";
}

}  // namespace
}  // namespace envoy
