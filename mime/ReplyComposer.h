// ReplyComposer: builds the reply mail to a request and hands it to a MailSender.
//
// A reply is one message: a fixed header block (To, From, Date, Message-Id, In-Reply-To,
// MIME-Version, Content-Type, Content-Transfer-Encoding, Subject, Auto-Submitted, in that
// order, each line written even when its value is empty) and the already encoded body after one
// empty line. Every reply, answer and error report alike, says "Auto-Submitted: auto-replied"
// (RFC 3834), so that responders which follow that RFC do not answer it.
// The composer takes the values of the request and of the service map entry from a
// ReplyContext; the Message-Id counter lives with the caller (one per mailbox session) and is
// raised for every Message-Id made.
//
// Values copied from the request never start a line of their own: CR and LF in the Subject and
// in the Message-Id (and in any other header value) are written as blanks. Addresses are
// refused earlier, by ExtractAddress, when they hold a control character.
//
// No header line is longer than kMaxHeaderLineLength octets (RFC 5322's limit, CR LF not
// counted), so a server that enforces the limit takes the reply. A longer line is folded: a
// CR LF goes in before a blank, so unfolding gives the value back unchanged. A stretch of more
// than the limit without a blank to fold at is cut: CR LF and one blank go in at the limit, which
// adds that blank to the unfolded value (a run of blanks longer than a line is left out instead,
// since a line of blanks only is not allowed); ComposeMessage counts such cuts for the caller.
// Lines within the limit are written exactly as before.
//
// Threads: a ReplyComposer is used by the one processing thread of its session. It does not
// own the MailSender or the Clock, which must outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mime/Clock.h"
#include "mime/MailSender.h"

namespace envoy {

// The body sentence of every error reply, followed directly by the error text.
inline constexpr char kErrorReplyIntroduction[] =
    "The SOAP request message you sent was not successfully processed.\r\n\r\n";
inline constexpr char kErrorReplyContentType[] = "text/plain";
inline constexpr char kErrorReplyCharset[] = "US-ASCII";

// The last line of every reply header block, without its CR LF.
inline constexpr char kReplyAutoSubmittedLine[] = "Auto-Submitted: auto-replied";

// What a reply is made of, besides its body: values of the request and of the service map
// entry, filled by the mailbox session for each reply.
struct ReplyContext {
  std::string replyAddress;       // the recipient: Reply-To address, else From address
  std::string SmtpClientAddress;  // the gateway's own address for the entry
  std::string requestMessageId;   // without angle brackets; empty when there was none
  std::string replyContentType;   // from the SOAP response, or kErrorReplyContentType
  std::string replyCharset;       // from the SOAP response (may be empty), or kErrorReplyCharset
  std::string transferEncoding;   // the request's, as MimeMessage holds it (may be empty)
  std::string requestSubject;     // unchanged from the request; empty when there was none
  std::string MailboxName;
  std::string PopServerHost;
  std::string SmtpClientHostName;
  std::string SmtpServerHost;
  std::string SmtpServerPort;
};

// The longest header line a reply holds, without its CR LF.
inline constexpr size_t kMaxHeaderLineLength = 998;

// Appends the header line `line` (no CR LF in it, none at its end) to *out, folded as the
// comment above says, without the final CR LF. Returns how many cuts it had to make where no
// blank allowed a fold.
size_t AppendFoldedHeaderLine(std::string_view line, std::string* out);

// The name of the encoding a reply is written in: "BASE64" when the request's transfer
// encoding is exactly "BASE64", "QUOTED-PRINTABLE" in every other case (also when empty).
const char* ReplyTransferEncodingName(std::string_view request_transfer_encoding);

// Appends `text` to *body in the encoding ReplyTransferEncodingName names.
void EncodeReplyBody(std::string_view request_transfer_encoding, std::string_view text,
                     std::string* body);

// Sets *body to the error reply body for `error_text`, and the reply's content type and
// charset to text/plain and US-ASCII.
void MakeErrorBody(std::string_view error_text, std::string* body, std::string* replyContentType,
                   std::string* replyCharset);

class ReplyComposer {
 public:
  ReplyComposer(MailSender* sender, const Clock* clock) : sender_(sender), clock_(clock) {}

  // Builds the reply to `context` with the encoded body and sends it through the MailSender
  // (server SmtpServerHost:SmtpServerPort, envelope from SmtpClientAddress to replyAddress,
  // client name SmtpClientHostName). Raises *messageCounter once. Returns what SendMail
  // returned: true when the SMTP conversation ended normally.
  bool ComposeAndSend(const ReplyContext& context, const std::string& encoded_body,
                      uint32_t* messageCounter);

  // The complete message text that ComposeAndSend would hand over, with the date and the
  // Message-Id made now (raises *messageCounter). *header_cuts (when given) gets the number of
  // header lines cut without a blank to fold at.
  std::string ComposeMessage(const ReplyContext& context, std::string_view encoded_body,
                             uint32_t* messageCounter, size_t* header_cuts = nullptr) const;

  // The Date text of the current moment, e.g. "Thu, 05 Dec 2002 14:03:07  +0100" (two blanks
  // before the zone).
  std::string FormatDate() const;

  // A new Message-Id without angle brackets: the MD5 of the current time (low 32 bits, least
  // significant octet first), MailboxName, PopServerHost and the raised counter (4 octets,
  // least significant first), as 32 upper-case hex digits, then "@" and SmtpClientHostName.
  std::string MakeMessageId(const ReplyContext& context, uint32_t* messageCounter) const;

 private:
  MailSender* sender_;
  const Clock* clock_;
};

}  // namespace envoy
