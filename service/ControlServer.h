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
// One thread serves every connection with non-blocking reads and writes: a connection has
// kControlDeadlineMs from its accept to send its request and take the answer, and at most
// kControlMaxClients are served at once (one more is answered "busy" and closed), so a client
// that sends nothing, sends garbage or sends without end costs its own connection only. A
// request is handled when its line is complete (the handler may wait, bounded, on a session's
// ticket); a malformed one is answered kControlUsage with the reason.
//
// GatewayControl is the handler of envoyd: status and queue read the spools (SessionControl.h)
// and the sessions' activity; flush, drop and retry submit an order to the session concerned
// and have it polled now (on the run thread, through `poll_soon`), then wait for the order's
// result up to order_wait_ms, or kBusyOrderWaitMs for a session already in a run (then the
// answer says it is applied when the session's run in hand ends); poll has the sessions polled now. Cancel ends those waits when the service stops,
// so a stop never waits on the socket.
//
// Threads: Start and Stop on the run thread; the handler runs on the server's thread. The
// sessions given to GatewayControl must outlive the server (envoyd stops the server before it
// deletes the scheduler).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

class ControlServer {
 public:
  // Answers one request: the whole answer (FormatControlResponse).
  using Handler = std::function<std::string(const ControlRequest&)>;

  explicit ControlServer(Handler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // kControlSocketPath below ENVOY_ROOT.
  static std::string DefaultPath();

  // Makes the socket at `path` and starts the thread. false: *err says why.
  bool Start(const std::string& path, std::string* err);
  // Ends the thread, closes every connection, removes the socket.
  void Stop();

 private:
  void Run();

  const Handler handler_;
  std::string path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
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
  std::string Handle(const ControlRequest& request);
  // Ends the waits for orders at once (the service is stopping); any thread.
  void Cancel() { cancelled_.store(true); }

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
  std::atomic<bool> cancelled_{false};
};

}  // namespace envoy
