// Pop3Client: retrieves and deletes every waiting message of one POP3 mailbox.
//
// Connect runs one whole conversation on the calling thread: greeting, USER, PASS, STAT, then
// for each waiting message RETR k, its lines, DELE k, and finally QUIT. Each message is deleted
// on the server right after it was retrieved. Rejections by the server are reported through
// LogEvent (texts beginning "Error: " that name the mailbox and the server, never the password)
// and end the conversation with QUIT. The messages stay in the client, as Messages(), until the
// next Connect.
//
// TLS: a PopServerHost of "pop3s://host" runs the conversation over TLS from the first byte
// (port 995 unless the port text names one); "pop3+starttls://host" reads the plain greeting,
// sends STLS and runs the rest of the conversation, from USER on, inside TLS. A server that
// refuses STLS, or a handshake that fails, ends the conversation before USER: Connect returns
// false and kTlsHandshakeFailed is reported once, with the reason. Nothing else changes: a field
// without a scheme is the conversation of old, byte for byte.
//
// Two optional hooks let the owner take part without changing the conversation: one sees each
// message when its end line has arrived, before DELE, and may keep it on the server (no DELE,
// and it does not enter Messages()); the other runs before QUIT and may withhold it, so that the
// server deletes nothing (RFC 1939 commits deletions only at QUIT). Both run on the calling
// thread, inside Connect, with the client's lock held.
//
// The conversation is a state machine kept as a table of (state, event) -> (action, next state);
// one function, Run, changes the state.
//
// Threads: Connect and the handlers run on the calling thread (the service's run thread). The
// client's lock guards the state machine inside OnReceive and OnClose; it is never held across
// a wait. Messages() is read by another thread only while no Connect runs (the mailbox session
// guarantees it).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "net/EventSocket.h"
#include "net/HostLookup.h"
#include "net/LineReader.h"
#include "net/MessageLines.h"
#include "net/TlsContext.h"

namespace envoy {

// Report texts of the POP3 conversation.
inline constexpr const char kPop3BadGreeting[] = "Error: bad connection greeting from server <%s>.";
inline constexpr const char kPop3MailboxRejected[] =
    "Error: invalid mailbox name <%s> at server <%s>.";
inline constexpr const char kPop3PasswordRejected[] =
    "Error: password rejected for mailbox <%s> at server <%s>.";
inline constexpr const char kPop3StatRejected[] =
    "Error: STAT command failed for mailbox <%s> at server <%s>.";
inline constexpr const char kPop3RetrRejected[] =
    "Error: RETR command for msg %d failed for mailbox <%s> at server <%s>.";
inline constexpr const char kPop3DeleRejected[] =
    "Error: DELE command for msg %d failed for mailbox <%s> at server <%s>.";

inline constexpr const char kPop3StlsRefused[] = "the server refused STLS";

inline constexpr int kPop3DefaultPort = 110;
inline constexpr int kPop3ImplicitTlsPort = 995;
inline constexpr uint32_t kPop3TimeoutMs = 20000;

// What the owner of a Pop3Client is asked during a conversation; empty hooks agree to everything.
struct Pop3Hooks {
  // Message `number` (counting from 1) has arrived whole, before DELE. false: the message stays
  // on the server: no DELE is sent and it is not added to Messages(); the conversation goes on
  // with the next message.
  std::function<bool(int32_t number, const MessageLines& message)> message_retrieved;
  // QUIT is about to be sent. false: it is not; the client closes the connection itself and
  // Connect returns true, with every message still on the server.
  std::function<bool()> before_quit;
};

class Pop3Client : public EventSocket {
 public:
  enum class State : int32_t {
    kAwaitGreeting = 0,
    kAwaitUserReply = 1,
    kAwaitPassReply = 2,
    kAwaitStatReply = 3,
    kAwaitRetrReply = 4,
    kReadingMessage = 5,
    kAwaitDeleReply = 6,
    kAwaitQuitReply = 7,
    kDone = 8,
    // pop3+starttls:// only: the greeting, STLS and the handshake come before USER.
    kAwaitTlsGreeting = 9,
    kAwaitStlsReply = 10,
    kAwaitTls = 11,
  };

  explicit Pop3Client(int default_port = kPop3DefaultPort, uint32_t timeout_ms = kPop3TimeoutMs);
  ~Pop3Client() override;

  // Runs one conversation with the mailbox `mailbox` at `host`, port from `port_text` (the
  // default port unless it reads as a positive number). True: it ended normally, including
  // when the server rejected the mailbox, the password or a command (reported, then QUIT).
  // False: the host did not resolve (LastError kErrorAddressNotAvailable) or the connection
  // failed (connect error, timeout, network error, abortive close); messages completed before
  // the failure stay in Messages(). With a TLS scheme in `host`, also false when TLS could not
  // be established (reported).
  bool Connect(const std::string& host, const std::string& port_text, const std::string& mailbox,
               const std::string& password);

  // The messages completed in the last conversation, in server order; valid until the next
  // Connect or the destruction of the client.
  const RetrievedMessages& Messages() const { return retrieved_; }

  // Used by every later Connect.
  void SetHooks(Pop3Hooks hooks) { hooks_ = std::move(hooks); }

  State CurrentState() const { return state_; }

 protected:
  bool OnReceive() override;
  void OnClose() override;
  bool OnTlsStarted() override;

 private:
  enum class Event {
    kNone,
    kLinesReceived,
    kClosed,
    kFailed,
    kNoMoreMessages,
    kMessageComplete,
    kTlsReady,
    kMessageKept,
  };
  using Action = Event (Pop3Client::*)();
  struct Transition {
    State state;
    Event event;
    Action action;
    State next;
  };
  static const Transition kTransitions[];

  void Run(Event event);
  bool Accepted() const;
  void SendCommand(const std::string& command);

  Event CheckGreeting();
  Event CheckUser();
  Event CheckPass();
  Event NextMessage();
  Event CollectMessage();
  Event DeleteMessage();
  Event SkipMessage();
  Event RetrieveNext();
  Event Quit();
  Event Finish();
  Event CheckGreetingForTls();
  Event CheckStls();
  Event SendUser();
  void RefuseTls(const char* reason);

  State state_ = State::kAwaitGreeting;
  std::mutex lock_;
  int default_port_;
  std::string host_;
  std::string mailbox_;
  std::string password_;  // sent with PASS and used in no other text
  char receive_buffer_[4096];
  LineReader reply_lines_;
  MessageLines current_message_;
  RetrievedMessages retrieved_;
  int32_t remaining_ = 0;
  int32_t current_number_ = 0;
  int32_t lines_in_reply_ = 0;
  TlsMode tls_mode_ = TlsMode::kPlain;
  bool tls_refused_ = false;  // the conversation ended before TLS was up
  Pop3Hooks hooks_;
  bool quit_withheld_ = false;  // before_quit said no: the client ends the conversation
};

}  // namespace envoy
