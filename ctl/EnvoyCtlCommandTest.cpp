#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/EnvoyCtlCommand.h"
#include "config/GatewayConfig.h"
#include "platform/SettingsStore.h"
#include "service/ControlProtocol.h"
#include "platform/testing/ScratchDirectory.h"

namespace envoy {
namespace {

using testing::ScratchDirectory;

// envoyctl with ENVOY_ROOT at a scratch root where no envoyd runs: the command line, the stopped
// daemon's spool, and the commands that need the daemon.
class EnvoyCtlCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Made());
    // The command takes its paths from this variable, so it must be set before the first Run;
    // TearDown removes it again so that it does not leak into other tests.
    setenv("ENVOY_ROOT", scratch_.path().c_str(), 1);
    const std::string spool = scratch_.Path("var/spool/envoyd/orders");
    std::filesystem::create_directories(spool);
    // The numbers in the file name, 3 and 0, come back in the id orders:f3-0 that queue is
    // expected to print.
    std::ofstream(spool + "/00000000000000000003-00000000000000000000.failed", std::ios::binary)
        << "From: <held@client.example>\r\nMessage-ID: <m1@client.example>\r\n\r\n<q/>\r\n";
  }
  void TearDown() override { unsetenv("ENVOY_ROOT"); }

  int Run(std::vector<std::string> args) {
    // The streams live as long as the fixture, so they are emptied here to let each check see the
    // output of its own call only.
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

}  // namespace
}  // namespace envoy
