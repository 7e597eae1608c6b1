// MailSender: what the reply composer needs from a mail transport.
//
// The reply composer builds the complete reply text and hands it to a MailSender; the SMTP
// client implements it, and tests substitute a sender that records the text.
//
// A message counts as delivered only when the server has taken it: SendMail is true exactly
// when the server answered the end of the message text with a 2xx reply. When it is false,
// LastOutcome tells why, so that the caller can tell a reply worth trying again (kConnectFailed,
// kTemporary) from one the server will never take (kPermanent).
//
// Threads: a MailSender is used by the one thread that owns it (a session's processing thread).
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace envoy {

// How the last SendMail ended.
enum class MailOutcome {
  // The server answered the end of the message text with 2xx: it has the message.
  kDelivered,
  // No conversation could be held: the host did not resolve, the connection could not be
  // made, or an argument was refused before connecting.
  kConnectFailed,
  // The server did not take the message, for a reason that may pass: a 4xx reply, a time-out,
  // a close or a break of the connection before the final reply, a failed TLS set-up, or the
  // session's stop.
  kTemporary,
  // The server refused the message for good: a 5xx reply (or any other reply that is neither
  // 2xx nor 4xx where a 2xx was needed).
  kPermanent,
};

class MailSender {
 public:
  virtual ~MailSender() = default;

  // Delivers `message` (header block, empty line, body; CR LF line ends) from `sender` to
  // `recipient` through the server `host` at `port_text` (decimal; text that does not read as
  // a positive number selects the transport's default port), announcing `client_name`.
  // true: the server took the message (LastOutcome kDelivered). false: it did not, whether
  // the conversation could not be held or the server refused (a refusal has been reported);
  // LastOutcome says which.
  virtual bool SendMail(const std::string& host, const std::string& port_text,
                        const std::string& sender, const std::string& recipient,
                        const std::string& client_name, const std::string& message) = 0;

  // The outcome of the last SendMail; kConnectFailed before the first.
  virtual MailOutcome LastOutcome() const = 0;

  // Whether the last SendMail ended kTemporary because the server refused this message for now
  // (a 4xx to the recipient, to DATA or to the end of the text) in a conversation that went
  // well otherwise, so that a message to another recipient may be tried at once. false after
  // any other end, and for senders that cannot tell.
  virtual bool LastRefusalWasForMessage() const { return false; }

  // After a SendMail that did not deliver: a short reason for the administrator, the server's
  // reply codes ("reply 451 4.3.0") or what kept the conversation from being held ("no
  // connection: refused"); never the server's free text, never a credential. Empty for
  // senders that cannot tell, and after a delivery.
  virtual std::string LastFailureText() const { return {}; }

  // Ends a conversation that the sender keeps open for more messages, if any (SmtpClient.h);
  // nothing for senders that keep none.
  virtual void CloseKeptConversation() {}

  // Later SendMail calls run `hook` on their own thread the moment the server has answered the
  // end of the message text with 2xx, before the rest of the conversation (QUIT), so that the
  // caller can record the delivery without waiting for it. A sender that cannot tell that
  // moment apart never runs it; the caller then goes by SendMail's result. Empty: none.
  void SetAcceptedHook(std::function<void()> hook) { accepted_hook_ = std::move(hook); }

 protected:
  // For implementations: the server has just taken the message.
  void MessageAccepted() {
    if (accepted_hook_) accepted_hook_();
  }

 private:
  std::function<void()> accepted_hook_;
};

}  // namespace envoy
