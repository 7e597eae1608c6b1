// ControlServer: envoyd's control socket, through which envoyctl asks for the status and the
// queue and steers the sessions (ControlProtocol.h).
//
// The socket is the Unix-domain stream socket kControlSocketPath below ENVOY_ROOT, mode 0660:
// root and the daemon's user and group may connect. Its directory (the unit's
// RuntimeDirectory) is the daemon's own: made with kControlDirectoryMode when missing, and when
// it exists it must be a directory, not a symbolic link, of the daemon's user and of exactly
// that mode, else the socket is not made and Start says why (so no one else can have put or
// replace anything in it). What is at the socket's path must likewise be a socket of the
// daemon's user, not a link: a socket left by an earlier run is replaced (the instance lock says
// none other runs). The mode is not trusted alone: each connection's peer credentials
// (SO_PEERCRED) must name root or the daemon's own user, else it is answered kControlFailed
// ("permission denied") and closed, before anything it sent is read.
//
// A client (envoyctl) checks from its side with TrustControlSocket before it connects, and the
// server's peer credentials after.
//
// The server is a handler on a ServerLoop (platform/ServerLoop.h): one thread serves every
// connection with non-blocking reads and writes, and never waits for anything else. A
// connection has kControlDeadlineMs from its accept to send its request and take the answer (an
// answer that comes later has that long from when it comes), and at most kControlMaxClients are
// served at once (one more is answered "busy" and closed), so a client that sends nothing,
// sends garbage or sends without end costs its own connection only. A request is handled when
// its line is complete; a malformed one is answered kControlUsage with the reason. The handler
// answers at once, or gives an answer that comes later (PendingControlAnswer): the connection
// then waits for it while the thread serves the others.
//
// GatewayControl is the handler of envoyd: status and queue read the spools (SessionControl.h)
// and the sessions' activity, and are answered at once; flush, drop and retry submit an order to
// the session concerned and have it polled now (on the run thread, through `poll_soon`), and
// are answered when every order's ticket is finished, or once order_wait_ms have passed, or
// kBusyOrderWaitMs for a session already in a run (then the answer says the order is applied
// when the session's run in hand ends); a ticket cannot wake the server's thread, so a waiting
// answer looks at its tickets every 20 ms. poll has the sessions polled now. A stop of the
// server answers the orders still waiting at once ("envoyd is stopping"), so a stop never waits
// on the socket.
//
// Threads: Start and Stop on the run thread; the handler and the pending answers run on the
// server's thread. The sessions given to GatewayControl must outlive the server (envoyd stops
// the server before it deletes the scheduler); a pending answer holds only the orders' tickets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ServerLoop.h"
#include "service/ControlProtocol.h"

namespace envoy {

class PolledSession;

inline constexpr char kControlSocketPath[] = "/run/envoyd/control";
inline constexpr unsigned kControlDirectoryMode = 0750;
inline constexpr unsigned kControlDeadlineMs = 5000;
inline constexpr size_t kControlMaxClients = 32;

// The system log text when the socket cannot be made.
inline constexpr const char* kControlSocketFailedText =
    "Error: the control socket <%s> cannot be made (%s); envoyctl cannot reach envoyd.";

// An answer that comes later: the one of an order that waits for its sessions.
class PendingControlAnswer {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~PendingControlAnswer() = default;
  // Asked on the server's thread, at once and then when the time it named comes: true with
  // *answer (FormatControlResponse) once there is one; false with *ask_again set to the latest
  // time to be asked again. With `stopping` (the server stops now) it must answer.
  virtual bool Poll(Clock::time_point now, bool stopping, std::string* answer,
                    Clock::time_point* ask_again) = 0;
};

// The handler's answer to one request: the whole answer now, or one that comes later.
struct ControlReply {
  // Implicit, so that a handler that always answers at once may return the text.
  ControlReply(std::string text) : answer(std::move(text)) {}
  explicit ControlReply(std::unique_ptr<PendingControlAnswer> later) : pending(std::move(later)) {}
  std::string answer;
  std::unique_ptr<PendingControlAnswer> pending;  // null: `answer` is the answer
};

class ControlServer {
 public:
  // Answers one request, on the server's thread; it must not wait.
  using Handler = std::function<ControlReply(const ControlRequest&)>;

  explicit ControlServer(Handler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // kControlSocketPath below ENVOY_ROOT.
  static std::string DefaultPath();

  // Makes the socket at `path` and starts the thread. false: *err says why.
  bool Start(const std::string& path, std::string* err);
  // Answers the orders still waiting (as stopping), ends the thread, closes every connection,
  // removes the socket. Safe when not started.
  void Stop();

 private:
  const Handler handler_;
  const std::unique_ptr<ServerHandler> connections_;
  std::string path_;  // while started
  ServerLoop loop_;   // stopped before the handler goes
};

// Makes `directory`, the socket's directory, with kControlDirectoryMode (whatever the umask)
// and its missing parents; one that exists must be a directory of the process's user with that
// mode, not a symbolic link. false: *err says what it is instead; nothing is changed.
bool MakeControlDirectory(const std::string& directory, std::string* err);

// For a client: whether the socket at `path` can be taken for the daemon's. Its directory is
// not a symbolic link and only its owner may write to it, and what is at `path` is a socket of
// that owner (*owner), not a link. true as well when there is no socket (nothing to connect
// to); false: *err says why.
bool TrustControlSocket(const std::string& path, uid_t* owner, std::string* err);

struct ControlledSession {
  std::string name;  // the entry's name
  PolledSession* session = nullptr;
};

class GatewayControl {
 public:
  GatewayControl(std::vector<ControlledSession> sessions,
                 std::function<void(PolledSession*)> poll_soon);
  // On the server's thread; never waits.
  ControlReply Handle(const ControlRequest& request);

  // How long the answer to an order waits for its session's ticket.
  unsigned order_wait_ms = 10000;
  // The wait for a session that was already in a run when the order came.
  static constexpr unsigned kBusyOrderWaitMs = 2000;

 private:
  // The sessions `argument` names (all without one); false when it names none.
  bool Select(const std::vector<std::string>& arguments,
              std::vector<const ControlledSession*>* out);
  std::vector<MailboxReport> Report(const std::vector<const ControlledSession*>& sessions);
  // The spool directories of no running entry, as orphans, with what they hold.
  void AddOrphans(std::vector<MailboxReport>* reports);

  const std::vector<ControlledSession> sessions_;
  const std::function<void(PolledSession*)> poll_soon_;
};

}  // namespace envoy
