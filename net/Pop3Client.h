// Pop3Client: retrieves and deletes the waiting messages of one POP3 mailbox.
//
// Connect runs one whole conversation on the calling thread: greeting, USER, PASS, STAT, then
// for each waiting message RETR k, its lines, DELE k, and finally QUIT. Each message is deleted
// on the server right after it was retrieved. Rejections by the server are reported through
// LogEvent (texts beginning "Error: " that name the mailbox and the server, never the password;
// through the report sink instead when one is set, LineConversation.h) and end the conversation
// with QUIT.
//
// The owner takes part through Pop3Hooks (below). With a message_line hook the client keeps
// nothing of a message: each line goes to the owner as it arrives, so memory does not grow with
// the size of a message or with how many wait. Without one, the client keeps the messages it
// retrieved, as Messages(), until the next Connect (tests use this).
//
// More rows of the conversation, each only when asked for, so that a client without hooks holds
// the conversation of old byte for byte:
//  - UIDL, once, after STAT, when there is a `listing` hook and at least one message: the
//    server's unique ids go to the hook. A server that answers -ERR offers no UIDL: the
//    conversation goes on without ids (no report). An answer that is not a proper listing is
//    treated the same, with the report kPop3UidlUnusable naming the reason: a line that is not
//    "number id", a number out of range or listed twice, an id over kPop3MaxUidBytes, or a
//    listing that leaves out a waiting message (each of these is read to its end line first, so the
//    conversation stays in step). A one-line +OK: a listing's first line must follow the +OK within
//    a short quiet time (a quarter of the timeout, at most kPop3ListingQuietMs); when none has,
//    NOOP is sent, and a status line coming back before any listing line shows that the answer was
//    one line. A listing that was only slow is still taken, and the NOOP answer after its end is
//    read.
//  - LIST, once, after STAT (and UIDL), when a size limit is set (SetSizeLimit) and at least one
//    message waits: the sizes are announced with each message. -ERR: sizes unknown (0).
//  - per message, what message_announced answers: RETR k; DELE k alone; nothing; or TOP k 0 for
//    a message over the size limit, whose header lines are handed over as for RETR. A server
//    that answers TOP with -ERR has no TOP for the rest of the conversation: that message, and
//    each later one announced kTooLarge, gets no command, no other hook is asked about it, and
//    it stays on the server, reported with kPop3OversizedKept once while the server keeps it
//    (not again by later conversations of the same client); the conversation goes on with the
//    next message.
//
// Limits. A line of a message longer than the size limit, or a RETR answer that grows beyond the
// limit plus slack (kPop3SizeSlack), ends the conversation at once, without DELE of that message
// and without QUIT (so the server keeps all of this conversation's mail), with the report
// kPop3LineTooLong or kPop3MessageTooLarge; Connect returns true. Any other reply line over
// kMaxReplyLineBytes (a UIDL listing line: over kPop3MaxListingBytes), or a UIDL or LIST
// listing over kPop3MaxListingBytes, ends it the same way with kPop3ReplyTooLong. Each command and
// its answer must keep the lowest pace of EventSocket (a trickling server ends the conversation as
// a time-out: Connect false).
//
// TLS: a PopServerHost of "pop3s://host" runs the conversation over TLS from the first byte
// (port 995 unless the port text names one); "pop3+starttls://host" reads the plain greeting,
// sends STLS and runs the rest of the conversation, from USER on, inside TLS. A server that
// refuses STLS, or a handshake that fails, ends the conversation before USER: Connect returns
// false and kTlsHandshakeFailed is reported once, with the reason.
//
// OAuth (SetSignIn with a token source): after the greeting (and STLS) the client asks CAPA
// for the SASL mechanisms and logs in with AUTH OAUTHBEARER or AUTH XOAUTH2 (RFC 5034), the
// mailbox name as the user, the token as the credential; the initial response goes on the AUTH
// line when that stays within 255 octets, else on its own line after the server's empty
// challenge. An error challenge is acknowledged as the mechanism asks. A refusal makes the token
// source forget the token, and AUTH is tried once more with a new one; a second refusal is
// reported (kPop3TokenRejected) and QUIT follows. A server that offers neither mechanism
// (kPop3NoOAuthMechanism) and a token that cannot be had (kPop3TokenUnavailable) are reported
// before any credential is sent, and QUIT follows; the password is never sent in its place. A
// token goes only inside TLS (pop3s://, pop3+starttls://) or to a loopback host (IsLoopbackHost):
// over plain TCP to another host, kPop3TokenNeedsTls is reported, no token is fetched, and QUIT
// follows.
// The mechanism is chosen, and the exchange run, by net/Sasl (ChooseOAuthMechanism, SaslExchange
// with POP3's parameters: "AUTH", 255 octets). Challenges are answered as SaslRounds says
// (Sasl.h): the mechanism's responses, then the cancel "*" once; a server that challenges after
// that is cut off at once, without QUIT, reported (kPop3SignInEndless): Connect false, LastFailure
// kEndlessSignIn.
//
// Stop: a raised StopSignal (SetStopSignal) ends the conversation at once without QUIT, so the
// server keeps every message; Connect returns false with LastError kErrorStopped.
//
// The conversation is a table of (state, class of reply) -> (report, action, next state), run
// by the line-conversation layer underneath (LineConversation.h).
//
// Threads: Connect, the handlers and every hook run on the calling thread, inside Connect, with
// the client's lock held. Messages() is read by another thread only while no Connect runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/LineConversation.h"
#include "net/MessageLines.h"
#include "net/Sasl.h"
#include "net/SignInRefusal.h"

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
// A message over the size limit that the server would not hand over the header of (TOP
// refused): nobody can be answered about it, so it is left where it is.
inline constexpr const char kPop3OversizedKept[] =
    "Error: msg %d (%llu octets) is over the size limit for mailbox <%s> at server <%s>, and "
    "the server refused TOP, so its sender cannot be answered; it stays on the server.";
// The UIDL answer was no listing to rely on; the last %s says why.
inline constexpr const char kPop3UidlUnusable[] =
    "Error: unusable UIDL answer for mailbox <%s> from server <%s>: %s; the mail is fetched "
    "without unique ids.";
inline constexpr const char kPop3LineTooLong[] =
    "Error: msg %d holds a line longer than the size limit for mailbox <%s> at server <%s>; "
    "the conversation was ended.";
inline constexpr const char kPop3MessageTooLarge[] =
    "Error: msg %d grew beyond the size limit for mailbox <%s> at server <%s>; the "
    "conversation was ended.";
inline constexpr const char kPop3ReplyTooLong[] =
    "Error: over-long reply for mailbox <%s> from server <%s>; the conversation was ended.";

inline constexpr const char kPop3NoOAuthMechanism[] =
    "Error: server <%s> offers neither XOAUTH2 nor OAUTHBEARER for mailbox <%s>; no password is "
    "sent in their place.";
inline constexpr const char kPop3TokenUnavailable[] =
    "Error: no access token for mailbox <%s> at server <%s>: %s.";
inline constexpr const char kPop3TokenNeedsTls[] =
    "Error: no access token is sent in the clear to server <%s> for mailbox <%s>; use pop3s:// "
    "or pop3+starttls://.";
// The last %s: the mechanism, and the server's status when it gave one.
inline constexpr const char kPop3TokenRejected[] =
    "Error: access token rejected for mailbox <%s> at server <%s> (%s).";
// The server challenged again after the cancel (SaslRounds, Sasl.h); the last %s names the
// mechanism.
inline constexpr const char kPop3SignInEndless[] =
    "Error: server <%s> challenged the sign-in of mailbox <%s> with %s again after the cancel; "
    "the conversation was ended.";
// The longest AUTH line with its initial response (RFC 5034); a longer response goes on a line
// of its own.
inline constexpr size_t kPop3MaxAuthLine = 255;

inline constexpr const char kPop3StlsRefused[] = "the server refused STLS";

inline constexpr int kPop3DefaultPort = 110;
inline constexpr int kPop3ImplicitTlsPort = 995;
inline constexpr uint32_t kPop3TimeoutMs = 20000;
// The size limit when none is set: what the reading cap and the line cap use.
inline constexpr uint64_t kPop3DefaultSizeLimit = uint64_t{64} << 20;
// How much a RETR answer may exceed the size limit (dot-stuffing, a LIST size that was off)
// before the client gives up on it.
inline constexpr uint64_t kPop3SizeSlack = uint64_t{1} << 20;
// The most text of one UIDL or LIST listing.
inline constexpr size_t kPop3MaxListingBytes = size_t{16} << 20;
// The longest unique id taken from a UIDL listing (the protocol allows 70 characters; servers
// send longer ones). A longer one makes the listing unusable; its line is read whole (up to
// kPop3MaxListingBytes), so the conversation goes on.
inline constexpr size_t kPop3MaxUidBytes = kMaxReplyLineBytes;
// The longest wait for a UIDL listing's first line after its +OK before the client asks (NOOP)
// whether the answer was one line; a quarter of the timeout when that is shorter.
inline constexpr uint32_t kPop3ListingQuietMs = 1000;

// What to do with an announced message.
enum class Pop3Disposition {
  kRetrieve,    // RETR it
  kDeleteOnly,  // DELE it without RETR (already spooled or answered)
  kKeep,        // neither: it stays on the server
  kTooLarge,    // no RETR; TOP n 0 fetches its header lines (message_line, message_retrieved,
                // then DELE as for a retrieved message); TOP refused: kept, reported
};

// What the owner of a Pop3Client is asked during a conversation. Every hook is optional; empty
// hooks agree to everything (kRetrieve for a message within the size limit, kKeep above it).
struct Pop3Hooks {
  // The UIDL listing (number -> unique id, in server order), once per conversation after STAT,
  // only when the server offers UIDL and its answer lists each waiting message once (ids are
  // handed over whole, up to the reply line cap). Setting this hook makes the client ask for it.
  std::function<void(const std::vector<std::pair<int32_t, std::string>>& ids)> listing;
  // Before message `number` (counting from 1): its unique id ("" without UIDL) and its LIST
  // size in octets (0 when unknown: no size limit set, or LIST refused).
  std::function<Pop3Disposition(int32_t number, const std::string& uid, uint64_t size)>
      message_announced;
  // One line of the message (RETR) or of its head (TOP), in order, dot-unstuffing undone,
  // without CR LF; valid only during the call. false: abandon the message: the rest of its
  // lines are read and dropped, message_retrieved is not called and no DELE is sent; the
  // conversation goes on with the next message.
  std::function<bool(std::string_view line)> message_line;
  // A line longer than kLinePieceBytes comes in pieces as it arrives, so that memory never
  // holds it whole: each piece of its start here (dot-unstuffing undone), then its end (maybe
  // empty) to message_line. false: abandon the message, as for message_line. Without this
  // hook, the client assembles such a line and message_line gets it whole.
  std::function<bool(std::string_view piece)> message_line_piece;
  // The end line of message `number` has arrived (all its lines went to message_line).
  // false: it stays on the server (no DELE, and it does not enter Messages()).
  std::function<bool(int32_t number)> message_retrieved;
  // The server's answer to DELE of `number`: true when it took it. A refusal has been
  // reported (unless report_refused_dele said not to), and QUIT follows.
  std::function<void(int32_t number, bool deleted)> message_deleted;
  // The server refused DELE of `number`. true: report it (kPop3DeleRejected); false: the owner
  // knows it reported this message's refusal before, so it is not reported again. Empty: every
  // refusal is reported.
  std::function<bool(int32_t number)> report_refused_dele;
  // QUIT is about to be sent. false: it is not; the client closes the connection itself and
  // Connect returns true, with every message still on the server. Not asked when the
  // conversation ends without QUIT for another reason (a limit, a close, a stop).
  std::function<bool()> before_quit;
  // The server answered QUIT with +OK: the deletions it took are committed.
  std::function<void()> quit_accepted;
};

// Why the last conversation did not reach the mailbox (Pop3Client::LastFailure).
enum class Pop3Failure {
  kNone,              // it did, or it was stopped, or a rejection after the greeting
  kNameLookup,        // the host did not resolve
  kRefused,           // the connection was refused
  kReset,             // reset or closed by the server (at the greeting: EndedAtGreeting)
  kTimeOut,           // no answer in time, or too slow
  kGreetingRejected,  // a -ERR greeting
  kServerLimit,       // a -ERR [IN-USE] or [SYS/TEMP] greeting, USER or PASS answer
  kTls,               // TLS could not be established (reported with its reason)
  kEndlessSignIn,     // the server went on challenging the sign-in after the cancel (reported)
  kOther,             // another network error
};

class Pop3Client : public LineConversation {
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
    kAwaitUidlReply = 12,
    kAwaitListReply = 13,
    kAwaitTopReply = 14,
    kAwaitUidlLines = 15,  // the UIDL +OK came; its listing (or the NOOP answer) is due
    kAwaitNoopReply = 16,  // a slow listing has ended; the NOOP answer is still due
    // OAuth sign-in only: CAPA, then AUTH in place of USER and PASS.
    kAwaitCapaReply = 17,
    kAwaitAuthReply = 18,
  };

  explicit Pop3Client(int default_port = kPop3DefaultPort, uint32_t timeout_ms = kPop3TimeoutMs);
  ~Pop3Client() override;

  // Runs one conversation with the mailbox `mailbox` at `host`, port from `port_text` (the
  // default port unless it reads as a positive number). True: it ended normally, including
  // when the server rejected the mailbox, the password or a command (reported, then QUIT), and
  // when a limit ended it (reported, no QUIT). False: the host did not resolve (LastError
  // kErrorAddressNotAvailable) or the connection failed (connect error, timeout, too slow,
  // network error, abortive close, stop); messages completed before the failure stay in
  // Messages(). With a TLS scheme in `host`, also false when TLS could not be established
  // (reported); with OAuth, also false when the server challenged the sign-in again after the
  // cancel (reported, LastFailure kEndlessSignIn).
  bool Connect(const std::string& host, const std::string& port_text, const std::string& mailbox,
               const std::string& password);

  // The messages completed in the last conversation, in server order, when no message_line
  // hook is set; valid until the next Connect or the destruction of the client.
  const RetrievedMessages& Messages() const { return retrieved_; }

  // Used by every later Connect.
  void SetHooks(Pop3Hooks hooks) { hooks_ = std::move(hooks); }

  // Messages over `bytes` (by their LIST size) are announced as such; a RETR answer that grows
  // beyond it plus kPop3SizeSlack is abandoned. 0: no limit asked (no LIST; the reading cap is
  // kPop3DefaultSizeLimit).
  void SetSizeLimit(uint64_t bytes) { size_limit_ = bytes; }

  // How later conversations log in: with the password (the default), or with an access token
  // from `sign_in.tokens` (OAuth; see above).
  void SetSignIn(MailboxSignIn sign_in) { sign_in_ = std::move(sign_in); }

  State CurrentState() const { return state_; }

  // Why the last Connect did not reach the mailbox, kNone when it did (or was stopped).
  Pop3Failure LastFailure() const { return failure_; }
  // The last conversation was reset or closed by the server before its greeting had come.
  bool EndedAtGreeting() const { return ended_at_greeting_; }
  // Why the last Connect reached the server but could not sign in (SignInRefusal.h); nullptr
  // when it signed in, or never got as far as trying.
  const char* SignInRefusal() const { return sign_in_refusal_; }

 protected:
  ReplyClass Classify(std::string_view status_line) const override;
  void OnReply(ReplyClass reply_class, const std::string& status_line) override;
  void OnReplyLine(std::string_view line) override;
  void OnReplyLinePiece(std::string_view piece) override;
  void OnTlsReady() override;
  void OnLineTooLong() override;
  void OnCustomLine(std::string_view line) override;
  bool OnWaitTimeout() override;

 private:
  using Row = ReplyRow<Pop3Client, State>;
  static const Row kTable[];

  std::string FillReport(const char* text) const;
  // Notes what a greeting, USER or PASS answer (or the close in their place) says of the
  // server (failure_).
  void NoteFailure(ReplyClass reply_class, const std::string& status_line);
  // failure_ for a conversation that failed without a word of the server's to tell why.
  void NoteFailedConnection();
  uint64_t ReadCap() const;

  void SendUser();
  void SendPass();
  void SendStat();
  void SendAuth();
  void AuthContinues();
  void AuthRefused();
  void SendStls();
  void StartTlsNow();
  void RefuseStls();
  void ReadStat();
  void UidlAccepted();
  void UidlEnded();
  void ReadUidl();
  void NoUidl();
  // One line of the UIDL listing, dot-unstuffing undone: kept, or the listing's fault noted.
  void TakeUidlLine(std::string_view line);
  // Counts `bytes` more of the RETR or TOP answer in hand; false: it has grown beyond the
  // reading cap (reported, and the conversation ends).
  bool TakeMessageBytes(uint64_t bytes);
  // The quiet time after the UIDL +OK is over (a line came, or NOOP was sent).
  void EndQuietWait();
  void TopRefused();
  // The message in hand is over the size limit and the server has no TOP: it stays, reported
  // once while the server keeps it.
  void KeepOversized();
  void ReadList();
  void NoList();
  void MessageDone();
  void Deleted();
  void DeleteRefused();
  void NextMessage();
  void Quit();
  void QuitAccepted();
  void Finish();
  // The listings and announcements after STAT, then the messages.
  void AfterStat();
  void AfterUidl();

  State state_ = State::kAwaitGreeting;
  Pop3Failure failure_ = Pop3Failure::kNone;
  bool ended_at_greeting_ = false;
  const char* sign_in_refusal_ = nullptr;  // SignInRefusal()
  std::string mailbox_;
  std::string password_;  // sent with PASS and used in no other text
  MailboxSignIn sign_in_;
  OAuthLogin oauth_;
  std::vector<std::string> sasl_mechanisms_;  // from CAPA's SASL line
  SaslExchange auth_;                         // the AUTH exchange in hand
  std::string reply_;  // the status line of the reply in hand
  MessageLines current_message_;
  std::string long_line_;  // the pieces of a long line so far, without a message_line_piece hook
  RetrievedMessages retrieved_;
  Pop3Hooks hooks_;
  uint64_t size_limit_ = 0;
  int32_t count_ = 0;           // messages the STAT reply announced
  int32_t current_number_ = 0;  // the message in hand, counting from 1; 0 before STAT
  std::map<int32_t, std::string> uids_;
  std::map<int32_t, uint64_t> sizes_;
  size_t listing_bytes_ = 0;
  std::string uidl_fault_;      // why the UIDL answer is no listing; empty: none found yet
  int32_t uidl_lines_ = 0;      // listing lines so far
  bool noop_sent_ = false;      // NOOP asked whether the UIDL answer was one line ...
  bool noop_answered_ = false;  // ... and its answer has come
  uint32_t quiet_saved_ms_ = 0;  // the timeout while a shorter quiet time runs; 0: none runs
  bool top_refused_ = false;     // this conversation's server answered TOP with -ERR
  std::string announced_uid_;    // of the message in hand
  uint64_t announced_size_ = 0;
  // Oversized messages kept for want of TOP, by id ("u" + id) or, without one, by size
  // ("s" + octets), counted: those reported by the last conversation that announced every
  // message, and those of this one. A message is reported when its key counts more now.
  std::map<std::string, int32_t> kept_before_;
  std::map<std::string, int32_t> kept_now_;
  bool announced_all_ = false;
  uint64_t message_bytes_ = 0;  // of the RETR or TOP answer in hand
  bool abandoned_ = false;      // message_line said no: the rest of the message is dropped
  bool in_message_ = false;     // a RETR or TOP answer's lines are arriving
};

}  // namespace envoy
