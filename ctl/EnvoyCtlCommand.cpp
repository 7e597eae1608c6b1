#include "ctl/EnvoyCtlCommand.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "EnvoyVersion.h"
#include "config/ConfigCheck.h"
#include "config/GatewayConfig.h"
#include "config/ServiceMapEntry.h"
#include "ctl/EntryTest.h"
#include "platform/SettingsStore.h"
#include "platform/Paths.h"
#include "service/ControlProtocol.h"
#include "service/ControlServer.h"
#include "session/MailSpool.h"
#include "session/SessionControl.h"

namespace envoy {
namespace {

constexpr char kUsage[] =
    "Usage: envoyctl status [--json]\n"
    "       envoyctl queue [MAILBOX]\n"
    "       envoyctl flush [MAILBOX]\n"
    "       envoyctl retry ID\n"
    "       envoyctl drop ID\n"
    "       envoyctl poll [MAILBOX]\n"
    "       envoyctl check\n"
    "       envoyctl test ENTRY\n"
    "       envoyctl --help | --version\n"
    "Shows and steers envoyd, the daemon of the mail-to-SOAP gateway.\n"
    "\n"
    "  status           per mailbox: its state, its last poll, the requests spooled, in\n"
    "                   hand and set aside and the replies queued; --json for scripts\n"
    "  queue [MAILBOX]  every queued reply and set-aside request, one per paragraph\n"
    "  flush [MAILBOX]  send every queued reply now, without waiting for its next attempt\n"
    "  retry ID         process a set-aside request once more\n"
    "  drop ID          remove a queued reply or a set-aside request (recorded in the\n"
    "                   transaction log)\n"
    "  poll [MAILBOX]   poll now\n"
    "  check            check the configuration in the settings store envoyd reads, as\n"
    "                   envoyd --check does (exit 0 clean, 1 with findings)\n"
    "  test ENTRY       reach the entry's mail server, SMTP server and SOAP service and sign\n"
    "                   in to each as envoyd would; nothing is fetched, deleted or sent\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "MAILBOX is an entry's name; an ID is shown by queue. status and queue also work on a\n"
    "stopped envoyd, from the spool. Exit status: 0 done, 1 no such id or mailbox, 2 bad\n"
    "usage, 3 envoyd is needed and not running, 4 refused or failed. See envoyctl(8).\n";

// The longest wait for the daemon's answer: a flush waits on its sessions a while.
constexpr int kAnswerTimeoutMs = 60000;

ControlStatus Fail(std::ostream& err, ControlStatus code, const std::string& text) {
  err << "envoyctl: " << text << "\n";
  return code;
}

// After a word that is not an id: what one looks like.
constexpr char kIdShape[] =
    " (an id reads MAILBOX:rN for a queued reply or MAILBOX:fP-O for a set-aside request, as "
    "envoyctl queue lists them)";

ControlStatus Usage(std::ostream& err, const std::string& text) {
  err << "envoyctl: " << text << "\n" << kUsage;
  return kControlUsage;
}

// The command line as a request. false: bad usage (*why).
bool ParseArguments(const std::vector<std::string>& args, ControlRequest* request,
                    std::string* why) {
  struct Shape {
    const char* name;
    ControlVerb verb;
    size_t least;
    size_t most;
  };
  static const Shape kShapes[] = {
      {"status", ControlVerb::kStatus, 0, 0}, {"queue", ControlVerb::kQueue, 0, 1},
      {"flush", ControlVerb::kFlush, 0, 1},   {"retry", ControlVerb::kRetry, 1, 1},
      {"drop", ControlVerb::kDrop, 1, 1},     {"poll", ControlVerb::kPoll, 0, 1},
  };
  std::vector<std::string> words;
  bool json = false;
  for (const std::string& arg : args) {
    if (arg == "--json") {
      json = true;
    } else if (arg.starts_with("-") && arg.size() > 1) {
      *why = "unknown option " + arg;
      return false;
    } else {
      words.push_back(arg);
    }
  }
  if (words.empty()) {
    *why = "no command";
    return false;
  }
  for (const Shape& shape : kShapes) {
    if (words[0] != shape.name) continue;
    const size_t count = words.size() - 1;
    if (count < shape.least || count > shape.most) {
      *why = "wrong number of arguments for " + words[0];
      return false;
    }
    if (json && shape.verb != ControlVerb::kStatus) {
      *why = "--json goes with status only";
      return false;
    }
    std::string spool_name;
    std::string item;
    if ((shape.verb == ControlVerb::kDrop || shape.verb == ControlVerb::kRetry) &&
        !SplitItemId(words[1], &spool_name, &item)) {
      *why = "not an id: " + words[1] + kIdShape;
      return false;
    }
    request->verb = shape.verb;
    request->arguments.assign(words.begin() + 1, words.end());
    if (json) request->arguments.push_back("json");
    return true;
  }
  *why = "unknown command " + words[0];
  return false;
}

// Connects to the daemon. -1: *error is the errno.
int Connect(const std::string& path, int* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit with its terminating NUL, hence >= and not >. With the 108 bytes Linux gives
  // sun_path, the longest path is 107 characters.
  if (path.size() >= sizeof address.sun_path) {
    *error = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = errno;
    // errno was saved first because close may change it, and the caller picks its next step by
    // that value.
    close(fd);
    return -1;
  }
  return fd;
}

// The process at the other end is root's or the socket owner's.
bool ServerTrusted(int fd, uid_t owner) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
         (credentials.uid == 0 || credentials.uid == owner);
}

// Sends the request and prints the answer; the exit status.
int Ask(int fd, const ControlRequest& request, std::ostream& out, std::ostream& err) {
  const std::string line = FormatControlRequest(request);
  size_t sent = 0;
  while (sent < line.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the process before the answer could be read.
    const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the daemon may have answered and closed: read what it said
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  // Stays npos until the newline that ends the head has arrived; code and length mean nothing
  // before that.
  size_t head_end = std::string::npos;
  int code = 0;
  uint64_t length = 0;
  // One deadline covers the whole answer, so a daemon sending a few bytes at a time cannot extend
  // the wait. The steady clock keeps it independent of changes to the system time.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
  for (;;) {
    // Counts the body bytes received after the newline. With the newline at index 5 and a length
    // of 10, the answer is complete at 16 bytes. Testing this before the deadline means a complete
    // answer is not refused as late.
    if (head_end != std::string::npos && answer.size() - head_end - 1 >= length) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return Fail(err, kControlFailed, "envoyd did not answer in time");
    pollfd descriptor{fd, POLLIN, 0};
    // A timeout or a signal is not handled here: the recv below then finds no data, and the loop
    // returns to the deadline check.
    if (poll(&descriptor, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      return Fail(err, kControlFailed, std::string("poll: ") + std::strerror(errno));
    }
    char buffer[65536];
    // MSG_DONTWAIT keeps recv from blocking past the deadline when poll returned without data.
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Reached only while the answer is incomplete, so an end of stream here means a missing head
    // or a body shorter than announced.
    if (n <= 0) return Fail(err, kControlFailed, "envoyd closed the connection before its answer");
    answer.append(buffer, static_cast<size_t>(n));
    if (head_end == std::string::npos) {
      head_end = answer.find('\n');
      if (head_end == std::string::npos) {
        // A head has to end soon; this stops the reading when something else is talking on the
        // socket.
        if (answer.size() > 64) return Fail(err, kControlFailed, "not an answer of envoyd");
        continue;
      }
      if (!ParseControlResponseHead(std::string_view(answer).substr(0, head_end), &code, &length)) {
        return Fail(err, kControlFailed, "not an answer of envoyd (another version?)");
      }
    }
  }
  // Bytes beyond the announced length are cut off.
  const std::string body = answer.substr(head_end + 1, length);
  if (code == kControlOk) {
    out << body;
  } else {
    // The body is printed as received, with no newline added.
    err << "envoyctl: " << body;
  }
  return code;
}

// The names of the enabled entries, as envoyd would run them, read from the store without
// changing it (no key or file is made). false: there is no store (*err empty), or it cannot
// be read (*err says why).
bool ReadEnabledEntries(std::vector<std::string>* names, std::string* err) {
  const std::string path = SettingsStore::DefaultPath();
  if (access(path.c_str(), R_OK) != 0) {
    if (errno != ENOENT) *err = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::unique_ptr<SettingsStore> store;
  StoreKey mappings;
  if (SettingsStore::Open(path, &store, err) != kStoreOk) return false;
  const int opened =
      store->OpenKey(Hive::LocalMachine,
                     std::string(kProductKeyPath) + "\\" + kMappingsKeyName, &mappings);
  if (opened == kStoreNotFound) return true;  // no entries yet
  std::vector<StoreNamedValue> values;
  if (opened != kStoreOk || store->ListValues(mappings, &values, err) != kStoreOk) {
    if (err->empty()) *err = "the entries cannot be read from " + path;
    return false;
  }
  for (const StoreNamedValue& value : values) {
    if (value.name.empty()) continue;
    if (ParseServiceMapEntry(ReadTextSetting(store.get(), mappings, value.name, "")).Enabled) {
      names->push_back(value.name);
    }
  }
  return true;
}

// status and queue of a stopped daemon: each enabled entry of the store by its name, with what
// its spool holds; then the spool directories that belong to no entry, as orphans. Without a
// readable store, every spool directory by its own name, as the only names there are.
ControlStatus ReadStopped(const ControlRequest& request, std::ostream& out, std::ostream& err) {
  const std::string root = DefaultSpoolRoot();
  std::vector<std::string> names;
  std::string list_error;
  if (!ListSpoolDirectories(root, PosixFileSystem(), &names, &list_error)) {
    return Fail(err, kControlFailed, list_error);
  }
  std::vector<MailboxReport> reports;
  std::vector<std::string> entries;
  std::string store_error;
  const bool from_store = ReadEnabledEntries(&entries, &store_error);
  if (from_store) {
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> orphans = names;
    for (const std::string& entry : entries) {
      MailboxReport report;
      report.name = entry;
      report.spool_name = SpoolDirectoryName(entry);
      std::erase(orphans, report.spool_name);
      reports.push_back(std::move(report));
    }
    for (const std::string& name : orphans) {
      MailboxReport report;
      report.name = SpoolNameText(name);
      report.spool_name = name;
      report.orphan = true;
      reports.push_back(std::move(report));
    }
  } else {
    if (!store_error.empty()) {
      err << "envoyctl: " << store_error << "; the mailboxes are named by their spool "
          << "directories\n";
    }
    for (const std::string& name : names) {
      MailboxReport report;
      report.name = SpoolNameText(name);
      report.spool_name = name;
      reports.push_back(std::move(report));
    }
  }
  const bool queue = request.verb == ControlVerb::kQueue;
  if (queue && !request.arguments.empty()) {
    const std::string wanted = SpoolDirectoryName(request.arguments[0]);
    std::erase_if(reports, [&wanted](const MailboxReport& report) {
      return report.spool_name != wanted;
    });
    if (reports.empty())
      return Fail(err, kControlNotFound, "no such mailbox: " + request.arguments[0]);
  }
  for (MailboxReport& report : reports) {
    ListSpool(root + "/" + report.spool_name, PosixFileSystem(), &report.listing, &report.error);
  }
  const std::string text =
      queue ? FormatQueue(reports) : FormatStatus(reports, !request.arguments.empty());
  out << text;
  return kControlOk;
}

}  // namespace

int RunEnvoyCtl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() == 1 && args[0] == "--help") {
    out << kUsage;
    return kControlOk;
  }
  if (args.size() == 1 && args[0] == "--version") {
    out << "envoyctl " << kEnvoyVersion << "\n";
    return kControlOk;
  }
  // The store is read here, running daemon or not: it is the one envoyd reads.
  if (args.size() == 1 && args[0] == "check") return RunConfigurationCheck("envoyctl", out, err);
  if (!args.empty() && args[0] == "test") {
    if (args.size() != 2) return Usage(err, "test takes one ENTRY");
    return RunEntryTest(args[1], out, err);
  }
  ControlRequest request;
  std::string why;
  if (!ParseArguments(args, &request, &why)) return Usage(err, why);
  const std::string path = ControlServer::DefaultPath();
  // Nothing is sent to, nor taken from, a socket that someone else may have put there.
  uid_t owner = 0;
  if (!TrustControlSocket(path, &owner, &why)) {
    return Fail(err, kControlFailed, "not using the control socket: " + why);
  }
  int error = 0;
  const int fd = Connect(path, &error);
  if (fd >= 0 && !ServerTrusted(fd, owner)) {
    close(fd);
    return Fail(err, kControlFailed,
                "not using the control socket: the process behind " + path +
                    " is neither root's nor its owner's");
  }
  if (fd >= 0) {
    const int code = Ask(fd, request, out, err);
    close(fd);
    return code;
  }
  if (error == EACCES || error == EPERM) {
    return Fail(err, kControlFailed,
                "permission denied on " + path + ": only root and envoyd's user may use envoyctl");
  }
  if (error != ENOENT && error != ECONNREFUSED) {
    return Fail(err, kControlFailed,
                "cannot reach envoyd at " + path + ": " + std::strerror(error));
  }
  if (request.verb == ControlVerb::kStatus || request.verb == ControlVerb::kQueue) {
    return ReadStopped(request, out, err);
  }
  return Fail(err, kControlNoDaemon, "envoyd is not running");
}

}  // namespace envoy
