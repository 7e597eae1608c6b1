// MailSender: what the reply composer needs from a mail transport.
//
// The reply composer builds the complete reply text and hands it to a MailSender; the SMTP
// client implements it, and tests substitute a sender that records the text.
//
// Threads: a MailSender is used by the one thread that owns it (a session's processing thread).
#pragma once

#include <string>

namespace envoy {

class MailSender {
 public:
  virtual ~MailSender() = default;

  // Delivers `message` (header block, empty line, body; CR LF line ends) from `sender` to
  // `recipient` through the server `host` at `port_text` (decimal; text that does not read as
  // a positive number selects the transport's default port), announcing `client_name`.
  // true when the conversation with the server ended normally, whether or not the server
  // accepted the message (a rejection has been reported); false when it could not be held.
  virtual bool SendMail(const std::string& host, const std::string& port_text,
                        const std::string& sender, const std::string& recipient,
                        const std::string& client_name, const std::string& message) = 0;
};

}  // namespace envoy
