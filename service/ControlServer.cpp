/*
 * Turns requests that arrive on a Unix-domain socket into replies. ServerLoop hands an accepted
 * descriptor to ControlConnections, which checks the peer and opens a ControlConversation; that
 * one gathers the request line, parses it and calls the handler, for envoyd
 * GatewayControl::Handle. The reply is either finished text or a pending answer, which the
 * conversation keeps and passes polls on to; OrderAnswer is that pending kind and watches the
 * tickets of submitted orders. Server and client judge the socket and its directory with the same
 * two fault functions, the server more strictly about the directory.
 */
#include "service/ControlServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/LogEvent.h"
#include "platform/Paths.h"
#include "platform/ServerLoop.h"
#include "session/MailSpool.h"
#include "session/PolledSession.h"

namespace envoy {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it must be called before any cleanup that could change it.
std::string Error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The peer's credentials name root or the daemon's own user.
bool PeerAllowed(int fd) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  // A failed lookup counts as a refusal: without credentials there is nothing to compare.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == 0 || credentials.uid == geteuid();
}

std::string ModeText(mode_t mode) {
  // The mask leaves at most four octal digits, so text and terminator need five bytes: 0100750
  // gives "0750".
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What is wrong with the socket's directory `directory` (lstat'ed as *status); empty: nothing.
std::string DirectoryFault(const std::string& directory, const struct stat& status,
                           bool exact_mode) {
  const std::string name = "the run directory " + directory;
  // With lstat a link is not a directory either; the separate test comes first to give the more
  // exact message.
  if (S_ISLNK(status.st_mode)) return name + " is a symbolic link";
  if (!S_ISDIR(status.st_mode)) return name + " is not a directory";
  // Only the strict form, used by the server, ties the directory to the own user. A client may run
  // as another user than the daemon, so TrustControlSocket passes false and takes over whatever
  // owner it finds.
  if (exact_mode && status.st_uid != geteuid()) {
    return name + " belongs to uid " + std::to_string(status.st_uid) + ", not to envoyd's (" +
           std::to_string(geteuid()) + ")";
  }
  // The comparison includes the setuid, setgid and sticky bits: 02750 is refused although its
  // permission bits match 0750.
  if (exact_mode && (status.st_mode & 07777) != kControlDirectoryMode) {
    return name + " has mode " + ModeText(status.st_mode) + ", not " +
           ModeText(kControlDirectoryMode);
  }
  // Write permission on the directory is what allows replacing an entry in it, whatever the
  // socket's own mode. 0750 passes this test, 0770 does not.
  if (!exact_mode && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return name + " has mode " + ModeText(status.st_mode) + ": others than its owner may " +
           "replace the socket";
  }
  return "";
}

// What is wrong with what is at the socket's path (lstat'ed as *status), for a socket of
// `owner`; empty: nothing.
std::string SocketFault(const std::string& path, const struct stat& status, uid_t owner) {
  if (S_ISLNK(status.st_mode)) return path + " is a symbolic link";
  if (!S_ISSOCK(status.st_mode)) return path + " is not a socket";
  if (status.st_uid != owner) {
    return path + " belongs to uid " + std::to_string(status.st_uid) + ", not to " +
           std::to_string(owner);
  }
  return "";
}

// "/run/envoyd/control" gives "/run/envoyd", "/control" gives "/", and a bare "control" gives ".",
// so the result is never empty for these and can be passed to lstat as it is.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// One connection: its request line as it comes, then the handler's answer, at once or later.
class ControlConversation : public ServerConversation {
 public:
  explicit ControlConversation(const ControlServer::Handler* handler) : handler_(handler) {}

  Step Feed(std::string_view bytes, std::string* answer) override {
    // The request may come in several pieces; reader_ keeps what has come so far between calls.
    const ControlRequestReader::State state = reader_.Feed(bytes);
    if (state == ControlRequestReader::State::kNeedMore) return Step::kNeedMore;
    if (state == ControlRequestReader::State::kBad) {
      *answer = FormatControlResponse(kControlUsage, "not a control request\n");
      return Step::kAnswer;
    }
    ControlRequest request;
    std::string error;
    if (!ParseControlRequest(reader_.line(), &request, &error)) {
      *answer = FormatControlResponse(kControlUsage, error + "\n");
      return Step::kAnswer;
    }
    // Runs on the server's thread, so a handler that blocks here holds up the other connections
    // too.
    ControlReply reply = (*handler_)(request);
    if (reply.pending == nullptr) {
      *answer = std::move(reply.answer);
      return Step::kAnswer;
    }
    // Must be stored before kAnswerLater is returned: Poll uses pending_ without a null check, and
    // this is the one place that sets it.
    pending_ = std::move(reply.pending);
    return Step::kAnswerLater;
  }

  bool Poll(Clock::time_point now, bool stopping, std::string* answer,
            Clock::time_point* ask_again) override {
    return pending_->Poll(now, stopping, answer, ask_again);
  }

 private:
  // Borrowed from the ControlServer, through ControlConnections; it must stay valid as long as the
  // conversation does.
  const ControlServer::Handler* handler_;
  ControlRequestReader reader_;
  std::unique_ptr<PendingControlAnswer> pending_;
};

// Decides who gets a conversation: a peer that is not allowed, or one that comes when there is no
// room, gets a complete response text as its refusal instead.
class ControlConnections : public ServerHandler {
 public:
  explicit ControlConnections(const ControlServer::Handler* handler) : handler_(handler) {}

  std::unique_ptr<ServerConversation> Open(int fd, std::string* refusal) override {
    if (!PeerAllowed(fd)) {
      *refusal = FormatControlResponse(
          kControlFailed,
          "permission denied: only root and envoyd's user may use the control socket\n");
      return nullptr;
    }
    return std::make_unique<ControlConversation>(handler_);
  }

  // A control client is an administrator's command: told at once to try again, not kept
  // waiting behind others.
  Room MakeRoom(const std::list<ServerConnection>& /*connections*/,
                Clock::time_point /*now*/) override {
    Room room;
    // Chosen whatever the connections are doing, so no client already being served is dropped for
    // a newcomer.
    room.kind = Room::Kind::kRefuse;
    room.refusal = FormatControlResponse(
        kControlFailed, "envoyd is busy with other control connections; try again\n");
    return room;
  }

 private:
  const ControlServer::Handler* handler_;
};

// The answer to flush, drop or retry: given when every session concerned has finished its
// order, or when the wait for one is over (then the answer says when the order is applied).
class OrderAnswer : public PendingControlAnswer {
 public:
  struct Order {
    std::string session;  // the entry's name
    std::shared_ptr<ControlTicket> ticket;
    // A point in time, not a duration, fixed when the order is submitted; repeated polls therefore
    // do not extend the wait.
    Clock::time_point deadline;
  };
  explicit OrderAnswer(std::vector<Order> orders) : orders_(std::move(orders)) {
    // Sized from the member, since the parameter has been moved from. outcomes_[i] belongs to
    // orders_[i] throughout.
    outcomes_.resize(orders_.size());
  }

  bool Poll(Clock::time_point now, bool stopping, std::string* answer,
            Clock::time_point* ask_again) override {
    // max() stands for "no order is waiting"; if it is still there after the loop, the answer is
    // due in this call.
    Clock::time_point next = Clock::time_point::max();
    for (size_t i = 0; i < orders_.size(); ++i) {
      Outcome& outcome = outcomes_[i];
      // A settled outcome is final. With deadlines at 2000 and 10000 ms, the first order becomes
      // kLate at 2000 while the second is still awaited; if the first finishes at 3000, its line
      // still says that the mailbox is busy.
      if (outcome.state != State::kWaiting) continue;
      // The ticket is asked before the stop and the deadline are considered, so a result that is
      // ready wins over both.
      if (orders_[i].ticket->Wait(0, &outcome.result)) {
        outcome.state = State::kFinished;
      } else if (stopping) {
        // When stopping, an order ends up finished or stopped and none sets next, which is how the
        // promise to answer at a stop is kept.
        outcome.state = State::kStopped;
      } else if (now >= orders_[i].deadline) {
        outcome.state = State::kLate;
      } else if (orders_[i].deadline < next) {
        next = orders_[i].deadline;
      }
    }
    if (next != Clock::time_point::max()) {
      // The ticket has no way to wake the loop: it is looked at again shortly.
      *ask_again = std::min(next, now + std::chrono::milliseconds(kOrderLookMs));
      return false;
    }
    int code = kControlOk;
    std::string text;
    for (size_t i = 0; i < orders_.size(); ++i) {
      const Outcome& outcome = outcomes_[i];
      text += orders_[i].session;
      switch (outcome.state) {
        case State::kFinished:
          // The first failing result in the order of orders_ gives the code; later failures add
          // just their text. Late and stopped orders leave the code alone, so an answer made of
          // those alone is kControlOk.
          if (outcome.result.code != kControlOk && code == kControlOk) code = outcome.result.code;
          text += ": " + outcome.result.text + "\n";
          break;
        case State::kStopped:
          text += ": envoyd is stopping; the request was not applied\n";
          break;
        case State::kLate:
        // A waiting order has put its deadline into next and so ended the call above; the label is
        // here to make the switch complete.
        case State::kWaiting:
          text += ": the mailbox is busy; the request is applied when its run ends\n";
          break;
      }
    }
    *answer = FormatControlResponse(code, text);
    return true;
  }

 private:
  // The longest pause between two looks at the tickets. A nearer deadline shortens it: with 5 ms
  // left, the next look is in 5 ms, not 20.
  static constexpr int kOrderLookMs = 20;
  enum class State { kWaiting, kFinished, kLate, kStopped };
  struct Outcome {
    State state = State::kWaiting;
    ControlResult result;
  };
  const std::vector<Order> orders_;
  std::vector<Outcome> outcomes_;
};

}  // namespace

bool MakeControlDirectory(const std::string& directory, std::string* err) {
  const std::string parent = DirectoryOf(directory);
  // "/" and "." are taken to exist. Other missing parents are made with the same mode as the
  // directory itself.
  if (parent != "/" && parent != "." && !MakeDirectories(parent, kControlDirectoryMode, err)) {
    return false;
  }
  // Creating first and accepting EEXIST avoids a gap between a check and the creation. `made`
  // records whether this call created the directory, because the mode of one that was already
  // there must not be changed.
  const bool made = mkdir(directory.c_str(), kControlDirectoryMode) == 0;
  if (!made && errno != EEXIST) {
    *err = "cannot create directory " + directory + ": " + std::strerror(errno);
    return false;
  }
  struct stat status {};
  // lstat rather than stat: mkdir also reports EEXIST for a symbolic link, and the link itself has
  // to be seen, not its target.
  if (lstat(directory.c_str(), &status) != 0) {
    *err = "cannot look at " + directory + ": " + std::strerror(errno);
    return false;
  }
  // Made just now: the umask may have taken bits the mode needs.
  if (made && (status.st_mode & 07777) != kControlDirectoryMode &&
      chmod(directory.c_str(), kControlDirectoryMode) == 0) {
    // Brings the copy in line with the chmod while keeping the file type bits, so that the check
    // below sees the new mode: 040700, left by a umask of 077, becomes 040750. If chmod fails, the
    // old mode stays and is reported as the fault.
    status.st_mode = (status.st_mode & ~07777u) | kControlDirectoryMode;
  }
  *err = DirectoryFault(directory, status, /*exact_mode=*/true);
  return err->empty();
}

bool TrustControlSocket(const std::string& path, uid_t* owner, std::string* err) {
  const std::string directory = DirectoryOf(path);
  struct stat status {};
  // Returns with *owner not written, so a caller can't rely on its value after true alone.
  if (lstat(directory.c_str(), &status) != 0) return true;
  *err = DirectoryFault(directory, status, /*exact_mode=*/false);
  if (!err->empty()) return false;
  *owner = status.st_uid;
  // This reuses status, which is why the directory's owner had to be copied out first.
  if (lstat(path.c_str(), &status) != 0) return true;
  *err = SocketFault(path, status, *owner);
  return err->empty();
}

// connections_ keeps the address of handler_, so handler_ has to be declared first and the object
// has to stay where it is; the header deletes copying.
ControlServer::ControlServer(Handler handler)
    : handler_(std::move(handler)), connections_(std::make_unique<ControlConnections>(&handler_)) {}

ControlServer::~ControlServer() { Stop(); }

std::string ControlServer::DefaultPath() { return RootedPath(kControlSocketPath); }

bool ControlServer::Start(const std::string& path, std::string* err) {
  // Makes a second Start a restart: the earlier loop is ended and its socket removed before the
  // path is examined.
  Stop();
  if (!MakeControlDirectory(DirectoryOf(path), err)) return false;
  // Nothing at the path is the normal case and passes; what is there must be a socket of this user
  // before it may be unlinked further down.
  if (struct stat status {}; lstat(path.c_str(), &status) == 0) {
    *err = SocketFault(path, status, geteuid());
    if (!err->empty()) return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, because the copy below includes the terminating null: with a sun_path
  // of 108 bytes, 107 characters fit. Testing this before the unlink leaves an existing socket in
  // place on failure.
  if (path.size() >= sizeof address.sun_path) {
    *err = "the path is too long for a socket";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *err = Error("socket");
    return false;
  }
  unlink(path.c_str());  // a socket of an earlier run
  // Bound in the run directory (envoyd's own, mode 0750), which keeps others out until the
  // mode is set.
  const int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The order matters: until listen succeeds, connection attempts are refused, so nobody can
  // connect before the mode is set.
  if (bound != 0 || chmod(path.c_str(), 0660) != 0 || listen(fd, 16) != 0) {
    *err = Error(bound != 0 ? "bind" : "listen");
    close(fd);
    unlink(path.c_str());
    return false;
  }
  ServerLimits limits;
  limits.max_connections = kControlMaxClients;
  limits.deadline_ms = kControlDeadlineMs;
  if (!loop_.Start(fd, limits, connections_.get(), err)) {
    unlink(path.c_str());
    return false;
  }
  // Set only after full success. Stop takes a non-empty path_ to mean that there is a socket of
  // this server to remove, so a failed Start never leads it to unlink something else.
  path_ = path;
  return true;
}

void ControlServer::Stop() {
  // The loop ends first, so waiting orders get their answer. Clearing path_ afterwards makes a
  // repeated Stop, such as the destructor's, leave the path alone.
  loop_.Stop();
  if (!path_.empty()) {
    unlink(path_.c_str());
    path_.clear();
  }
}

GatewayControl::GatewayControl(std::vector<ControlledSession> sessions,
                               std::function<void(PolledSession*)> poll_soon)
    : sessions_(std::move(sessions)), poll_soon_(std::move(poll_soon)) {}

bool GatewayControl::Select(const std::vector<std::string>& arguments,
                            std::vector<const ControlledSession*>* out) {
  out->clear();
  // The argument and the entry names are compared in their spool directory form, so different
  // spellings that map to the same directory name match. Only the first argument counts.
  const std::string wanted = arguments.empty() ? std::string() : SpoolDirectoryName(arguments[0]);
  for (const ControlledSession& session : sessions_) {
    // These pointers stay valid as long as the GatewayControl, since sessions_ is const and never
    // reallocates.
    if (arguments.empty() || SpoolDirectoryName(session.name) == wanted) out->push_back(&session);
  }
  // Without an argument this succeeds even if there are no sessions; with one, an empty selection
  // is what Handle reports as "no such mailbox".
  return arguments.empty() || !out->empty();
}

std::vector<MailboxReport> GatewayControl::Report(
    const std::vector<const ControlledSession*>& sessions) {
  std::vector<MailboxReport> reports;
  for (const ControlledSession* session : sessions) {
    MailboxReport report;
    report.name = session->name;
    report.spool_name = SpoolDirectoryName(session->name);
    report.running = true;
    report.busy = session->session->IsBusy();
    // A session may have no SessionControl; then the busy flag is the only source for its state,
    // and an idle one keeps the default activity.
    if (SessionControl* control = session->session->Control()) {
      report.activity = control->Activity();
    } else if (report.busy) {
      report.activity.state = SessionState::kPolling;
    }
    // A spool that cannot be listed puts its error into its own report, and the other mailboxes
    // are still reported.
    ListSpool(DefaultSpoolDirectory(session->name), PosixFileSystem(), &report.listing,
              &report.error);
    reports.push_back(std::move(report));
  }
  return reports;
}

void GatewayControl::AddOrphans(std::vector<MailboxReport>* reports) {
  std::vector<std::string> names;
  std::string ignored;  // a spool root that cannot be read holds no orphans to show
  ListSpoolDirectories(DefaultSpoolRoot(), PosixFileSystem(), &names, &ignored);
  for (const std::string& name : names) {
    bool known = false;
    for (const ControlledSession& session : sessions_) {
      known = known || SpoolDirectoryName(session.name) == name;
    }
    // Directories of configured sessions are skipped because Report has already covered them.
    if (known) continue;
    MailboxReport report;
    report.name = SpoolNameText(name);
    report.spool_name = name;
    report.orphan = true;
    ListSpool(DefaultSpoolRoot() + "/" + name, PosixFileSystem(), &report.listing,
              &report.error);
    reports->push_back(std::move(report));
  }
}

ControlReply GatewayControl::Handle(const ControlRequest& request) {
  std::vector<const ControlledSession*> selected;
  std::vector<std::string> mailbox_arguments;
  // Only for these verbs are the arguments mailbox names. For status an argument asks for JSON
  // instead, so the list stays empty and Select takes all sessions.
  if (request.verb == ControlVerb::kQueue || request.verb == ControlVerb::kFlush ||
      request.verb == ControlVerb::kPoll) {
    mailbox_arguments = request.arguments;
  }
  std::string item;
  if (request.verb == ControlVerb::kDrop || request.verb == ControlVerb::kRetry) {
    std::string spool_name;
    // Drop and retry need at least one argument here, as arguments[0] is read without a check. The
    // id is split into the spool name, which picks the session, and the item, which goes into the
    // order.
    if (!SplitItemId(request.arguments[0], &spool_name, &item)) {
      return FormatControlResponse(kControlUsage, "not an id: " + request.arguments[0] + "\n");
    }
    for (const ControlledSession& session : sessions_) {
      if (SpoolDirectoryName(session.name) == spool_name) selected.push_back(&session);
    }
    if (selected.empty()) {
      return FormatControlResponse(kControlNotFound, "no such mailbox: " + spool_name + "\n");
    }
    // Retry is limited to items whose id part starts with 'f'; drop accepts other items as well.
    if (request.verb == ControlVerb::kRetry && item[0] != 'f') {
      return FormatControlResponse(kControlNotFound,
                                   "not a set-aside request: " + request.arguments[0] + "\n");
    }
  } else if (!Select(mailbox_arguments, &selected)) {
    return FormatControlResponse(kControlNotFound,
                                 "no such mailbox: " + mailbox_arguments[0] + "\n");
  }

  switch (request.verb) {
    case ControlVerb::kStatus:
    case ControlVerb::kQueue: {
      std::vector<MailboxReport> reports = Report(selected);
      // Without a mailbox named: the spool directories that belong to no running entry too,
      // as a stopped daemon lists them.
      if (mailbox_arguments.empty()) AddOrphans(&reports);
      const bool json = !request.arguments.empty() && request.verb == ControlVerb::kStatus;
      return FormatControlResponse(kControlOk, request.verb == ControlVerb::kQueue
                                                   ? FormatQueue(reports)
                                                   : FormatStatus(reports, json));
    }
    case ControlVerb::kPoll: {
      for (const ControlledSession* session : selected) poll_soon_(session->session);
      return FormatControlResponse(
          kControlOk, "polling " + std::to_string(selected.size()) +
                          (selected.size() == 1 ? " mailbox" : " mailboxes") + " now\n");
    }
    case ControlVerb::kFlush:
    case ControlVerb::kDrop:
    case ControlVerb::kRetry:
      break;
  }

  ControlOrder order;
  order.action = request.verb == ControlVerb::kFlush  ? ControlAction::kFlush
                 : request.verb == ControlVerb::kDrop ? ControlAction::kDrop
                                                      : ControlAction::kRetry;
  // Empty for a flush, which concerns the whole mailbox.
  order.item = item;
  std::vector<OrderAnswer::Order> orders;
  // Taken once, so that the deadlines of all orders in a request count from the same moment.
  const auto now = std::chrono::steady_clock::now();
  for (const ControlledSession* session : selected) {
    SessionControl* control = session->session->Control();
    if (control == nullptr) continue;
    // A session in the middle of a long poll is not waited for long: the answer says when the
    // order is applied instead of keeping the administrator waiting in silence.
    const bool busy = session->session->IsBusy();
    // The smaller value wins, so the busy limit never lengthens a short setting: 10000 becomes
    // 2000 for a busy session, while 50 stays 50.
    const unsigned wait_ms = busy ? std::min(order_wait_ms, kBusyOrderWaitMs) : order_wait_ms;
    orders.push_back({session->name, control->Submit(order),
                      now + std::chrono::milliseconds(wait_ms)});
    // Comes after Submit, so that the order is already with the session when the requested run
    // begins.
    poll_soon_(session->session);
  }
  return ControlReply(std::make_unique<OrderAnswer>(std::move(orders)));
}

}  // namespace envoy
