// Sasl: the client side of SASL for the three mail clients (SMTP AUTH, POP3 AUTH and IMAP
// AUTHENTICATE): the mechanisms envoy signs in with, PLAIN and LOGIN with a password, XOAUTH2
// and OAUTHBEARER (RFC 7628) with an OAuth 2.0 access token; the one table that chooses among
// those a server offers; the exchange of one sign-in (SaslExchange), which the protocols drive
// with their own parameters (SaslProtocol); and the mailbox sign-in that a session hands to its
// POP3 or IMAP client.
//
// A mechanism's client messages are built in the clear here and base64-encoded by the exchange
// (on the AUTH / AUTHENTICATE line as an initial response, or as the line after the server's
// empty challenge). A server that refuses the token answers with a challenge that carries a JSON
// error ({"status":"401",...}); the client must then send the mechanism's failure
// acknowledgement (XOAUTH2: an empty line; OAUTHBEARER: one ^A), after which the server
// completes the exchange with its failure reply.
//
// The messages hold the access token: they are sent and never logged, and no report is built
// from them.
//
// Plain functions and values; no threads or shared state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace envoy {

class AccessTokenSource;
class StopSignal;

enum class SaslMechanism { kPlain, kLogin, kXOAuth2, kOAuthBearer };

// What a sign-in proves itself with; each kind has its own mechanisms.
enum class SaslCredential { kPassword, kAccessToken };

// "PLAIN", "LOGIN", "XOAUTH2" or "OAUTHBEARER": the name in AUTH, AUTHENTICATE and the servers'
// capability lists.
const char* SaslMechanismName(SaslMechanism mechanism);

// Of the mechanisms a server offers (names in any ASCII case), the one to use for `credential`,
// strongest first, the standard mechanism before the older one of the same kind: for a password
// PLAIN, then LOGIN; for an access token OAUTHBEARER, then XOAUTH2. false, *chosen unchanged,
// when the server offers none of them.
bool ChooseSaslMechanism(const std::vector<std::string>& offered, SaslCredential credential,
                         SaslMechanism* chosen);
// ChooseSaslMechanism for an access token.
bool ChooseOAuthMechanism(const std::vector<std::string>& offered, SaslMechanism* chosen);
// "PLAIN or LOGIN", "OAUTHBEARER or XOAUTH2": what a server must offer for `credential`, for
// reports.
const char* SaslMechanismsNeeded(SaslCredential credential);

// PLAIN's one message (RFC 4616), in the clear: NUL user NUL password (no authorization
// identity).
std::string SaslPlainMessage(std::string_view user, std::string_view password);

// The client's first message, in the clear. false (*message unchanged) when `user` or `token`
// holds a character the message cannot carry (a control character: ^A separates its fields), or
// `token` is empty.
//  - XOAUTH2: "user=" user ^A "auth=Bearer " token ^A ^A;
//  - OAUTHBEARER: the GS2 header "n,a=" user ",", then ^A "host=" host ^A "port=" port ^A
//    "auth=Bearer " token ^A ^A; in the header's user name ',' is written "=2C" and '=' "=3D";
//    host (empty: left out) and port (0: left out) name the server, as RFC 7628 asks.
bool SaslInitialResponse(SaslMechanism mechanism, std::string_view user, std::string_view token,
                         std::string_view host, int port, std::string* message);

// The answer to the server's error challenge, in the clear: "" (XOAUTH2) or "\x01"
// (OAUTHBEARER).
std::string SaslFailureAcknowledgement(SaslMechanism mechanism);

// The "status" of an error challenge (base64 of a JSON object such as
// {"status":"invalid_token","scope":"..."}), for reports: printable ASCII only, at most 64
// characters; empty when the challenge does not decode or has none.
std::string SaslChallengeStatus(std::string_view base64_challenge);

// The rounds of one SASL exchange (AUTH in SMTP and POP3, AUTHENTICATE in IMAP), as every mail
// client counts them. A mechanism has a fixed number of responses to give after its command:
// PLAIN none (its message on the command line) or one (after an empty challenge), LOGIN two
// (user, password), XOAUTH2 and OAUTHBEARER their first message when it did not fit on the
// command line, and the acknowledgement of an error challenge. Each challenge is answered with
// the mechanism's next response while it has one (kRespond); the first challenge after the final
// response with the cancel line kSaslCancel (kCancel), which the server must answer by refusing
// the exchange; a challenge after that (kEnd) is a server that keeps asking: the client ends the
// conversation at once, reports it (server and mailbox) and counts it a temporary failure of the
// server. So no exchange answers more than the mechanism's responses and one cancel, whatever
// the server sends.
//
// A plain value; no threads or shared state.
class SaslRounds {
 public:
  enum class Next { kRespond, kCancel, kEnd };

  // A new exchange whose mechanism has `responses` responses to give.
  void Begin(int responses) {
    responses_ = responses;
    challenges_ = 0;
  }
  // A challenge has come: what the client does with it.
  Next Challenge();
  // The challenges of the exchange in hand so far.
  int Challenges() const { return challenges_; }

 private:
  int responses_ = 0;
  int challenges_ = 0;
};

// The line that cancels an exchange, without CR LF (RFC 4954, 5034, 3501).
inline constexpr char kSaslCancel[] = "*";

// The parameters of one protocol's SASL command (curl's SASLproto): SMTP and POP3 send
// "AUTH mechanism [initial-response]", IMAP "AUTHENTICATE mechanism [initial-response]" (the
// initial response only with SASL-IR). A challenge is a line "334 text" (SMTP) or "+ text"
// (POP3, IMAP); the protocol client takes the text off and hands it to the exchange.
struct SaslProtocol {
  const char* command;          // "AUTH" or "AUTHENTICATE"
  size_t longest_command_line;  // with its CR LF; a longer initial response waits for a challenge
};

// One SASL exchange of a protocol client: the command line, then the lines that answer the
// server's challenges, each in base64, counted by SaslRounds. Begin builds the command with
// the first message when the protocol allows one on it and it fits; otherwise that message is
// the answer to the first (empty) challenge. LOGIN answers with the user, then the password;
// XOAUTH2 and OAUTHBEARER answer a challenge after their first message (the server's error) with
// the failure acknowledgement, and the challenge's status is kept for the report (Status).
//
// The exchange holds the secret (a password or a token) in its pending responses until they are
// sent or End is called; nothing of it goes into a text other than the lines it returns.
//
// A plain value; no threads or shared state.
class SaslExchange {
 public:
  // Begins an exchange of `mechanism` for `user` with `secret` (the password, or the first
  // message of XOAUTH2 or OAUTHBEARER in the clear, from SaslInitialResponse).
  // `initial_response`: the protocol lets the command carry the first message now. Returns the
  // command line, without CR LF.
  std::string Begin(const SaslProtocol& protocol, SaslMechanism mechanism, std::string_view user,
                    std::string_view secret, bool initial_response);
  // A challenge came, with `text` (its base64 text). kRespond: *line is the answer; kCancel:
  // *line is kSaslCancel; kEnd: *line is empty and the client ends the conversation (see
  // SaslRounds). Pending responses are wiped once the exchange has no use for them.
  SaslRounds::Next Challenge(std::string_view text, std::string* line);
  // Drops what is still pending (the exchange ended with the server's final reply).
  void End();

  SaslMechanism mechanism() const { return mechanism_; }
  // The "status" of an OAuth error challenge of this exchange (SaslChallengeStatus); empty when
  // none came.
  const std::string& Status() const { return status_; }

 private:
  SaslMechanism mechanism_ = SaslMechanism::kPlain;
  SaslRounds rounds_;
  std::vector<std::string> responses_;  // base64, in the order they are given
  size_t next_ = 0;
  std::string status_;
};

// Whether `host` (as configured, without a scheme) names this machine: "localhost", a dotted
// address in 127.0.0.0/8, or "[::1]" (any ASCII case). A bearer token or a client secret goes
// to a server only inside TLS, or to such a host. A name that only resolves to a loopback
// address does not count.
bool IsLoopbackHost(std::string_view host);

// How a POP3 or IMAP client logs in to the mailbox. Without a token source: with the password,
// as it always has (USER/PASS, LOGIN or AUTHENTICATE PLAIN). With one: with an access token for
// `scope` (empty: the entry's OAuthScope), by XOAUTH2 or OAUTHBEARER, never with the password.
// The source is shared by every connection of the entry (its owner keeps it alive).
struct MailboxSignIn {
  std::shared_ptr<AccessTokenSource> tokens;
  std::string scope;

  bool UsesOAuth() const { return tokens != nullptr; }
};

// One OAuth login of a conversation, as the POP3 and IMAP clients run it: the mechanism chosen,
// the token in hand, and the one fetch-again after a refusal. A conversation calls Reset, then
// Prepare before each AUTH or AUTHENTICATE, and Refused when the server refuses it.
class OAuthLogin {
 public:
  enum class Step {
    kReady,        // *message holds the mechanism's first message, in the clear
    kNoMechanism,  // the server offers neither XOAUTH2 nor OAUTHBEARER: no credential is sent
    kNoToken,      // no token could be had (*err says why, without a secret)
  };

  void Reset();
  // Chooses the mechanism from `offered` and gets a token for `user` at `host` from the sign-in's
  // source (waiting no longer than `stop` allows).
  Step Prepare(const MailboxSignIn& sign_in, const std::vector<std::string>& offered,
               std::string_view user, std::string_view host, const StopSignal* stop,
               std::string* message, std::string* err);
  // The server refused the token: the source forgets it. true: the one fetch-again is left, so
  // the client tries once more; false: the login is refused (report it).
  bool Refused(const MailboxSignIn& sign_in);
  // The status of the server's error challenge during the exchange (SaslExchange::Status), kept
  // for the report.
  void NoteStatus(const std::string& status) { status_ = status; }

  SaslMechanism mechanism() const { return mechanism_; }
  // What the report of a refused login names: the mechanism, and the server's status when its
  // challenge gave one ("XOAUTH2", "OAUTHBEARER, invalid_token").
  std::string RefusalText() const;

 private:
  SaslMechanism mechanism_ = SaslMechanism::kOAuthBearer;
  std::string token_;  // the token in hand; sent, and never in a text
  std::string status_;
  int attempts_ = 0;
};

}  // namespace envoy
