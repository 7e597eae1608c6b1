// Runs the envoyreg program in a scratch ENVOY_ROOT.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/EntrySignIn.h"
#include "config/GatewayConfig.h"
#include "gtest/gtest.h"
#include "mime/Base64Codec.h"
#include "platform/SettingsStore.h"
#include "platform/testing/ScratchDirectory.h"
#include "tests/peers/PeerProcess.h"

namespace envoy {
namespace {

// Runs the envoyreg binary as a child process and checks its exit status, its output and the
// stores it leaves on disk. Run joins Spawn, which redirects the standard streams to files in the
// scratch directory, and Wait, which reads them back into an Outcome. Those files have fixed
// names, so one child must be waited for before the next is spawned. WriteEntry and ReadEntry
// reach the same stores through the library, inside the test process, while ScopedRoot switches
// ENVOY_ROOT. AuthorizeTest adds a scripted authorization server and searches files, output and
// process data for leaked secrets.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Gives an empty string when the file cannot be opened, so a log that does not exist yet simply
// counts as empty. Reading to the end of the stream, not by file size, matters for Authorize:
// files under /proc report a size of 0.
std::string ReadFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

class EnvoyRegProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion returns from SetUp here, before directories are created under a scratch
    // path that was not made.
    ASSERT_TRUE(scratch_dir_.Made());
    std::filesystem::create_directories(root_a_);
    std::filesystem::create_directories(root_b_);
  }

  // Runs envoyreg with `args` under ENVOY_ROOT=`root`, `input` on standard input.
  Outcome Run(const std::string& root, const std::vector<std::string>& args,
              const std::string& input = "") {
    return Wait(Spawn(root, args, input));
  }

  // Starts envoyreg as Run does; Wait collects it.
  pid_t Spawn(const std::string& root, const std::vector<std::string>& args,
              const std::string& input = "") {
    std::string in_path = scratch_ + "/stdin";
    std::string out_path = scratch_ + "/stdout";
    std::string err_path = scratch_ + "/stderr";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the fork, so the child finds its whole input there.
    std::ofstream(in_path, std::ios::binary) << input;
    pid_t child = fork();
    if (child == 0) {
      int in = open(in_path.c_str(), O_RDONLY);
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // 126 and 127 mark a child that did not get as far as the program: a stream file that would
      // not open, or an execv that failed. _exit skips the exit handlers and stdio buffers
      // inherited from the test process, which would otherwise run or be written twice.
      if (in < 0 || out < 0 || err < 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      // Set after the fork, so the test's own environment stays as it was; execv hands the changed
      // one to the program.
      setenv("ENVOY_ROOT", root.c_str(), 1);
      std::vector<char*> argv;
      // By convention argv[0] is the program's path; Authorize recognises the child by it. The
      // casts only satisfy execv's signature, and the list must end with a null pointer.
      argv.push_back(const_cast<char*>(ENVOYREG_PROGRAM));
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(ENVOYREG_PROGRAM, argv.data());
      _exit(127);
    }
    return child;
  }

  Outcome Wait(pid_t child) {
    std::string out_path = scratch_ + "/stdout";
    std::string err_path = scratch_ + "/stderr";
    Outcome outcome;
    int status = 0;
    // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a function that
    // returns a value.
    EXPECT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal gets 128 plus the signal's number, as in a shell: SIGSEGV, 11,
    // gives 139. A crash therefore cannot pass for the statuses 0, 1 and 2 that the tests expect.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = ReadFile(out_path);
    outcome.err = ReadFile(err_path);
    return outcome;
  }

  // The members are initialised in this order, each path from the one above it, so the directory
  // has to stay first.
  testing::ScratchDirectory scratch_dir_;
  const std::string scratch_ = scratch_dir_.path();
  const std::string root_a_ = scratch_ + "/a";
  const std::string root_b_ = scratch_ + "/b";
};

// Follows a store through set, export, import into an empty root and a second export; equal
// exports show that the round trip kept the values.
TEST_F(EnvoyRegProcessTest, ConfiguresBacksUpAndRestoresAStore) {
  const std::string product = "HKLM\\SOFTWARE\\Corvane Software\\Corvane SOAP Mail Server\\1.0";
  Outcome protect = Run(root_a_, {"protect"}, "hunter2\n");
  ASSERT_EQ(protect.status, 0) << protect.err;
  // Drops the newline that ends protect's answer, so that the sealed password can stand between
  // the semicolons of the record below.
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
  // The mask leaves the permission bits without the file type: the owner may read and write the
  // store, and nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Outcome exported = Run(root_a_, {"export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  // 60 is 3 * 16 + 12, hence 0000003c. The other value was set by type number with raw hex octets,
  // so 5a00 comes back as 5a,00 under the same number.
  EXPECT_NE(exported.out.find("\"PollingInterval\"=dword:0000003c\n"), std::string::npos);
  EXPECT_NE(exported.out.find("\"PollingTimeout\"=hex(4):5a,00\n"), std::string::npos);
  EXPECT_EQ(exported.out.find("hunter2"), std::string::npos);

  // The dash makes import read standard input, which here is the text of the first export.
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
  // Status 2 goes with a missing command or a hive that is not accepted, status 1 with a key or
  // file that is not there.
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
    // With position 0, rfind can match only at the start, so this is a prefix check.
    EXPECT_EQ(outcome.err.rfind("envoyreg: ", 0), 0u) << outcome.err;
    // The first newline is also the last character, so there is exactly one line. On empty text
    // both sides would be npos and compare equal, which is why the check for some text must come
    // first.
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
  }
  // Help that was asked for is no failure: status 0 and text on standard output, where a run
  // without arguments gives 2 and leaves that output empty.
  Outcome help = Run(root_a_, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("import FILE|-"), std::string::npos);
}

// The entry's settings written by the library itself, as envoycfg would, with ENVOY_ROOT
// pointing at `root` so that the secrets are sealed with that root's machine key.
class ScopedRoot {
 public:
  explicit ScopedRoot(const std::string& root) {
    // The value is copied before setenv, which may invalidate the pointer from getenv. had_ tells
    // an unset variable from an empty one, so that the destructor can bring back either state.
    const char* old = getenv("ENVOY_ROOT");
    had_ = old != nullptr;
    if (had_) old_ = old;
    // This changes the whole process, so no other thread may use the environment while it happens,
    // and scopes must nest.
    setenv("ENVOY_ROOT", root.c_str(), 1);
  }
  ~ScopedRoot() {
    if (had_) {
      setenv("ENVOY_ROOT", old_.c_str(), 1);
    } else {
      unsetenv("ENVOY_ROOT");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

// WriteEntry builds its key from kProductKeyPath and kMappingsKeyName, so the export test also
// fails if those constants stop matching this path.
const char kMappings[] =
    "HKLM\\SOFTWARE\\Corvane Software\\Corvane SOAP Mail Server\\1.0\\Mappings";
// The secrets of the sign-in and authorize tests contain "s3cret", so one search for that word can
// catch several of them.
const char kClientSecret[] = "client-s3cret-value";
// The device endpoint's secrets (device_endpoint.py).
const char* const kEndpointSecrets[] = {"device-s3cret-code", "access-s3cret-token",
                                        "refresh-s3cret-token"};

// Every file below `directory`, by path.
std::vector<std::pair<std::string, std::string>> FilesBelow(const std::string& directory) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& item : std::filesystem::recursive_directory_iterator(directory)) {
    // Directories are walked into but not listed, as only regular files have contents to search.
    if (item.is_regular_file()) files.emplace_back(item.path(), ReadFile(item.path()));
  }
  return files;
}

bool WriteEntry(const std::string& root, const std::string& name, const EntrySignIn& sign_in,
                const std::string& tls_ca_file = "") {
  // Must stand before the store is opened and last until the sign-in is written, since the store's
  // path and the sealing key both depend on ENVOY_ROOT. Being declared first, it is also undone
  // last, after the store has closed.
  ScopedRoot scoped(root);
  std::unique_ptr<SettingsStore> store;
  std::string err;
  if (SettingsStore::Open(SettingsStore::DefaultPath(), &store, &err) != kStoreOk) return false;
  StoreKey product;
  StoreKey mappings;
  // The fourth field, where the first test puts its protected password, is empty: what this entry
  // signs in with comes from sign_in.
  std::string record =
      "mail.hosted.example;995;box@example;;http://127.0.0.1:1/soap;urn:x;"
      "smtp.example;587;gw;gw@example;1;;0;0;;";
  // The conditions run in order and stop at the first failure, so SetValue gets a mappings key
  // that was really created. The string is stored with its terminating null, hence the added '\0'.
  if (store->CreateKey(Hive::LocalMachine, kProductKeyPath, &product) != kStoreOk ||
      store->CreateKey(Hive::LocalMachine, std::string(kProductKeyPath) + "\\" + kMappingsKeyName,
                       &mappings) != kStoreOk ||
      store->SetValue(mappings, name, StoreValue{kRegSz, record + '\0'}) != kStoreOk) {
    return false;
  }
  if (!tls_ca_file.empty() && store->SetValue(product, kTlsCaFileValueName,
                                              StoreValue{kRegSz, tls_ca_file + '\0'}) != kStoreOk) {
    return false;
  }
  bool written = WriteEntrySignIn(*store, name, sign_in, &err);
  EXPECT_TRUE(written) << err;
  return written;
}

// Gives a test the secrets in plain form, unsealed with the key of `root`. An entry whose settings
// are gone is no failure: the read succeeds and the fields stay empty, as the test below shows
// after its delete.
bool ReadEntry(const std::string& root, const std::string& name, EntrySignIn* sign_in) {
  ScopedRoot scoped(root);
  std::unique_ptr<SettingsStore> store;
  std::string err;
  if (SettingsStore::Open(SettingsStore::DefaultPath(), &store, &err) != kStoreOk) return false;
  bool read = ReadEntrySignIn(*store, name, sign_in, &err);
  EXPECT_TRUE(read) << err;
  return read;
}

// Secrets are exported still sealed with the machine key of their root, so this test restores into
// the root it exported from, where the first test used a second one.
TEST_F(EnvoyRegProcessTest, SignInSubkeysExportedAndImportedWithTheirEntries) {
  EntrySignIn sign_in;
  sign_in.mailbox = SignInMethod::kOAuth2;
  sign_in.smtp_user = "relay";
  sign_in.smtp_password = "smtp-s3cret";
  sign_in.oauth = {.token_url = "https://login.example/token",
                   .client_id = "c",
                   .client_secret = kClientSecret,
                   .scope = "mail",
                   .refresh_token = "refresh-s3cret",
                   .device_url = ""};
  sign_in.soap_auth = SoapAuthMethod::kBasic;
  sign_in.soap_user = "u";
  sign_in.soap_password = "soap-s3cret";
  ASSERT_TRUE(WriteEntry(root_a_, "hosted", sign_in));

  Outcome exported = Run(root_a_, {"export", kMappings});
  ASSERT_EQ(exported.status, 0) << exported.err;
  // The key line names a subkey called after the entry, with the sign-in value directly below it,
  // so the settings travel apart from the record in Mappings itself.
  EXPECT_NE(exported.out.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane Software\\Corvane SOAP Mail "
                              "Server\\1.0\\Mappings\\hosted]\n\"MailboxSignIn\"=\"oauth2\"\n"),
            std::string::npos)
      << exported.out;
  EXPECT_EQ(exported.out.find("s3cret"), std::string::npos) << "secrets go out protected";

  // Restored over a store that lost them, the settings read back whole.
  ASSERT_EQ(Run(root_a_, {"delete", kMappings}).status, 0);
  // Reading an empty user here proves that the delete worked, so the values compared further down
  // can only come from the import.
  EntrySignIn read;
  ASSERT_TRUE(ReadEntry(root_a_, "hosted", &read));
  EXPECT_EQ(read.smtp_user, "");
  Outcome imported = Run(root_a_, {"import", "-"}, exported.out);
  ASSERT_EQ(imported.status, 0) << imported.err;
  ASSERT_TRUE(ReadEntry(root_a_, "hosted", &read));
  EXPECT_EQ(read.mailbox, SignInMethod::kOAuth2);
  EXPECT_EQ(read.smtp_password, "smtp-s3cret");
  EXPECT_EQ(read.oauth.client_secret, kClientSecret);
  EXPECT_EQ(read.oauth.refresh_token, "refresh-s3cret");
  EXPECT_EQ(read.soap_password, "soap-s3cret");
  // Equal text also covers settings not compared one by one above, such as the token URL and the
  // scope.
  EXPECT_EQ(Run(root_a_, {"export", kMappings}).out, exported.out);
}

// envoyreg authorize against the scripted authorization server of device_endpoint.py.
class AuthorizeTest : public EnvoyRegProcessTest {
 protected:
  struct Poll {
    double time = 0;
    std::string form;  // the JSON object of the form fields, as logged
  };

  // Starts the server for `scenario` and writes the entry "hosted" pointing at it.
  void StartServer(const std::string& scenario, const std::string& tls = "",
                   const std::string& client_secret = kClientSecret) {
    std::vector<std::string> arguments = {scenario};
    std::string ca_file;
    if (!tls.empty()) {
      ASSERT_TRUE(testing::MakeTestCertificates(scratch_ + "/certs"));
      // For "good" the argument becomes --tls= with the paths of good.pem and good.key, joined by
      // a colon. The CA file is the same whichever pair is chosen.
      arguments.push_back("--tls=" + scratch_ + "/certs/" + tls + ".pem:" + scratch_ + "/certs/" +
                          tls + ".key");
      ca_file = scratch_ + "/certs/ca.pem";
    }
    std::string error;
    // Start looks in tests/peers, so the name steps up and across to tests/reg.
    ASSERT_TRUE(server_.Start("../reg/device_endpoint.py", scratch_ + "/server", arguments, &error))
        << error;
    std::string base = std::string(tls.empty() ? "http" : "https") + "://" +
                       (tls.empty() ? "127.0.0.1" : "localhost") + ":" +
                       std::to_string(server_.port());
    EntrySignIn sign_in;
    sign_in.mailbox = SignInMethod::kOAuth2;
    // The refresh token starts empty, so one found after the run was stored by authorize.
    sign_in.oauth = {.token_url = base + "/token",
                     .client_id = "envoy-client",
                     .client_secret = client_secret,
                     .scope = "mail offline_access",
                     .refresh_token = "",
                     .device_url = base + "/device"};
    ASSERT_TRUE(WriteEntry(root_a_, "hosted", sign_in, ca_file));
  }

  // One element per logged request, in the order of the log. The tests index it: element 0 is the
  // device request, the later ones are polls of the token endpoint.
  std::vector<std::string> Requests() {
    std::vector<std::string> lines;
    std::istringstream log(ReadFile(scratch_ + "/server/requests.log"));
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }

  static double TimeOf(const std::string& line) {
    return std::stod(line.substr(line.find("\"time\": ") + 9));
  }

  // Runs authorize, sweeping its command line and environment while it waits for the sign-in
  // (until the server has its first request, or the program has ended).
  Outcome Authorize() {
    pid_t child = Spawn(root_a_, {"authorize", "hosted"});
    const std::string proc = "/proc/" + std::to_string(child);
    // One test calls Authorize in a loop; without this, text from an earlier round could hide a
    // sweep that saw nothing.
    process_texts_.clear();
    // 2000 rounds of 5 ms limit the sweep to about 10 seconds plus the time spent reading. Wait
    // then blocks until the program ends.
    for (int i = 0; i < 2000; ++i) {
      std::string command_line = ReadFile(proc + "/cmdline");
      // Between fork and execv the child still shows the test's own command line, and once ended
      // it shows none. Only a line that begins with the program's path is kept, and each later
      // round replaces it with a fresh look.
      if (command_line.rfind(ENVOYREG_PROGRAM, 0) == 0) {
        process_texts_ = command_line + ReadFile(proc + "/environ");
        process_limits_ = ReadFile(proc + "/limits");
      }
      std::string stat = ReadFile(proc + "/stat");
      // State Z follows the name in parentheses when a process has ended but has not been waited
      // for. Wait comes only after the loop, so the process number cannot pass to another process
      // while these paths are read.
      bool ended = stat.find(") Z ") != std::string::npos;
      // A request alone does not end the loop: without a look at the process, the later search for
      // secrets would have nothing to search.
      if (ended || (!process_texts_.empty() && !Requests().empty())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Wait(child);
  }

  // No secret of the grant is anywhere but sealed in the store.
  void ExpectNoSecretInTheClear(const Outcome& outcome) {
    // Searches the root with its store, not the whole scratch directory, because the server's own
    // log there holds the secrets it was sent.
    std::vector<std::pair<std::string, std::string>> places = FilesBelow(root_a_);
    places.emplace_back("stdout", outcome.out);
    places.emplace_back("stderr", outcome.err);
    places.emplace_back("command line and environment", process_texts_);
    std::vector<std::string> secrets(std::begin(kEndpointSecrets), std::end(kEndpointSecrets));
    secrets.push_back(kClientSecret);
    std::string basic;  // the Authorization value, base64 of "envoy-client:" and the secret
    Base64Codec::Encode(std::string("envoy-client:") + kClientSecret, &basic);
    // Base64 hides the plain secret from a text search, so the encoded header value needs an entry
    // of its own.
    secrets.push_back(basic);
    for (const auto& [place, text] : places) {
      for (const std::string& secret : secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << place;
      }
    }
  }

  // As a member of the derived class it is destroyed before the base's members, so the server
  // stops before the scratch directory is removed.
  testing::PeerProcess server_;
  // Authorize fills these two; after a plain Run they still hold what they held before.
  std::string process_texts_;
  std::string process_limits_;
};

TEST_F(AuthorizeTest, PendingThenSlowDownThenTheRefreshTokenIsStored) {
  StartServer("granted");
  Outcome outcome = Authorize();
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // The user code is meant to be shown, unlike the device code, which is one of the secrets
  // searched for below.
  EXPECT_EQ(outcome.out,
            "To connect the entry 'hosted', open https://login.example/device\n"
            "and enter the code WDJB-MJHT\n"
            "(or open https://login.example/device?user_code=WDJB-MJHT)\n"
            "The code is valid for 60 seconds. Waiting for the sign-in...\n"
            "The refresh token of the entry 'hosted' is stored.\n");
  EntrySignIn read;
  ASSERT_TRUE(ReadEntry(root_a_, "hosted", &read));
  EXPECT_EQ(read.oauth.refresh_token, "refresh-s3cret-token");
  EXPECT_EQ(read.oauth.client_secret, kClientSecret) << "the other settings are kept";
  // Guards the sweep itself: on empty text the search for secrets would pass without having looked
  // at anything.
  EXPECT_NE(process_texts_.find("authorize"), std::string::npos) << "the sweep saw the process";
  // No core file can hold the secrets the program had in memory.
  EXPECT_NE(process_limits_.find("Max core file size        0                    0"),
            std::string::npos)
      << process_limits_;
  ExpectNoSecretInTheClear(outcome);

  std::vector<std::string> requests = Requests();
  // The device request and three polls: the first poll is answered as pending, the second with
  // slow_down and the third with the tokens.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[0].find("\"path\": \"/device\", \"content_type\": "
                             "\"application/x-www-form-urlencoded\", \"client\": "
                             "\"envoy-client:client-s3cret-value\", \"form\": {\"scope\": "
                             "\"mail offline_access\"}"),
            std::string::npos)
      << "the secret goes by HTTP Basic: " << requests[0];
  // Each poll repeats the same form. It has no client_id, because the Basic credentials already
  // name the client.
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].find("\"path\": \"/token\", \"content_type\": "
                               "\"application/x-www-form-urlencoded\", \"client\": "
                               "\"envoy-client:client-s3cret-value\", \"form\": {\"grant_type\": "
                               "\"urn:ietf:params:oauth:grant-type:device_code\", \"device_code\": "
                               "\"device-s3cret-code\"}"),
              std::string::npos)
        << requests[i];
  }
  // The named interval (1 s) before each poll, and 5 s more once told to slow down.
  const double gaps[] = {TimeOf(requests[1]) - TimeOf(requests[0]),
                         TimeOf(requests[2]) - TimeOf(requests[1]),
                         TimeOf(requests[3]) - TimeOf(requests[2])};
  EXPECT_GE(gaps[0], 0.95);
  EXPECT_GE(gaps[1], 0.95);
  // Not lengthened: a slowed interval would be 6 s at least, a busy machine only delays.
  EXPECT_LT(gaps[1], 5.95) << "only slow_down lengthens the interval";
  // 1 s and the added 5 s make 6 s; the bound sits 0.05 s lower to allow for small timing
  // differences.
  EXPECT_GE(gaps[2], 5.95);
}

TEST_F(AuthorizeTest, RefusalsEndWithTheServersError) {
  struct Case {
    std::string scenario;
    std::string tls = {};
    std::string err;
  };
  // In the two leaky scenarios the expected message has [secret] in the places where the server's
  // description repeated one; the rest of that description is kept.
  const Case cases[] = {
      {.scenario = "expired",
       .err = "envoyreg: entry 'hosted': the token endpoint <127.0.0.1> refused: expired_token "
              "(The device code has expired.)\n"},
      {.scenario = "denied",
       .err = "envoyreg: entry 'hosted': the token endpoint <127.0.0.1> refused: access_denied "
              "(The user said no.)\n"},
      {.scenario = "no-refresh",
       .err = "envoyreg: entry 'hosted': the token endpoint issued no refresh token (the scope "
              "may have to ask for one, such as offline_access)\n"},
      {.scenario = "leaky",
       .err = "envoyreg: entry 'hosted': the token endpoint <127.0.0.1> refused: invalid_grant "
              "(no such code: [secret] for [secret] (Authorization: [secret]))\n"},
      {.scenario = "leaky-cut",
       .err = "envoyreg: entry 'hosted': the token endpoint <127.0.0.1> refused: invalid_grant "
              "(" +
              std::string(150, '.') + "[secret])\n"},
      {.scenario = "at-once",
       .tls = "rogue",
       .err = "envoyreg: entry 'hosted': TLS with the device authorization endpoint "
              "<localhost> failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario + " " + c.tls);
    // Also writes the entry again, so every round begins with an empty refresh token and the
    // address of the server just started.
    StartServer(c.scenario, c.tls);
    Outcome outcome = Authorize();
    EXPECT_EQ(outcome.status, 1);
    // Compares a prefix, because the TLS case leaves the reason after "failed: " open. The other
    // texts include their newline, so together with the next check they are matched whole.
    EXPECT_EQ(outcome.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line";
    EntrySignIn read;
    ASSERT_TRUE(ReadEntry(root_a_, "hosted", &read));
    EXPECT_EQ(read.oauth.refresh_token, "") << "nothing stored";
    ExpectNoSecretInTheClear(outcome);
    // A requests.log left behind could make the next round's Authorize believe that its server had
    // already been reached.
    std::filesystem::remove_all(scratch_ + "/server");
  }
}

// A public client (no secret) over HTTPS: its client_id goes in the forms.
TEST_F(AuthorizeTest, OverHttpsVerifiedWithTheGatewaysCaFile) {
  // The path of the CA file reaches envoyreg only through the product key, where StartServer had
  // it stored, so success shows that the program reads it from there.
  StartServer("at-once", "good", "");
  Outcome outcome = Authorize();
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::vector<std::string> requests = Requests();
  // The device request and a single poll, which is granted straight away.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("\"client\": \"\", \"form\": {\"scope\": \"mail offline_access\", "
                             "\"client_id\": \"envoy-client\"}"),
            std::string::npos)
      << requests[0];
  EXPECT_NE(requests[1].find("\"device_code\": \"device-s3cret-code\", \"client_id\": "
                             "\"envoy-client\"}"),
            std::string::npos)
      << requests[1];
  EntrySignIn read;
  ASSERT_TRUE(ReadEntry(root_a_, "hosted", &read));
  EXPECT_EQ(read.oauth.refresh_token, "refresh-s3cret-token");
  ExpectNoSecretInTheClear(outcome);
}

// No server is started here: each refusal has to come from the entry's name or its stored
// settings, before any instructions are printed.
TEST_F(AuthorizeTest, EntriesThatCannotBeAuthorized) {
  ASSERT_TRUE(WriteEntry(root_a_, "plain", EntrySignIn()));
  EntrySignIn remote;
  remote.oauth = {.token_url = "http://login.example/token",
                  .client_id = "c",
                  .client_secret = kClientSecret,
                  .scope = "",
                  .refresh_token = "",
                  .device_url = "https://login.example/device"};
  ASSERT_TRUE(WriteEntry(root_a_, "remote", remote));
  struct Case {
    std::string entry;
    std::string err;
  };
  const Case cases[] = {
      {.entry = "missing",
       .err = "envoyreg: there is no entry 'missing' in HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane "
              "Software\\Corvane SOAP Mail Server\\1.0\\Mappings\n"},
      {.entry = "a\\b",
       .err = "envoyreg: the entry 'a\\b' cannot have sign-in settings: its name holds a "
              "backslash\n"},
      {.entry = "plain", .err = "envoyreg: entry 'plain': no OAuthDeviceUrl is set\n"},
      {.entry = "remote",
       .err = "envoyreg: entry 'remote': the OAuthTokenUrl 'http://login.example/token' is plain "
              "http:// to a host that is not a loopback address; use https://\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    Outcome outcome = Run(root_a_, {"authorize", c.entry});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
  }
  // Leaving out the entry's name is a usage error, so it gives 2 and not the 1 of the refused
  // entries above.
  EXPECT_EQ(Run(root_a_, {"authorize"}).status, 2);
}

}  // namespace
}  // namespace envoy
