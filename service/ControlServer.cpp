#include "service/ControlServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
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
#include "session/MailSpool.h"
#include "session/PolledSession.h"

namespace envoy {
namespace {

using Clock = std::chrono::steady_clock;

struct Client {
  int fd = -1;
  Clock::time_point deadline;
  ControlRequestReader reader;
  std::string out;  // the answer, once there is one
  size_t sent = 0;
  bool answered = false;
};

std::string Error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The peer's credentials name root or the daemon's own user.
bool PeerAllowed(int fd) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == 0 || credentials.uid == geteuid();
}

// Writes what it can of the answer; true when it has all gone (or cannot go).
bool WriteOut(Client* client) {
  while (client->sent < client->out.size()) {
    const ssize_t n = send(client->fd, client->out.data() + client->sent,
                           client->out.size() - client->sent, MSG_NOSIGNAL);
    if (n > 0) {
      client->sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  return true;
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What is wrong with the socket's directory `directory` (lstat'ed as *status); empty: nothing.
std::string DirectoryFault(const std::string& directory, const struct stat& status,
                           bool exact_mode) {
  const std::string name = "the run directory " + directory;
  if (S_ISLNK(status.st_mode)) return name + " is a symbolic link";
  if (!S_ISDIR(status.st_mode)) return name + " is not a directory";
  if (exact_mode && status.st_uid != geteuid()) {
    return name + " belongs to uid " + std::to_string(status.st_uid) + ", not to envoyd's (" +
           std::to_string(geteuid()) + ")";
  }
  if (exact_mode && (status.st_mode & 07777) != kControlDirectoryMode) {
    return name + " has mode " + ModeText(status.st_mode) + ", not " +
           ModeText(kControlDirectoryMode);
  }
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

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool MakeControlDirectory(const std::string& directory, std::string* err) {
  const std::string parent = DirectoryOf(directory);
  if (parent != "/" && parent != "." && !MakeDirectories(parent, kControlDirectoryMode, err)) {
    return false;
  }
  const bool made = mkdir(directory.c_str(), kControlDirectoryMode) == 0;
  if (!made && errno != EEXIST) {
    *err = "cannot create directory " + directory + ": " + std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (lstat(directory.c_str(), &status) != 0) {
    *err = "cannot look at " + directory + ": " + std::strerror(errno);
    return false;
  }
  // Made just now: the umask may have taken bits the mode needs.
  if (made && (status.st_mode & 07777) != kControlDirectoryMode &&
      chmod(directory.c_str(), kControlDirectoryMode) == 0) {
    status.st_mode = (status.st_mode & ~07777u) | kControlDirectoryMode;
  }
  *err = DirectoryFault(directory, status, /*exact_mode=*/true);
  return err->empty();
}

bool TrustControlSocket(const std::string& path, uid_t* owner, std::string* err) {
  const std::string directory = DirectoryOf(path);
  struct stat status {};
  if (lstat(directory.c_str(), &status) != 0) return true;
  *err = DirectoryFault(directory, status, /*exact_mode=*/false);
  if (!err->empty()) return false;
  *owner = status.st_uid;
  if (lstat(path.c_str(), &status) != 0) return true;
  *err = SocketFault(path, status, *owner);
  return err->empty();
}

ControlServer::ControlServer(Handler handler) : handler_(std::move(handler)) {}

ControlServer::~ControlServer() { Stop(); }

std::string ControlServer::DefaultPath() { return RootedPath(kControlSocketPath); }

bool ControlServer::Start(const std::string& path, std::string* err) {
  if (!MakeControlDirectory(DirectoryOf(path), err)) return false;
  if (struct stat status {}; lstat(path.c_str(), &status) == 0) {
    *err = SocketFault(path, status, geteuid());
    if (!err->empty()) return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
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
  if (bound != 0 || chmod(path.c_str(), 0660) != 0 || listen(fd, 16) != 0) {
    *err = Error(bound != 0 ? "bind" : "listen");
    close(fd);
    unlink(path.c_str());
    return false;
  }
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    *err = Error("eventfd");
    close(fd);
    unlink(path.c_str());
    return false;
  }
  path_ = path;
  listen_fd_ = fd;
  wake_fd_ = wake;
  try {
    thread_ = std::thread(&ControlServer::Run, this);
  } catch (const std::system_error& e) {
    *err = e.what();
    Stop();
    return false;
  }
  return true;
}

void ControlServer::Stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(path_.c_str());
    listen_fd_ = -1;
  }
  if (wake_fd_ >= 0) {
    close(wake_fd_);
    wake_fd_ = -1;
  }
}

void ControlServer::Run() {
  std::vector<std::unique_ptr<Client>> clients;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    const Clock::time_point now = Clock::now();
    int timeout = -1;
    for (const auto& client : clients) {
      fds.push_back({client->fd, static_cast<short>(client->answered ? POLLOUT : POLLIN), 0});
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(client->deadline - now).count();
      const int ms = left < 0 ? 0 : static_cast<int>(left) + 1;
      if (timeout < 0 || ms < timeout) timeout = ms;
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) {
      for (auto& client : clients) close(client->fd);
      return;
    }
    // Served first: the connections that were there before this round's accepts.
    std::vector<std::unique_ptr<Client>> kept;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client* client = clients[i].get();
      const short revents = fds[i + 2].revents;
      bool done = false;
      if (!client->answered && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[4096];
        const ssize_t n = recv(client->fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          const auto state = client->reader.Feed(std::string_view(buffer, static_cast<size_t>(n)));
          if (state == ControlRequestReader::State::kBad) {
            client->out = FormatControlResponse(kControlUsage, "not a control request\n");
            client->answered = true;
          } else if (state == ControlRequestReader::State::kComplete) {
            ControlRequest request;
            std::string error;
            client->out = ParseControlRequest(client->reader.line(), &request, &error)
                              ? handler_(request)
                              : FormatControlResponse(kControlUsage, error + "\n");
            client->answered = true;
          }
          // The head and the body go out as one write, mostly at once.
          if (client->answered) done = WriteOut(client);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          done = true;  // gone before its request was whole
        }
      } else if (client->answered && (revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
        done = WriteOut(client);
      }
      if (!done && Clock::now() >= client->deadline) done = true;
      if (done) {
        close(client->fd);
      } else {
        kept.push_back(std::move(clients[i]));
      }
    }
    clients.swap(kept);
    if ((fds[1].revents & POLLIN) != 0) {
      for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->deadline = Clock::now() + std::chrono::milliseconds(kControlDeadlineMs);
        const char* refusal = nullptr;
        if (!PeerAllowed(fd)) {
          refusal = "permission denied: only root and envoyd's user may use the control socket\n";
        } else if (clients.size() >= kControlMaxClients) {
          refusal = "envoyd is busy with other control connections; try again\n";
        }
        if (refusal == nullptr) {
          clients.push_back(std::move(client));
          continue;
        }
        client->out = FormatControlResponse(kControlFailed, refusal);
        WriteOut(client.get());
        close(fd);
      }
    }
  }
}

GatewayControl::GatewayControl(std::vector<ControlledSession> sessions,
                               std::function<void(PolledSession*)> poll_soon)
    : sessions_(std::move(sessions)), poll_soon_(std::move(poll_soon)) {}

bool GatewayControl::Select(const std::vector<std::string>& arguments,
                            std::vector<const ControlledSession*>* out) {
  out->clear();
  const std::string wanted = arguments.empty() ? std::string() : SpoolDirectoryName(arguments[0]);
  for (const ControlledSession& session : sessions_) {
    if (arguments.empty() || SpoolDirectoryName(session.name) == wanted) out->push_back(&session);
  }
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
    if (SessionControl* control = session->session->Control()) {
      report.activity = control->Activity();
    } else if (report.busy) {
      report.activity.state = SessionState::kPolling;
    }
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

std::string GatewayControl::Handle(const ControlRequest& request) {
  std::vector<const ControlledSession*> selected;
  std::vector<std::string> mailbox_arguments;
  if (request.verb == ControlVerb::kQueue || request.verb == ControlVerb::kFlush ||
      request.verb == ControlVerb::kPoll) {
    mailbox_arguments = request.arguments;
  }
  std::string item;
  if (request.verb == ControlVerb::kDrop || request.verb == ControlVerb::kRetry) {
    std::string spool_name;
    if (!SplitItemId(request.arguments[0], &spool_name, &item)) {
      return FormatControlResponse(kControlUsage, "not an id: " + request.arguments[0] + "\n");
    }
    for (const ControlledSession& session : sessions_) {
      if (SpoolDirectoryName(session.name) == spool_name) selected.push_back(&session);
    }
    if (selected.empty()) {
      return FormatControlResponse(kControlNotFound, "no such mailbox: " + spool_name + "\n");
    }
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
  order.item = item;
  struct Waiting {
    const ControlledSession* session;
    std::shared_ptr<ControlTicket> ticket;
    bool busy;  // already in a run when the order came: applied when that run ends
  };
  std::vector<Waiting> tickets;
  for (const ControlledSession* session : selected) {
    SessionControl* control = session->session->Control();
    if (control == nullptr) continue;
    const bool busy = session->session->IsBusy();
    tickets.push_back({session, control->Submit(order), busy});
    poll_soon_(session->session);
  }
  const auto start = std::chrono::steady_clock::now();
  int code = kControlOk;
  std::string text;
  for (const auto& [session, ticket, busy] : tickets) {
    // A session in the middle of a long poll is not waited for long: the answer says when the
    // order is applied instead of keeping the administrator waiting in silence.
    const auto deadline =
        start + std::chrono::milliseconds(busy ? std::min(order_wait_ms, kBusyOrderWaitMs)
                                               : order_wait_ms);
    ControlResult result;
    bool finished = false;
    // In slices, so that a stop of the service ends the wait at once.
    while (!finished && !cancelled_.load() && std::chrono::steady_clock::now() < deadline) {
      finished = ticket->Wait(50, &result);
    }
    if (!finished) {
      text += session->name + (cancelled_.load()
                                   ? ": envoyd is stopping; the request was not applied\n"
                                   : ": the mailbox is busy; the request is applied when its run "
                                     "ends\n");
      continue;
    }
    if (result.code != kControlOk && code == kControlOk) code = result.code;
    text += session->name + ": " + result.text + "\n";
  }
  return FormatControlResponse(code, text);
}

}  // namespace envoy
