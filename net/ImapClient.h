// ImapClient: takes the waiting messages of one IMAP folder, and waits for more with IDLE.
//
// Connect runs one conversation on the calling thread, for a PopServerHost field with an imap*
// scheme (ImapText.h): the greeting; STARTTLS and the handshake (imap+starttls://); CAPABILITY
// (unless the greeting or login carried it); LOGIN, or AUTHENTICATE PLAIN when the server
// advertises LOGINDISABLED or the credentials cannot be a quoted string; SELECT of the folder,
// whose UIDVALIDITY keys every message. Then cycles, each:
//   UID SEARCH ALL (listing), of which the cycle takes the first kImapMaxBatch UIDs; the cycles
//   after it take the rest, kImapMaxBatch at a time, without searching again, until new mail
//   (an EXISTS) asks for a new search. When the cycle has UIDs: UID FETCH of their
//   RFC822.SIZE; message_announced for
//   each, in UID order; then UID FETCH BODY.PEEK[] of all that are to be taken (one command for
//   the set, so the server streams them without a round trip each) and BODY.PEEK[HEADER] of
//   those over the size limit; then, when something is to be deleted,
//   before_expunge (the owner commits), UID STORE +FLAGS.SILENT (\Deleted) and UID EXPUNGE
//   (EXPUNGE when the server lacks UIDPLUS); then after_cycle (the owner processes).
// Between cycles the client waits in IDLE when the server offers it: an EXISTS ends the wait
// (DONE) and starts the next cycle, and every IdleRefresh() (29 minutes) the client renews the
// IDLE (DONE, IDLE). A server without IDLE gets LOGOUT after the first cycle: the owner polls.
//
// Nothing is deleted before before_expunge has agreed: the IMAP counterpart of POP3's QUIT.
// Message lines reach the owner as they arrive (message_line), CR LF removed, so memory does not
// grow with a message. A message's key for the ledger is "UIDVALIDITY:UID" (decimal).
//
// Responses are read incrementally on the line-conversation layer: tagged, untagged and
// continuation lines, and literals ({n}) that are taken byte-exact however they are split across
// reads. Limits as for POP3, each ending the conversation at once (reported, nothing expunged):
//  - a reply line over kMaxReplyLineBytes; only the answer to UID SEARCH, one line that holds
//    every UID of the folder, may be as long as kImapMaxSearchBytes;
//  - a message line over the size limit, or a literal over the limit plus kImapSizeSlack;
//  - a whole untagged response, its lines and literals together, over the size limit plus
//    kImapSizeSlack (kImapReplyTooLong), and the text of one outside its literals over
//    kImapSizeSlack, so that a response of endless literals holds no more than that;
//  - untagged responses that announce nothing new (an EXISTS of the count known already, a
//    second SEARCH, unasked FETCH data, ...) of more than the size limit plus kImapSizeSlack in
//    all since the last command, an IDLE counting as one (kImapResponseFlood).
// Each command and its answer keeps EventSocket's lowest pace. A raised StopSignal ends any
// wait, IDLE included, at once (Connect false, LastError kErrorStopped).
//
// New mail is an EXISTS above the count known (from SELECT, the last SEARCH and each EXPUNGE
// since): only that ends an IDLE or asks for another cycle. The server decides how often that
// happens, so it is bounded: a cycle that the server asked for (an EXISTS, or an IDLE it ended
// itself) and whose search finds no UID above those seen before is an empty wake-up; after
// kImapMaxEmptyWakeups of them in a row the next one ends the conversation at once, without
// LOGOUT, reported (kImapEmptyWakeups): Connect false. A search that finds new mail, and one
// after the client's own renewal of the IDLE (a quiet server), start the count again.
//
// OAuth (SetSignIn with a token source): in place of LOGIN, AUTHENTICATE OAUTHBEARER or
// AUTHENTICATE XOAUTH2 (whichever the capabilities offer, OAUTHBEARER first), the mailbox name
// as the user; the first message goes on the command line when the server offers SASL-IR, else
// after its empty continuation. An error challenge is acknowledged as the mechanism asks. A
// refusal makes the token source forget the token, and the login is tried once more with a new
// one; a second refusal is reported (kImapTokenRejected), then LOGOUT. A server that offers
// neither mechanism (kImapNoOAuthMechanism), and a token that cannot be had
// (kImapTokenUnavailable), are reported before any credential is sent, then LOGOUT; the password
// is never sent in their place. A token goes only inside TLS (imaps://, imap+starttls://) or to a
// loopback host (IsLoopbackHost): over plain TCP to another host, kImapTokenNeedsTls is reported,
// no token is fetched, then LOGOUT.
//
// AUTHENTICATE (PLAIN or OAuth) is net/Sasl's SaslExchange with IMAP's parameters
// ("AUTHENTICATE", the initial response only with SASL-IR, and never for PLAIN). Challenges are
// answered as SaslRounds says (Sasl.h): the mechanism's responses, then the cancel "*" once; a
// server that challenges after that is cut off at once, without LOGOUT, reported
// (kImapSignInEndless): Connect false.
//
// Reports: the kImap* texts, naming the mailbox and the server, never the password, through the
// report hook (the report sink of LineConversation.h, or ReportText, without one); a TLS failure
// as kTlsHandshakeFailed (through the hook for a refused STARTTLS; a failed handshake is reported
// by the line-conversation layer, through its sink). STARTTLS is never downgraded: a refusal ends
// the conversation with LOGOUT before the login.
//
// Waiting in IDLE elsewhere (SetParkInIdle): the owner may keep the IDLE wait off its thread.
// Connect then returns (true) as soon as the client waits in IDLE for the server alone, with
// InIdle() true and the connection open on IdleFd(); nothing of the conversation is lost. The
// owner watches that descriptor and calls ResumeIdle(false) when it is readable (or hangs up),
// or ResumeIdle(true) at IdleRenewAt(), which ends the IDLE with DONE for the renewal: either
// reads what the server sent and goes on as inside Connect (an EXISTS: DONE, the next cycle,
// its hooks, and IDLE again), returning as Connect does, in IDLE again or with the conversation
// over. DropIdle closes the connection without another word (the server keeps what the owner
// has not let it expunge).
//
// Threads: Connect, ResumeIdle, the handlers and every hook run on the calling thread, inside
// Connect or ResumeIdle. A client in IDLE may be resumed on another thread, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/ImapText.h"
#include "net/LineConversation.h"
#include "net/MessageLines.h"
#include "net/Pop3Client.h"
#include "net/Sasl.h"
#include "net/SignInRefusal.h"

namespace envoy {

// Report texts of the IMAP conversation.
inline constexpr const char kImapBadGreeting[] = "Error: bad connection greeting from server <%s>.";
inline constexpr const char kImapLoginRejected[] =
    "Error: login rejected for mailbox <%s> at server <%s>.";
inline constexpr const char kImapLoginDisabled[] =
    "Error: server <%s> allows no clear-text login for mailbox <%s>; use imaps:// or "
    "imap+starttls://.";
inline constexpr const char kImapSelectRejected[] =
    "Error: folder <%s> cannot be selected for mailbox <%s> at server <%s>.";
inline constexpr const char kImapSearchRejected[] =
    "Error: UID SEARCH command failed for mailbox <%s> at server <%s>.";
inline constexpr const char kImapFetchRejected[] =
    "Error: UID FETCH command for uid %u failed for mailbox <%s> at server <%s>.";
inline constexpr const char kImapStoreRejected[] =
    "Error: UID STORE command failed for mailbox <%s> at server <%s>.";
inline constexpr const char kImapExpungeRejected[] =
    "Error: EXPUNGE command failed for mailbox <%s> at server <%s>.";
inline constexpr const char kImapServerBye[] =
    "Error: server <%s> ended the session of mailbox <%s>.";
inline constexpr const char kImapBadFolder[] =
    "Error: the folder name of mailbox <%s> at server <%s> is not valid UTF-8.";
inline constexpr const char kImapLineTooLong[] =
    "Error: uid %u holds a line longer than the size limit for mailbox <%s> at server <%s>; the "
    "conversation was ended.";
inline constexpr const char kImapMessageTooLarge[] =
    "Error: uid %u grew beyond the size limit for mailbox <%s> at server <%s>; the conversation "
    "was ended.";
inline constexpr const char kImapReplyTooLong[] =
    "Error: over-long reply for mailbox <%s> from server <%s>; the conversation was ended.";
inline constexpr const char kImapResponseFlood[] =
    "Error: endless responses that announce nothing new for mailbox <%s> from server <%s>; the "
    "conversation was ended.";
inline constexpr const char kImapNoOAuthMechanism[] =
    "Error: server <%s> offers neither XOAUTH2 nor OAUTHBEARER for mailbox <%s>; no password is "
    "sent in their place.";
inline constexpr const char kImapTokenUnavailable[] =
    "Error: no access token for mailbox <%s> at server <%s>: %s.";
inline constexpr const char kImapTokenNeedsTls[] =
    "Error: no access token is sent in the clear to server <%s> for mailbox <%s>; use imaps:// "
    "or imap+starttls://.";
// The last %s: the mechanism, and the server's status when it gave one.
inline constexpr const char kImapTokenRejected[] =
    "Error: access token rejected for mailbox <%s> at server <%s> (%s).";
// The server challenged again after the cancel (SaslRounds, Sasl.h); the last %s names the
// mechanism.
inline constexpr const char kImapSignInEndless[] =
    "Error: server <%s> challenged the sign-in of mailbox <%s> with %s again after the cancel; "
    "the conversation was ended.";
// The server woke the client (an EXISTS, or an IDLE it ended) kImapMaxEmptyWakeups times in a
// row with no new mail to be found; %d: how often.
inline constexpr const char kImapEmptyWakeups[] =
    "Error: server <%s> announced new mail for mailbox <%s> %d times in a row with none to be "
    "found; the conversation was ended.";
inline constexpr const char kImapStartTlsRefused[] = "the server refused STARTTLS";

inline constexpr uint32_t kImapTimeoutMs = 20000;
// IDLE is renewed well within the 30 minutes after which a server may end a quiet session.
inline constexpr uint32_t kImapIdleRefreshMs = 29 * 60 * 1000;
inline constexpr uint64_t kImapDefaultSizeLimit = uint64_t{64} << 20;
inline constexpr uint64_t kImapSizeSlack = uint64_t{1} << 20;
// The most UIDs of one search or size listing that a cycle takes; the rest waits for the next.
inline constexpr size_t kImapMaxBatch = 5000;
// How often in a row the server may wake the client (an EXISTS, or ending the IDLE itself)
// without a UID above those seen before; the next such wake-up ends the conversation.
inline constexpr int kImapMaxEmptyWakeups = 20;
// The longest answer to UID SEARCH: a folder of about two million messages.
inline constexpr size_t kImapMaxSearchBytes = size_t{16} << 20;

// The dispositions of POP3: retrieve, delete only (spooled already), keep, too large.
using ImapDisposition = Pop3Disposition;

// What the owner is asked during a conversation. Every hook is optional.
struct ImapHooks {
  // Every key the folder holds at the start of a cycle that searches (also those past
  // kImapMaxBatch), in one or more calls of at most kImapMaxBatch keys each, in UID order; one
  // call with none for an empty folder. A cycle that takes the next batch of the last search's
  // UIDs lists nothing.
  std::function<void(const std::vector<std::string>& keys)> listing;
  // What to do with message `uid`: its ledger key ("UIDVALIDITY:UID") and RFC822.SIZE (0
  // unknown). Every message of a cycle is announced, in UID order, before any is fetched.
  // Without a hook: kRetrieve within the size limit, kKeep above it.
  std::function<ImapDisposition(const std::string& key, uint32_t uid, uint64_t size)>
      message_announced;
  // The lines of `uid` (kRetrieve: the message, kTooLarge: its header) begin to arrive. false:
  // the message is abandoned (its lines are dropped; it is not deleted).
  std::function<bool(const std::string& key, uint32_t uid)> message_begins;
  // One line of the message (or of its header), without CR LF; valid during the call. false:
  // the message is abandoned (its other lines are dropped; it is not deleted).
  std::function<bool(std::string_view line)> message_line;
  // All lines of `uid` have arrived. false: it stays on the server.
  std::function<bool(uint32_t uid)> message_retrieved;
  // The cycle's deletions are about to be sent (the `keys`, in UID order). false: none is
  // sent; the conversation ends with LOGOUT and every message stays on the server.
  std::function<bool(const std::vector<std::string>& keys)> before_expunge;
  // The server answered the expunge: `done` when it took it.
  std::function<void(const std::vector<std::string>& keys, bool done)> expunged;
  // A cycle has ended (also one that found nothing). false: LOGOUT now.
  std::function<bool()> after_cycle;
  // A report of the conversation (a kImap* text, formatted). Without a hook: the report sink
  // (LineConversation.h), else ReportText.
  std::function<void(const std::string& text)> report;
};

class ImapClient : public LineConversation {
 public:
  enum class State : int32_t {
    kAwaitGreeting,
    kAwaitStartTls,
    kAwaitTls,
    kAwaitCapability,
    kAwaitLogin,
    kAwaitAuthenticate,
    kAwaitAuthenticated,
    kAwaitOAuth,  // AUTHENTICATE with a token sent: continuations, then its tagged answer
    kAwaitLoginCapability,
    kAwaitSelect,
    kAwaitSearch,
    kAwaitSizes,
    kAwaitFetch,
    kAwaitStore,
    kAwaitExpunge,
    kAwaitIdle,
    kIdling,
    kAwaitDone,
    kAwaitLogout,
    kDone,
  };

  explicit ImapClient(uint32_t timeout_ms = kImapTimeoutMs);
  ~ImapClient() override;

  // One conversation with `mailbox` at the server named by `field` (an imap* scheme, the host,
  // an optional port and folder); `port_text` overrides the field's port when it reads as one.
  // True: it ended normally: LOGOUT (after a server without IDLE, a hook's no, or a rejection,
  // which is reported), or the server closed. False: the field is not an IMAP field, the host
  // did not resolve, the connection could not be made or failed (time-out, too slow, network
  // error, abortive close, stop), TLS could not be established (reported), or the server
  // challenged the sign-in again after the cancel (reported).
  bool Connect(const std::string& field, const std::string& port_text, const std::string& mailbox,
               const std::string& password);

  void SetHooks(ImapHooks hooks) { hooks_ = std::move(hooks); }
  // How later conversations log in: with the password (the default), or with an access token
  // from `sign_in.tokens` (OAuth; see above).
  void SetSignIn(MailboxSignIn sign_in) { sign_in_ = std::move(sign_in); }
  // Messages over `bytes` (by RFC822.SIZE) are announced as too large; 0: kImapDefaultSizeLimit.
  void SetSizeLimit(uint64_t bytes) { size_limit_ = bytes; }
  // How long one IDLE lasts before it is renewed (tests use short ones).
  void SetIdleRefresh(uint32_t ms) { idle_refresh_ms_ = ms; }
  uint32_t IdleRefresh() const { return idle_refresh_ms_; }

  // Connect and ResumeIdle return as soon as the client waits in IDLE (see above).
  void SetParkInIdle(bool on) { park_in_idle_ = on; }
  // The conversation waits in IDLE, off the caller's thread, on IdleFd() (-1 otherwise).
  bool InIdle() const { return Parked(); }
  int IdleFd() const { return ParkedFd(); }
  // When the IDLE in hand is to be renewed (ResumeIdle(true)), on the clock of SetClock.
  std::chrono::steady_clock::time_point IdleRenewAt() const { return idle_renew_at_; }
  // The clock IdleRenewAt is read on (the steady clock when empty): its owner's host's, so that
  // the renewal falls due when the host's clock says so.
  void SetClock(std::function<std::chrono::steady_clock::time_point()> now) {
    now_ = std::move(now);
  }
  // Goes on with the conversation left in IDLE: `renew` ends the IDLE (DONE) first. Returns as
  // Connect; false when none waits in IDLE.
  bool ResumeIdle(bool renew);
  // Closes a conversation left in IDLE.
  void DropIdle() { ClosePark(); }

  State CurrentState() const { return state_; }
  // What the last conversation learnt.
  bool ServerHasIdle() const { return HasCapability("IDLE"); }
  bool ServerHasUidPlus() const { return HasCapability("UIDPLUS"); }
  bool LoggedIn() const { return logged_in_; }
  bool SawBye() const { return bye_seen_; }
  // The client sent LOGOUT: the conversation did not end by the server's close alone.
  bool LoggedOut() const { return logout_sent_; }
  // Why the last conversation reached the server but could not sign in (SignInRefusal.h);
  // nullptr when it signed in, or never got as far as trying.
  const char* SignInRefusal() const { return sign_in_refusal_; }
  uint32_t UidValidity() const { return uid_validity_; }

 protected:
  ReplyClass Classify(std::string_view status_line) const override;
  void OnReply(ReplyClass reply_class, const std::string& status_line) override;
  void OnCustomLine(std::string_view line) override;
  void OnLiteralBytes(std::string_view bytes) override;
  void OnTlsReady() override;
  void OnLineTooLong() override;
  bool OnWaitTimeout() override;

 private:
  using Row = ReplyRow<ImapClient, State>;
  static const Row kTable[];

  std::string FillReport(const char* text) const;
  void Report(const std::string& text);
  uint64_t SizeLimit() const;
  // Ends the conversation with kImapReplyTooLong.
  void ResponseTooLong();
  // A complete untagged response of `bytes` that announced nothing new: counted.
  void NothingNew(uint64_t bytes);
  bool HasCapability(std::string_view name) const;
  void Command(const std::string& text);
  // true: the response announced something (new mail, an answer asked for).
  bool HandleUntagged(const ImapLine& line, std::string_view text);
  void EndLiteralLine();
  void MessageBytes(std::string_view bytes);
  void FlushMessageLine();

  void AfterGreeting();
  void SendStartTls();
  void StartTlsNow();
  void RefuseStartTls();
  void SendCapability();
  void SendLogin();
  void SendAuthResponse();
  void PlainContinues();
  // The continuation of AUTHENTICATE in hand: answered as the exchange says, or the end of the
  // conversation for a server that keeps challenging (reported).
  void AnswerChallenge();
  void SendOAuth();
  void OAuthContinues();
  void OAuthRefused();
  void AfterLogin();
  void SendSelect();
  void Search();
  void ReadSearch();
  void NextBatch();
  void AskSizes();
  void ReadSizes();
  void FetchNext();
  bool BeginBody();
  std::string KeyOf(uint32_t uid) const;
  void Expunge();
  void SendExpunge();
  void Expunged();
  void ExpungeRefused();
  void EndCycle();
  void Idling();
  // The wait of an IDLE for the server alone is the owner's, when it asked (SetParkInIdle).
  void ParkWhileIdling();
  void SendDone();
  void IdleRefused();
  void Logout();
  void Finish();

  State state_ = State::kAwaitGreeting;
  std::string mailbox_;
  std::string password_;     // sent with LOGIN or AUTHENTICATE and used in no other text
  MailboxSignIn sign_in_;
  OAuthLogin oauth_;
  std::vector<std::string> oauth_offered_;  // the AUTH= mechanisms of the capabilities
  SaslExchange auth_;                       // the AUTHENTICATE in hand
  std::string folder_;       // quoted, modified UTF-7
  std::string folder_name_;  // as configured, for reports
  ImapHooks hooks_;
  uint64_t size_limit_ = 0;
  uint32_t idle_refresh_ms_ = kImapIdleRefreshMs;
  bool park_in_idle_ = false;
  std::chrono::steady_clock::time_point idle_renew_at_{};
  std::function<std::chrono::steady_clock::time_point()> now_;
  uint32_t timeout_ms_;
  uint32_t tag_ = 0;
  std::string tag_text_;  // the tag of the command in hand
  std::string reply_;     // the status line that completed the reply in hand
  std::vector<std::string> capabilities_;
  bool capabilities_known_ = false;
  bool logged_in_ = false;
  bool bye_seen_ = false;
  bool logout_sent_ = false;
  const char* sign_in_refusal_ = nullptr;  // SignInRefusal()
  uint32_t uid_validity_ = 0;
  bool new_mail_ = false;          // an EXISTS above exists_ came after the last SEARCH
  uint32_t exists_ = 0;            // the messages the folder holds, as far as the client knows
  bool searched_ = false;          // the SEARCH in hand has had its answer
  bool searched_before_ = false;   // a SEARCH since SELECT has had its answer
  bool renewing_ = false;          // the client itself ended the IDLE, for its renewal
  bool deleting_on_ = false;       // the client's own next cycle, for deletions left over
  bool woken_ = false;             // the SEARCH in hand is one the server asked for
  uint32_t highest_uid_ = 0;       // the highest UID a SEARCH found since SELECT
  int empty_wakeups_ = 0;          // in a row
  uint64_t quiet_bytes_ = 0;       // of responses that announced nothing new, since the command
  std::vector<uint32_t> uids_;     // this cycle's, ascending
  std::vector<uint32_t> backlog_;  // the last search's UIDs after this cycle's, ascending
  size_t backlog_next_ = 0;        // backlog_[backlog_next_] on wait for a cycle
  std::map<uint32_t, uint64_t> sizes_;
  std::vector<uint32_t> bodies_;  // still to fetch whole
  std::vector<uint32_t> heads_;   // still to fetch as their header only
  std::vector<uint32_t> chunk_;   // asked for by the UID FETCH in hand, ascending
  size_t chunk_next_ = 0;         // chunk_[chunk_next_] on have not begun
  uint32_t chunk_first_ = 0;
  uint32_t current_uid_ = 0;  // of the body being read
  std::vector<uint32_t> to_delete_;
  std::vector<std::string> delete_keys_;
  // The FETCH response in hand: its text without literals, and the literal being read.
  std::string response_text_;
  uint64_t response_bytes_ = 0;    // lines and literals of the response in hand
  bool response_informs_ = false;  // it carried a body
  bool in_body_literal_ = false;
  uint64_t literal_left_ = 0;
  bool abandoned_ = false;
  std::string message_line_;  // the start of a message line whose CR LF has not arrived
  uint64_t message_bytes_ = 0;
};

}  // namespace envoy
