// Runs the envoyreg program in a scratch ENVOY_ROOT.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testing/ScratchDirectory.h"

namespace envoy {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

class EnvoyRegProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_dir_.Made());
    std::filesystem::create_directories(root_a_);
    std::filesystem::create_directories(root_b_);
  }

  // Runs envoyreg with `args` under ENVOY_ROOT=`root`, `input` on standard input.
  Outcome Run(const std::string& root, const std::vector<std::string>& args,
              const std::string& input = "") {
    std::string in_path = scratch_ + "/stdin";
    std::string out_path = scratch_ + "/stdout";
    std::string err_path = scratch_ + "/stderr";
    std::ofstream(in_path, std::ios::binary) << input;
    pid_t child = fork();
    if (child == 0) {
      int in = open(in_path.c_str(), O_RDONLY);
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      setenv("ENVOY_ROOT", root.c_str(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(ENVOYREG_PROGRAM));
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(ENVOYREG_PROGRAM, argv.data());
      _exit(127);
    }
    Outcome outcome;
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = ReadFile(out_path);
    outcome.err = ReadFile(err_path);
    return outcome;
  }

  testing::ScratchDirectory scratch_dir_;
  const std::string scratch_ = scratch_dir_.path();
  const std::string root_a_ = scratch_ + "/a";
  const std::string root_b_ = scratch_ + "/b";
};

TEST_F(EnvoyRegProcessTest, ConfiguresBacksUpAndRestoresAStore) {
  const std::string product = "HKLM\\SOFTWARE\\Corvane Software\\Corvane SOAP Mail Server\\1.0";
  Outcome protect = Run(root_a_, {"protect"}, "hunter2\n");
  ASSERT_EQ(protect.status, 0) << protect.err;
  std::string password = protect.out.substr(0, protect.out.size() - 1);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"set", product, "PollingInterval", "dword", "60"},
           {"set", product, "PollingTimeout", "4", "5a00"},
           {"set", product + "\\Mappings", "Orders", "sz",
            "pop.example;110;orders;" + password +
                ";http://soap/x;urn:x;smtp;25;gw;gw@x;1;"
                "/tmp/log;1;0;;"},
       }) {
    Outcome outcome = Run(root_a_, args);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
  }
  struct stat st;
  ASSERT_EQ(stat((root_a_ + "/var/lib/envoy/registry.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Outcome exported = Run(root_a_, {"export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_NE(exported.out.find("\"PollingInterval\"=dword:0000003c\n"), std::string::npos);
  EXPECT_NE(exported.out.find("\"PollingTimeout\"=hex(4):5a,00\n"), std::string::npos);
  EXPECT_EQ(exported.out.find("hunter2"), std::string::npos);

  Outcome imported = Run(root_b_, {"import", "-"}, exported.out);
  ASSERT_EQ(imported.status, 0) << imported.err;
  Outcome again = Run(root_b_, {"export"});
  EXPECT_EQ(again.out, exported.out);

  Outcome query = Run(root_b_, {"query", product, "PollingInterval"});
  EXPECT_EQ(query.out, "PollingInterval\tREG_DWORD\t0x0000003c (60)\n");
}

TEST_F(EnvoyRegProcessTest, FailuresExitNonzeroWithOneLineOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{}, 2},
      {{"query", "HKEY_USERS\\x"}, 2},
      {{"query", "HKLM\\Missing"}, 1},
      {{"import", "/nonexistent.reg"}, 1},
  };
  // A store to look in: a root without one has nothing to show, and that is no failure.
  ASSERT_EQ(Run(root_a_, {"set", "HKLM\\SOFTWARE\\x", "v", "dword", "1"}).status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.back());
    Outcome outcome = Run(root_a_, c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, "");
    ASSERT_FALSE(outcome.err.empty());
    EXPECT_EQ(outcome.err.rfind("envoyreg: ", 0), 0u) << outcome.err;
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
  }
  Outcome help = Run(root_a_, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("import FILE|-"), std::string::npos);
}

}  // namespace
}  // namespace envoy
