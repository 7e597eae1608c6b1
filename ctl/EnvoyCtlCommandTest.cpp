#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ctl/EnvoyCtlCommand.h"
#include "config/GatewayConfig.h"
#include "platform/SettingsStore.h"
#include "platform/testing/ScratchDirectory.h"
#include "service/ControlProtocol.h"
#include "service/ControlServer.h"

namespace envoy {
namespace {

using testing::ScratchDirectory;

// envoyctl with ENVOY_ROOT at a scratch root where no envoyd runs: the command line, the stopped
// daemon's spool, and the commands that need the daemon.
class EnvoyCtlCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Made());
    setenv("ENVOY_ROOT", scratch_.path().c_str(), 1);
    const std::string spool = scratch_.Path("var/spool/envoyd/orders");
    std::filesystem::create_directories(spool);
    std::ofstream(spool + "/00000000000000000003-00000000000000000000.failed", std::ios::binary)
        << "From: <held@client.example>\r\nMessage-ID: <m1@client.example>\r\n\r\n<q/>\r\n";
  }
  void TearDown() override { unsetenv("ENVOY_ROOT"); }

  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return RunEnvoyCtl(args, out_, err_);
  }

  ScratchDirectory scratch_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(EnvoyCtlCommandTest, ExitStatusesAndWhereTheTextGoes) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;  // what standard output holds (a part of it)
    const char* err;  // likewise standard error
  } cases[] = {
      {.args = {"--help"}, .status = 0, .out = "Usage: envoyctl status", .err = ""},
      {.args = {"--version"}, .status = 0, .out = "envoyctl ", .err = ""},
      {.args = {}, .status = 2, .out = "", .err = "envoyctl: no command\nUsage: envoyctl"},
      {.args = {"reboot"}, .status = 2, .out = "", .err = "unknown command reboot"},
      {.args = {"drop"}, .status = 2, .out = "", .err = "wrong number of arguments for drop"},
      {.args = {"drop", "garbage"}, .status = 2, .out = "", .err = "not an id: garbage (an id"},
      {.args = {"retry", "orders:x1"}, .status = 2, .out = "", .err = "not an id: orders:x1"},
      {.args = {"queue", "a", "b"}, .status = 2, .out = "", .err = "wrong number of arguments"},
      {.args = {"queue", "--json"}, .status = 2, .out = "", .err = "--json goes with status only"},
      {.args = {"status", "-v"}, .status = 2, .out = "", .err = "unknown option -v"},
      {.args = {"flush"}, .status = 3, .out = "", .err = "envoyctl: envoyd is not running\n"},
      {.args = {"poll", "Orders"}, .status = 3, .out = "", .err = "envoyd is not running"},
      {.args = {"drop", "orders:r1"}, .status = 3, .out = "", .err = "envoyd is not running"},
      {.args = {"retry", "orders:f3-0"}, .status = 3, .out = "", .err = "envoyd is not running"},
      {.args = {"status"},
       .status = 0,
       .out = "orders  stopped  last poll -  spooled 0  in hand 0  set aside 1  queued 0\n",
       .err = ""},
      {.args = {"status", "--json"}, .status = 0, .out = "\"state\": \"stopped\"", .err = ""},
      {.args = {"queue", "ORDERS"},
       .status = 0,
       .out = "orders:f3-0  set-aside request  ",
       .err = ""},
      {.args = {"queue", "other"}, .status = 1, .out = "", .err = "no such mailbox: other"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(Run(c.args), c.status) << err_.str();
    if (*c.out == '\0') {
      EXPECT_EQ(out_.str(), "");
    } else {
      EXPECT_NE(out_.str().find(c.out), std::string::npos) << out_.str();
    }
    if (*c.err == '\0') {
      EXPECT_EQ(err_.str(), "");
    } else {
      EXPECT_NE(err_.str().find(c.err), std::string::npos) << err_.str();
    }
  }
}

// With a store, a stopped daemon's mailboxes are its enabled entries by their own names (as a
// running one names them); a spool directory of no entry is listed apart, with what it holds.
TEST_F(EnvoyCtlCommandTest, AStoppedDaemonNamesTheEntriesAndListsOrphansApart) {
  {
    std::unique_ptr<SettingsStore> store;
    ASSERT_EQ(SettingsStore::Open(SettingsStore::DefaultPath(), &store, nullptr), kStoreOk);
    StoreKey mappings;
    ASSERT_EQ(store->CreateKey(Hive::LocalMachine,
                               std::string(kProductKeyPath) + "\\" + kMappingsKeyName, &mappings),
              kStoreOk);
    const std::string on = "h;110;orders;;http://s/;;h;25;c;a@b;1;;0;0;;";
    const std::string off = "h;110;off;;http://s/;;h;25;c;a@b;0;;0;0;;";
    auto TextValue = [](const std::string& text) { return StoreValue{kRegSz, text + '\0'}; };
    ASSERT_EQ(store->SetValue(mappings, "Orders", TextValue(on)), kStoreOk);
    ASSERT_EQ(store->SetValue(mappings, "Fresh Box", TextValue(on)), kStoreOk);
    ASSERT_EQ(store->SetValue(mappings, "Off", TextValue(off)), kStoreOk);
  }
  std::filesystem::create_directories(scratch_.Path("var/spool/envoyd/gone"));
  std::ofstream(scratch_.Path("var/spool/envoyd/gone/00000000000000000001-00000000000000000000.failed"),
                std::ios::binary)
      << "From: <x@client.example>\r\n\r\n<q/>\r\n";
  EXPECT_EQ(Run({"status"}), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "Fresh Box  stopped  last poll -  spooled 0  in hand 0  set aside 0  queued 0\n"
            "Orders  stopped  last poll -  spooled 0  in hand 0  set aside 1  queued 0\n"
            "Spool directories without an entry:\n"
            "  gone  no entry  last poll -  spooled 0  in hand 0  set aside 1  queued 0\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(Run({"queue", "Orders"}), 0);
  EXPECT_NE(out_.str().find("orders:f3-0  set-aside request  "), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("mailbox Orders\n"), std::string::npos) << out_.str();
  EXPECT_EQ(Run({"queue"}), 0);
  EXPECT_NE(out_.str().find("gone:f1-0  set-aside request  "), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("mailbox gone (a spool directory without an entry)\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(scratch_.Path("var/spool/envoyd/fresh%20box")))
      << "nothing is made";
}

TEST_F(EnvoyCtlCommandTest, AStoppedDaemonsSpoolIsReadNotChanged) {
  const std::string spool = scratch_.Path("var/spool/envoyd/orders");
  std::vector<std::string> before;
  for (const auto& entry : std::filesystem::directory_iterator(spool)) {
    before.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(Run({"queue"}), 0);
  EXPECT_NE(out_.str().find("-- 0 replies queued (0 Kbytes), 1 request set aside.\n"),
            std::string::npos)
      << out_.str();
  std::vector<std::string> after;
  for (const auto& entry : std::filesystem::directory_iterator(spool)) {
    after.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(after, before);

  // No spool at all: nothing to list, and no directory made.
  std::filesystem::remove_all(scratch_.Path("var"));
  EXPECT_EQ(Run({"queue"}), 0);
  EXPECT_EQ(out_.str(), "The queue is empty.\n");
  EXPECT_EQ(Run({"status"}), 0);
  EXPECT_EQ(out_.str(), kStatusNoMailboxes) << "says there is nothing, rather than nothing";
  EXPECT_FALSE(std::filesystem::exists(scratch_.Path("var")));
}

// A listening socket at `path` that answers every request with kImpostorAnswer, as anyone who
// could put a socket there might.
constexpr char kImpostorAnswer[] = "an answer that is not envoyd's\n";
class Impostor {
 public:
  explicit Impostor(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0) continue;
        char line[512];
        (void)!recv(client, line, sizeof line, 0);
        const std::string answer = FormatControlResponse(kControlOk, kImpostorAnswer);
        (void)!send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(client);
      }
    });
  }
  ~Impostor() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The run directory is envoyd's own: made with its mode, or, when it is there already with
// another mode or owner or as a link, no socket is made in it; so too for the socket's path.
TEST_F(EnvoyCtlCommandTest, TheControlSocketIsMadeOnlyInARunDirectoryOfEnvoydsOwn) {
  const std::string run = scratch_.Path("run");
  const std::string directory = scratch_.Path("run/envoyd");
  const std::string path = ControlServer::DefaultPath();
  ASSERT_EQ(path, directory + "/control");
  const auto make = [&](unsigned mode) {
    std::filesystem::create_directories(directory);
    ASSERT_EQ(chmod(directory.c_str(), mode), 0);
  };
  const auto give_away = [](const std::string& file) {
    ASSERT_EQ(lchown(file.c_str(), 65534, 65534), 0) << "needs root";
  };
  struct Case {
    const char* why;
    std::function<void()> prepare;
    std::string err;  // empty: the socket is made
    bool needs_root = false;
  };
  const std::string uid = std::to_string(geteuid());
  const Case cases[] = {
      {.why = "missing, under a umask that takes the group's bits", .prepare = [] {}, .err = ""},
      {.why = "made beforehand with envoyd's mode", .prepare = [&] { make(0750); }, .err = ""},
      {.why = "a socket of an earlier run",
       .prepare = [&] { make(0750); Impostor left(path); },
       .err = ""},
      {.why = "open to all",
       .prepare = [&] { make(0777); },
       .err = "the run directory " + directory + " has mode 0777, not 0750"},
      {.why = "another mode",
       .prepare = [&] { make(0700); },
       .err = "the run directory " + directory + " has mode 0700, not 0750"},
      {.why = "a symbolic link to a directory that would pass",
       .prepare = [&] {
         std::filesystem::create_directories(run);
         std::filesystem::create_directories(scratch_.Path("elsewhere"));
         chmod(scratch_.Path("elsewhere").c_str(), 0750);
         std::filesystem::create_directory_symlink(scratch_.Path("elsewhere"), directory);
       },
       .err = "the run directory " + directory + " is a symbolic link"},
      {.why = "a file",
       .prepare = [&] {
         std::filesystem::create_directories(run);
         std::ofstream(directory) << "x";
       },
       .err = "the run directory " + directory + " is not a directory"},
      {.why = "another owner",
       .prepare = [&] { make(0750); give_away(directory); },
       .err = "the run directory " + directory + " belongs to uid 65534, not to envoyd's (" +
              uid + ")",
       .needs_root = true},
      {.why = "a link at the socket's path",
       .prepare = [&] { make(0750); std::filesystem::create_symlink("/dev/null", path); },
       .err = path + " is a symbolic link"},
      {.why = "a file at the socket's path",
       .prepare = [&] { make(0750); std::ofstream(path) << "x"; },
       .err = path + " is not a socket"},
      {.why = "another user's socket at the socket's path",
       .prepare = [&] { make(0750); Impostor left(path); give_away(path); },
       .err = path + " belongs to uid 65534, not to " + uid,
       .needs_root = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.needs_root && geteuid() != 0) continue;
    std::filesystem::remove_all(run);
    c.prepare();
    const mode_t umask_before = umask(077);
    ControlServer server([](const ControlRequest&) { return FormatControlResponse(0, ""); });
    std::string err;
    const bool started = server.Start(path, &err);
    umask(umask_before);
    EXPECT_EQ(started, c.err.empty()) << err;
    EXPECT_EQ(err, c.err);
    if (started) {
      struct stat status {};
      ASSERT_EQ(lstat(directory.c_str(), &status), 0);
      EXPECT_TRUE(S_ISDIR(status.st_mode));
      EXPECT_EQ(status.st_mode & 07777, 0750u);
      ASSERT_EQ(lstat(path.c_str(), &status), 0);
      EXPECT_TRUE(S_ISSOCK(status.st_mode));
    }
  }
}

// envoyctl sends nothing to, and prints nothing from, a socket that someone other than its
// directory's owner may have put there.
TEST_F(EnvoyCtlCommandTest, EnvoyctlUsesOnlyASocketInADirectoryOnlyItsOwnerWrites) {
  const std::string directory = scratch_.Path("run/envoyd");
  const std::string path = ControlServer::DefaultPath();
  struct Case {
    const char* why;
    unsigned mode;
    bool link_directory;
    bool link_socket;
    const char* err;  // empty: answered
  };
  const Case cases[] = {
      {"a directory open to all", 0777, false, false,
       "has mode 0777: others than its owner may replace the socket"},
      {"a directory its group may write", 0770, false, false,
       "has mode 0770: others than its owner may replace the socket"},
      {"a linked directory", 0750, true, false, " is a symbolic link"},
      {"a linked socket", 0750, false, true, "control is a symbolic link"},
      {"envoyd's own directory", 0750, false, false, ""},
      {"a directory others may read only", 0755, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::remove_all(scratch_.Path("run"));
    const std::string real = c.link_directory ? scratch_.Path("run/elsewhere") : directory;
    std::filesystem::create_directories(real);
    ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
    if (c.link_directory) std::filesystem::create_directory_symlink(real, directory);
    const std::string socket_path = c.link_socket ? real + "/other" : path;
    Impostor impostor(socket_path);
    if (c.link_socket) std::filesystem::create_symlink(socket_path, path);
    const int status = Run({"status"});
    if (*c.err == '\0') {
      EXPECT_EQ(status, kControlOk) << err_.str();
      EXPECT_EQ(out_.str(), kImpostorAnswer);
    } else {
      EXPECT_EQ(status, kControlFailed);
      EXPECT_EQ(out_.str(), "");
      EXPECT_TRUE(err_.str().starts_with("envoyctl: not using the control socket: "))
          << err_.str();
      EXPECT_NE(err_.str().find(c.err), std::string::npos) << err_.str();
    }
  }
}

}  // namespace
}  // namespace envoy
