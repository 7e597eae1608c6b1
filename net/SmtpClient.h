// SmtpClient: delivers one finished message to one recipient through an SMTP server.
//
// SendMail runs one whole conversation on the calling thread: greeting, HELO, MAIL FROM,
// RCPT TO, DATA, the message text, QUIT. Rejections by the server are reported through
// LogEvent (texts beginning "Error: " that name the server and the address; through the report
// sink instead when one is set, LineConversation.h) and end the conversation with QUIT. SendMail is
// true only when the server took the message; LastOutcome tells a connection failure from a
// temporary and a permanent refusal.
//
// What goes on the wire is always CR LF-terminated lines: a bare CR or a bare LF in the message
// text is sent as CR LF, a line that begins with "." (at the start of the text and after every
// line end) gets one more "." in front, and the end marker completes the last line
// (".\r\n" after a text that ends with a line end, "\r\n.\r\n" otherwise), so the receiver gets
// exactly the text, with a line end added only where the last line had none. An argument that
// holds CR, LF or NUL is refused before anything is sent, so no outside address can add a
// command to the conversation.
//
// TLS: an SmtpServerHost of "smtps://host" runs the conversation over TLS from the first byte
// (port 465 unless the port text names one); "smtp+starttls://host" reads the plain greeting,
// sends EHLO, and, when the server offers STARTTLS, sends STARTTLS and runs the conversation
// from HELO on inside TLS. A server that does not offer or refuses STARTTLS, or a handshake that
// fails, ends the conversation before HELO: SendMail returns false and kTlsHandshakeFailed is
// reported once, with the reason. A field without a scheme is the conversation of old.
//
// Sign-in (SMTP AUTH, RFC 4954): with a user set (SetSignIn), the conversation says EHLO
// instead of HELO (after STARTTLS too) and authenticates before MAIL FROM, with the strongest
// mechanism that the EHLO reply's AUTH line offers and the sign-in allows, as net/Sasl chooses
// it for every mail client: OAUTHBEARER, then XOAUTH2, with a token from the sign-in's
// AccessTokenSource (an OAuth sign-in); PLAIN, then LOGIN, with the password (a password
// sign-in). The exchange is net/Sasl's SaslExchange with SMTP's parameters ("AUTH", the line
// limit). The first message of PLAIN, XOAUTH2 and
// OAUTHBEARER goes on the AUTH line when that stays within kSmtpMaxCommandLine, else (a long
// token) on a line of its own after the server's empty "334 " challenge. Credentials never
// cross the network in the clear: without smtps:// or smtp+starttls:// the server must be a
// loopback address, else the conversation is refused before anything is sent. A token the
// server refuses with 5xx is given back (AccessTokenSource::Rejected) and one more conversation
// is held with a fresh token. Every outcome is reported, naming the server, the user and (when
// SmtpSignIn::mailbox is set) the entry's mailbox, ", for mailbox <M>." in place of the final
// period, never the password or the token: kSmtpSignedIn, or the kSmtpSignIn* text of the
// failure. The exchange answers each challenge with the mechanism's next response, the first
// one after its final response with the cancel "*", and ends the conversation at the next
// (kSmtpSignInEndless, kTemporary): a server that keeps challenging gets three answers at most.
// Without a user the conversation is exactly the one above, HELO and no AUTH.
//
// Several messages in one conversation (SetMessagesPerConversation above 1): after the server's
// verdict on a message (2xx to its text, or a refusal of its MAIL FROM, RCPT TO, DATA or text
// followed by RSET and its 2xx), the conversation is kept open, parked (EventSocket.h), and the
// next SendMail to the same server field, port and client name goes on in it with MAIL FROM:
// greeting, STARTTLS, EHLO or HELO and AUTH happen once per conversation. QUIT follows the
// message that reaches the count, a refusal the server answers with 421, a failed RSET, a
// CloseKeptConversation, or a SendMail to another server. A kept conversation left idle for
// kSmtpKeptIdleMs is closed by the process's one idle closer thread (QUIT without waiting for
// its reply; over TLS the connection is closed without QUIT), and its server's slot given back.
// A kept conversation is not used again but closed (QUIT) when the server has sent anything or
// closed meanwhile, or when another connection waits for a slot of its server (ServerShare);
// the message then goes on a new conversation. A kept conversation that turns
// out to be gone (the server closes it, answers 421 or breaks it off) before this message's
// text was sent carries nothing: the message goes on a new conversation at once, without a
// report, so it is never sent twice by this. With a count of 1 (the default) every
// conversation carries one message and ends with QUIT, as above.
//
// Limits: a reply line longer than kMaxReplyLineBytes ends the conversation at once (reported,
// kTemporary), and every command and its reply must keep the lowest pace of EventSocket. A
// raised StopSignal (SetStopSignal) ends the conversation at once.
//
// The conversation is a table of (state, class of reply) -> (report, action, next state), run
// by the line-conversation layer underneath (LineConversation.h).
//
// Threads: SendMail and the handlers run on the calling thread (a session's processing thread).
// The conversation's lock guards the state inside the handlers, never across a wait. A kept
// conversation belongs to the idle closer thread between two SendMail calls: the client takes it
// back (under the closer's lock) before it uses, closes or asks about it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mime/MailSender.h"
#include "net/LineConversation.h"
#include "net/Sasl.h"
#include "net/ServerShare.h"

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
// Right after kSmtpDataRejected or kSmtpTransferFailed, with a mailbox to name: the reply
// codes, the server and the mailbox.
inline constexpr const char kSmtpDataRefusedBecause[] =
    "The server <%s> refused the reply of mailbox <%s> with reply %s.";
inline constexpr const char kSmtpClosedEarly[] =
    "Error: server <%s> closed the connection before accepting the message.";
inline constexpr const char kSmtpReplyTooLong[] =
    "Error: over-long reply line from server <%s>; the conversation was ended.";

// Reports of the sign-in: server, user, then the mechanism or the reason.
inline constexpr const char kSmtpEhloRejected[] =
    "Error: EHLO command fails for client <%s> on server <%s>.";
// Once per client, server and user (and again after a refused sign-in), not at every reply.
inline constexpr const char kSmtpSignedIn[] = "Signed in to SMTP server <%s> as <%s> with %s.";
inline constexpr const char kSmtpSignInRefused[] =
    "Error: SMTP server <%s> refused the sign-in of <%s> with %s (reply %s).";
inline constexpr const char kSmtpSignInDeferred[] =
    "Error: SMTP server <%s> cannot sign in <%s> with %s for now (reply %s).";
inline constexpr const char kSmtpSignInInClear[] =
    "Error: SMTP server <%s> is not a loopback address: no sign-in of <%s> without TLS "
    "(smtps:// or smtp+starttls://).";
inline constexpr const char kSmtpSignInNoMechanism[] =
    "Error: SMTP server <%s> offers no sign-in mechanism for <%s> (%s).";
inline constexpr const char kSmtpSignInNoToken[] =
    "Error: SMTP server <%s>: no access token for the sign-in of <%s>: %s.";
// The server challenged again after the cancel (SaslRounds, Sasl.h); the last %s names the
// mechanism.
inline constexpr const char kSmtpSignInEndless[] =
    "Error: SMTP server <%s> challenged the sign-in of <%s> with %s again after the cancel; the "
    "conversation was ended.";

inline constexpr const char kSmtpEhloRefused[] = "the server refused EHLO";
inline constexpr const char kSmtpStartTlsNotOffered[] = "the server does not offer STARTTLS";
inline constexpr const char kSmtpStartTlsRefused[] = "the server refused STARTTLS";

// The longest command line, CR LF included (RFC 5321, 4.5.3.1.4).
inline constexpr size_t kSmtpMaxCommandLine = 512;

inline constexpr int kSmtpDefaultPort = 25;
inline constexpr int kSmtpImplicitTlsPort = 465;
inline constexpr uint32_t kSmtpTimeoutMs = 20000;
// A kept conversation idle this long is closed rather than used again.
inline constexpr uint32_t kSmtpKeptIdleMs = 1000;

class AccessTokenSource;

// How the conversation signs in. Not a secret holder for longer than the client lives.
struct SmtpSignIn {
  std::string user = {};                // empty: no AUTH, HELO as always
  std::string password = {};            // PLAIN, LOGIN
  bool oauth = false;                   // true: XOAUTH2 and OAUTHBEARER with a token from `tokens`
  AccessTokenSource* tokens = nullptr;  // not owned; outlives the client
  std::string mailbox = {};             // the entry's mailbox, named in the sign-in reports
};

// The message text as it goes on the wire after DATA: CR LF line ends only, dot-stuffed, and
// followed by the end marker.
std::string SmtpWireText(const std::string& message);

class SmtpClient : public LineConversation, public MailSender {
 public:
  enum class State : int32_t {
    kAwaitGreeting = 0,
    kAwaitHeloReply = 1,
    kAwaitMailReply = 2,
    kAwaitRcptReply = 3,
    kAwaitDataReply = 4,
    kAwaitDataAccepted = 5,
    kFinishing = 6,  // kept for its number; the verdict now sends QUIT at once
    kAwaitQuitReply = 7,
    kDone = 8,
    // smtp+starttls:// only: greeting, EHLO, STARTTLS and the handshake come before HELO.
    kAwaitTlsGreeting = 9,
    kAwaitEhloReply = 10,
    kAwaitStartTlsReply = 11,
    kAwaitTls = 12,
    // With a user to sign in: greeting (or TLS), EHLO, AUTH and its challenges, then MAIL FROM.
    kAwaitAuthGreeting = 13,
    kAwaitAuthEhloReply = 14,
    kAwaitAuthReply = 15,
    // Several messages per conversation: RSET after a refused one, then kept, parked, until the
    // next message's MAIL FROM (or QUIT).
    kAwaitResetReply = 16,
    kKept = 17,
  };

  explicit SmtpClient(int default_port = kSmtpDefaultPort, uint32_t timeout_ms = kSmtpTimeoutMs);
  ~SmtpClient() override;

  // True: the server answered the end of the message text with 2xx (LastOutcome kDelivered).
  // False otherwise, and LastOutcome tells why:
  //  - kConnectFailed: an argument holds CR, LF or NUL, there is no memory for the copy of the
  //    message, the host did not resolve (LastError kErrorAddressNotAvailable), the connection
  //    could not be made, or TLS asked for by a scheme in `host` could not be established
  //    (reported); with a sign-in also: the server is reached without TLS and is not a loopback
  //    address, or no token could be had (both reported, nothing sent);
  //  - kTemporary: a 4xx reply where a 2xx or 3xx was needed (reported), a time-out or a
  //    server too slow, a network error or abortive close, a graceful close before the final
  //    reply (kSmtpClosedEarly reported), an over-long reply line (kSmtpReplyTooLong reported),
  //    or the stop signal; with a sign-in also a 4xx to AUTH (454), a server that offers no
  //    mechanism the sign-in may use, and one that challenges again after the cancel (reported);
  //  - kPermanent: any other refusal, a 5xx above all (reported); with a sign-in, a 535 to AUTH
  //    (for a token: to a fresh one too).
  // With a share (not owned; nullptr: none, the default), every conversation first takes a
  // slot of its server (ServerShare.h), waiting at most the time-out for one; none free in
  // that time: kConnectFailed with kErrorWaitTimeout, and nothing is sent.
  void SetServerShare(ServerShare* share) { share_ = share; }
  bool SendMail(const std::string& host, const std::string& port_text, const std::string& sender,
                const std::string& recipient, const std::string& client_name,
                const std::string& message) override;
  MailOutcome LastOutcome() const override { return outcome_; }
  bool LastRefusalWasForMessage() const override {
    return refused_for_message_ && outcome_ == MailOutcome::kTemporary;
  }
  std::string LastFailureText() const override;

  // Later conversations carry up to `count` messages each (0 counts as 1; see above).
  void SetMessagesPerConversation(uint32_t count) { per_conversation_ = count > 0 ? count : 1; }
  // Ends the conversation kept for more messages, if any: QUIT, its reply, the close, and its
  // server's slot given back.
  void CloseKeptConversation() override;
  // How long a kept conversation may have been idle and still carry the next message
  // (default kSmtpKeptIdleMs; tests change it).
  void SetKeptIdleLimit(uint32_t ms) { kept_idle_limit_ms_ = ms; }
  // A conversation is kept open for the next message.
  bool ConversationKept() const;
  // The conversation of SendMail up to where a mail would begin (greeting, EHLO or HELO,
  // STARTTLS, the sign-in), then QUIT: no MAIL FROM, nothing is sent. For envoyctl test. true:
  // every step worked (LastOutcome kDelivered); false: LastOutcome and LastFailureText say why.
  bool SignInOnly(const std::string& host, const std::string& port_text,
                  const std::string& client_name);

  State CurrentState() const { return state_; }

  // Later conversations sign in as `sign_in` says (see above); a copy is kept.
  void SetSignIn(SmtpSignIn sign_in);
  // The mechanism the last conversation signed in with (none: it did not sign in).
  std::optional<SaslMechanism> LastMechanism() const {
    return signed_in_ ? std::optional<SaslMechanism>(auth_.mechanism()) : std::nullopt;
  }
  // The mechanism of AUTH that `sign_in` would pick from the EHLO reply lines `ehlo_lines`
  // (the first line is the server's greeting; each later one names an extension): the
  // mechanisms of the AUTH line, chosen by ChooseSaslMechanism (Sasl.h). None: the server
  // offers none that the sign-in may use.
  static std::optional<SaslMechanism> ChooseMechanism(const std::vector<std::string>& ehlo_lines,
                                                      bool oauth);

 protected:
  ReplyClass Classify(std::string_view status_line) const override;
  void OnReply(ReplyClass reply_class, const std::string& status_line) override;
  void OnConnected() override;
  void OnTlsReady() override;
  void OnLineTooLong() override;

 private:
  using Row = ReplyRow<SmtpClient, State>;
  static const Row kTable[];

  // `text` (a sign-in report, ending in '.') with the entry's mailbox named, when it is known.
  std::string SignInReport(std::string text) const;
  std::string FillReport(const char* text) const;

  void SendHelo();
  void SendMailFrom();
  void SendRcpt();
  void SendData();
  void SendText();
  void Delivered();
  void Refused();
  void SendEhlo();
  void CheckEhlo();
  void RefuseEhlo();
  void StartTlsNow();
  void RefuseStartTls();
  void SendAuthEhlo();
  void StartAuth();
  void ContinueAuth();
  void AuthRefused();
  // One conversation with the server field `host`; SendMail's state is set up.
  bool Converse(const std::string& host, const std::string& port_text);
  // Whether the kept conversation may carry the next message to `host` at `port_text` as
  // `client_name`; closes it when it may not.
  bool KeepsFor(const std::string& host, const std::string& port_text,
                const std::string& client_name, const std::string& share_key);
  // The message goes on in the kept conversation. false: the conversation was gone before its
  // text was sent (nothing reported); SendMail then opens a new one.
  bool ContinueKept(bool* held);
  friend class SmtpIdleCloser;
  // On the idle closer's thread, under its lock: ends the kept conversation.
  void CloseIdle();
  // The end of every SendMail: the kept conversation noted, or the slot given back.
  void FinishSend(const std::string& host, const std::string& port_text,
                  const std::string& client_name);
  // After the verdict on a message: whether the conversation is kept for one more.
  bool KeepAfterThis() const;
  void KeepOpen();
  void SendReset();
  // Before the first conversation with a sign-in: refuses a plain connection to a server that
  // is not a loopback address, and fetches the token. false: reported, *outcome_ set.
  bool PrepareSignIn(const std::string& host, const std::string& port_text);
  bool FetchToken();
  // The secret of an exchange of `mechanism`: the password, or the OAuth mechanism's first
  // message.
  std::string ExchangeSecret(SaslMechanism mechanism) const;
  void RefuseTls(const char* reason);
  void Quit();
  void Finish();
  void Hangup();

  State state_ = State::kAwaitGreeting;
  std::string client_name_;
  std::string sender_;
  std::string recipient_;
  std::string wire_text_;  // the message as sent after the DATA reply
  std::string reply_;      // the final line of the reply in hand
  MailOutcome outcome_ = MailOutcome::kConnectFailed;
  ServerShare* share_ = nullptr;
  bool refused_for_message_ = false;              // a 4xx to RCPT TO, DATA or the text ended it
  State answered_state_ = State::kAwaitGreeting;  // the state the reply in hand answers
  bool sign_in_only_ = false;  // SignInOnly: QUIT where MAIL FROM would go
  std::string refusal_codes_;  // the reply codes of the refusal that ended it; empty: none
  std::set<std::string> signed_in_before_;  // host NUL user of the sign-ins already reported

  // Messages per conversation and the conversation kept for the next one.
  uint32_t per_conversation_ = 1;
  uint32_t carried_ = 0;    // messages begun in the conversation in hand
  bool reusing_ = false;    // this message goes on a kept conversation
  bool text_sent_ = false;  // this message's text has gone out
  bool kept_gone_ = false;  // the kept conversation closed or said 421 before the text
  std::string kept_host_;   // what the kept conversation was opened for
  std::string kept_port_;
  std::string kept_client_;
  std::chrono::steady_clock::time_point kept_since_{};
  uint32_t kept_idle_limit_ms_ = kSmtpKeptIdleMs;
  ServerShareSlot slot_;  // the server's slot, held while the conversation is open

  int default_port_;
  SmtpSignIn sign_in_;
  bool signing_in_ = false;  // this conversation signs in
  SaslExchange auth_;        // the AUTH exchange in hand
  bool signed_in_ = false;
  bool token_refused_ = false;     // the server refused the token with 5xx
  bool token_retry_left_ = false;  // a refused token may still be replaced once
  std::string token_;
  std::string server_name_;  // the server field without its scheme, for reports before Run
  int server_port_ = 0;      // for OAUTHBEARER's port
};

}  // namespace envoy
