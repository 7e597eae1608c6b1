// SmtpClient: delivers one finished message to one recipient through an SMTP server.
//
// SendMail runs one whole conversation on the calling thread: greeting, HELO, MAIL FROM,
// RCPT TO, DATA, the message text, QUIT. Rejections by the server are reported through
// LogEvent (texts beginning "Error: " that name the server and the address) and end the
// conversation with QUIT; the caller only learns whether the conversation could be held.
//
// What goes on the wire is always CR LF-terminated lines: a bare CR or a bare LF in the message
// text is sent as CR LF, a line that begins with "." (at the start of the text and after every
// line end) gets one more "." in front, and the end marker completes the last line
// (".\r\n" after a text that ends with a line end, "\r\n.\r\n" otherwise), so the receiver gets
// exactly the text, with a line end added only where the last line had none. An argument that
// holds CR, LF or NUL is refused before anything is sent, so no outside address can add a
// command to the conversation.
//
// The conversation is a state machine kept as a table of (state, event) -> (action, next
// state); one function, Run, changes the state.
//
// Threads: SendMail and the handlers run on the calling thread (a session's processing thread).
// The client's lock guards the state machine inside OnReceive and OnClose, never across a wait.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "mime/MailSender.h"
#include "net/EventSocket.h"
#include "net/LineReader.h"

namespace envoy {

// Report texts of the SMTP conversation.
inline constexpr const char kSmtpBadGreeting[] = "Error: bad connection greeting from server <%s>.";
inline constexpr const char kSmtpHeloRejected[] =
    "Error: HELO command fails for client <%s> on server <%s>.";
inline constexpr const char kSmtpMailRejected[] =
    "Error: MAIL command fails on server <%s> for mail from <%s>.";
inline constexpr const char kSmtpRcptRejected[] =
    "Error: RCPT command fails on server <%s> for mail to <%s>.";
inline constexpr const char kSmtpDataRejected[] = "Error: DATA command fails on server <%s>.";
inline constexpr const char kSmtpTransferFailed[] = "Error: Data transfer to server <%s> failed.";

inline constexpr int kSmtpDefaultPort = 25;
inline constexpr uint32_t kSmtpTimeoutMs = 20000;

// The message text as it goes on the wire after DATA: CR LF line ends only, dot-stuffed, and
// followed by the end marker.
std::string SmtpWireText(const std::string& message);

class SmtpClient : public EventSocket, public MailSender {
 public:
  enum class State : int32_t {
    kAwaitGreeting = 0,
    kAwaitHeloReply = 1,
    kAwaitMailReply = 2,
    kAwaitRcptReply = 3,
    kAwaitDataReply = 4,
    kAwaitDataAccepted = 5,
    kFinishing = 6,
    kAwaitQuitReply = 7,
    kDone = 8,
  };

  explicit SmtpClient(int default_port = kSmtpDefaultPort, uint32_t timeout_ms = kSmtpTimeoutMs);
  ~SmtpClient() override;

  // True: the conversation ended normally, whether or not the server accepted the message (a
  // rejection has been reported). False: an argument holds CR, LF or NUL, there is no memory
  // for the copy of the message, the host did not
  // resolve (LastError kErrorAddressNotAvailable), or the connection failed (connect error,
  // timeout, network error, abortive close).
  bool SendMail(const std::string& host, const std::string& port_text, const std::string& sender,
                const std::string& recipient, const std::string& client_name,
                const std::string& message) override;

  State CurrentState() const { return state_; }

 protected:
  bool OnReceive() override;
  void OnClose() override;

 private:
  enum class Event { kNone, kLinesReceived, kClosed, kFailed, kCompleted };
  using Action = Event (SmtpClient::*)();
  struct Transition {
    State state;
    Event event;
    Action action;
    State next;
  };
  static const Transition kTransitions[];

  void Run(Event event);
  bool Accepted(char digit) const;

  Event CheckGreeting();
  Event CheckHelo();
  Event CheckMail();
  Event CheckRcpt();
  Event CheckData();
  Event CheckAccepted();
  Event Quit();
  Event Finish();

  State state_ = State::kAwaitGreeting;
  std::mutex lock_;
  int default_port_;
  std::string host_;
  std::string client_name_;
  std::string sender_;
  std::string recipient_;
  std::string wire_text_;  // the message as sent after the DATA reply
  char receive_buffer_[4096];
  LineReader reply_lines_{/*drop_continuation_lines=*/true};
};

}  // namespace envoy
