/*
 * Picks a SASL mechanism, builds its client messages and plays them out against a server's
 * challenges. For a token login, OAuthLogin::Prepare produces the clear first message, which
 * SaslExchange::Begin takes as its secret. Begin queues whatever does not go on the command line
 * and gives SaslRounds the number of queued lines; from then on that count alone decides how each
 * challenge is answered. Begin must therefore run before the first Challenge, and again after End.
 */
#include "net/Sasl.h"

#include <string>

#include "mime/Base64Codec.h"
#include "net/AccessTokenSource.h"
#include "platform/SecretWipe.h"

namespace envoy {

namespace {

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The cast matters where char is signed: UTF-8 bytes above 0x7f would be negative there and count
// as below 0x20, so non-ASCII user names would be refused.
bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string lower;
  for (char c : host) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (lower == "localhost" || lower == "[::1]") return true;
  // The prefix alone proves nothing: "127.example.com" fails below at its first letter, and the
  // short form "127.1" fails because it has one dot instead of three.
  if (lower.rfind("127.", 0) != 0) return false;
  int dots = 0;
  int digits = 0;
  for (char c : lower) {
    if (c == '.') {
      if (digits == 0 || digits > 3) return false;
      ++dots;
      digits = 0;
    } else if (c < '0' || c > '9') {
      return false;
    } else {
      ++digits;
    }
  }
  return dots == 3 && digits > 0 && digits <= 3;
}

namespace {

// The mechanisms of each credential, strongest first.
struct Preference {
  SaslCredential credential;
  SaslMechanism mechanisms[2];
  const char* needed;
};
// PreferenceOf picks a row by position, so the password row must stay first. Within a row the
// array order is the order of preference.
constexpr Preference kPreferences[] = {
    {SaslCredential::kPassword, {SaslMechanism::kPlain, SaslMechanism::kLogin}, "PLAIN or LOGIN"},
    {SaslCredential::kAccessToken,
     {SaslMechanism::kOAuthBearer, SaslMechanism::kXOAuth2},
     "OAUTHBEARER or XOAUTH2"},
};

const Preference& PreferenceOf(SaslCredential credential) {
  return credential == SaslCredential::kPassword ? kPreferences[0] : kPreferences[1];
}

}  // namespace

const char* SaslMechanismName(SaslMechanism mechanism) {
  switch (mechanism) {
    case SaslMechanism::kPlain:
      return "PLAIN";
    case SaslMechanism::kLogin:
      return "LOGIN";
    case SaslMechanism::kXOAuth2:
      return "XOAUTH2";
    case SaslMechanism::kOAuthBearer:
      break;
  }
  return "OAUTHBEARER";
}

bool ChooseSaslMechanism(const std::vector<std::string>& offered, SaslCredential credential,
                         SaslMechanism* chosen) {
  // The outer loop runs over the client's own preferences, so the server's order has no influence:
  // an offer of LOGIN, PLAIN still yields PLAIN.
  for (SaslMechanism mechanism : PreferenceOf(credential).mechanisms) {
    for (const std::string& name : offered) {
      if (EqualIgnoringCase(name, SaslMechanismName(mechanism))) {
        *chosen = mechanism;
        return true;
      }
    }
  }
  return false;
}

bool ChooseOAuthMechanism(const std::vector<std::string>& offered, SaslMechanism* chosen) {
  return ChooseSaslMechanism(offered, SaslCredential::kAccessToken, chosen);
}

const char* SaslMechanismsNeeded(SaslCredential credential) {
  return PreferenceOf(credential).needed;
}

std::string SaslPlainMessage(std::string_view user, std::string_view password) {
  std::string message;
  message.reserve(user.size() + password.size() + 2);
  message.push_back('\0');
  message.append(user);
  message.push_back('\0');
  message.append(password);
  return message;
}

bool SaslInitialResponse(SaslMechanism mechanism, std::string_view user, std::string_view token,
                         std::string_view host, int port, std::string* message) {
  // The host is checked for both mechanisms, although only OAUTHBEARER writes it into the message.
  if (token.empty() || HasControlCharacter(user) || HasControlCharacter(token) ||
      HasControlCharacter(host)) {
    return false;
  }
  std::string out;
  // Every value other than kXOAuth2 takes the OAUTHBEARER form, so callers must pass one of the
  // two OAuth mechanisms.
  if (mechanism == SaslMechanism::kXOAuth2) {
    out.append("user=").append(user).append("\x01");
  } else {
    out.append("n,a=");
    // A raw comma would end the name field early, and '=' introduces an escape, so both are
    // encoded: "a=b,c" becomes "a=3Db=2Cc".
    for (char c : user) {
      if (c == ',') {
        out.append("=2C");
      } else if (c == '=') {
        out.append("=3D");
      } else {
        out.push_back(c);
      }
    }
    out.append(",\x01");
    if (!host.empty()) out.append("host=").append(host).append("\x01");
    if (port > 0) out.append("port=").append(std::to_string(port)).append("\x01");
  }
  out.append("auth=Bearer ").append(token).append("\x01\x01");
  message->swap(out);
  return true;
}

std::string SaslFailureAcknowledgement(SaslMechanism mechanism) {
  return mechanism == SaslMechanism::kOAuthBearer ? std::string("\x01") : std::string();
}

std::string SaslChallengeStatus(std::string_view base64_challenge) {
  std::string json;
  if (!Base64Codec::Decode(base64_challenge, &json)) return {};
  // A flat object from the server; only "status" is wanted, and only to name it in a report,
  // so a full JSON reading is not needed: the string after "status":.
  const size_t key = json.find("\"status\"");
  if (key == std::string::npos) return {};
  // The 8 skips the quoted key itself. In {"status":"401"} the key is at 1, the colon is found at
  // 9 and the value's opening quote is at 10.
  size_t at = json.find(':', key + 8);
  if (at == std::string::npos) return {};
  ++at;
  while (at < json.size() && (json[at] == ' ' || json[at] == '\t')) ++at;
  if (at >= json.size() || json[at] != '"') return {};
  std::string status;
  for (++at; at < json.size() && json[at] != '"' && status.size() < 64; ++at) {
    const char c = json[at];
    // Bytes above 0x7e are refused whether char is signed (negative, below 0x20) or unsigned.
    // Refusing the backslash means an escaped quote can't be mistaken for the end of the value.
    if (c < 0x20 || c > 0x7e || c == '\\') return {};
    status.push_back(c);
  }
  // The loop also stops at the end of the input or after 64 characters. Without a closing quote
  // right there the result is empty, never a truncated status.
  if (at >= json.size() || json[at] != '"') return {};
  return status;
}

// With two responses, challenges 1 and 2 give kRespond, 3 gives kCancel, and 4 and later give
// kEnd.
SaslRounds::Next SaslRounds::Challenge() {
  ++challenges_;
  if (challenges_ <= responses_) return Next::kRespond;
  return challenges_ == responses_ + 1 ? Next::kCancel : Next::kEnd;
}

namespace {

std::string Base64Of(std::string_view octets) {
  std::string text;
  Base64Codec::Encode(octets, &text);
  return text;
}

}  // namespace

std::string SaslExchange::Begin(const SaslProtocol& protocol, SaslMechanism mechanism,
                                std::string_view user, std::string_view secret,
                                bool initial_response) {
  // Wipes what an earlier exchange left queued and sets next_ back to 0; it has to precede the
  // pushes below.
  End();
  mechanism_ = mechanism;
  status_.clear();
  std::string command = std::string(protocol.command) + " " + SaslMechanismName(mechanism);
  std::string first;
  switch (mechanism) {
    case SaslMechanism::kPlain:
      first = Base64Of(SaslPlainMessage(user, secret));
      break;
    case SaslMechanism::kLogin:
      // LOGIN leaves `first` empty, so its command goes out bare even when an initial response is
      // allowed.
      responses_.push_back(Base64Of(user));
      responses_.push_back(Base64Of(secret));
      break;
    case SaslMechanism::kXOAuth2:
    case SaslMechanism::kOAuthBearer:
      first = Base64Of(secret);
      break;
  }
  if (!first.empty()) {
    // The command line keeps the protocol's limit (RFC 4954, 4; RFC 5034, 4): a longer first
    // message (a token, mostly) is sent on its own line, after the server's empty challenge.
    if (initial_response &&
        command.size() + 1 + first.size() + 2 <= protocol.longest_command_line) {
      command += " " + first;
      WipeSecret(&first);
    } else {
      responses_.push_back(std::move(first));
    }
  }
  if (mechanism == SaslMechanism::kXOAuth2 || mechanism == SaslMechanism::kOAuthBearer) {
    // The answer to the server's error challenge; its failure reply follows.
    responses_.push_back(Base64Of(SaslFailureAcknowledgement(mechanism)));
  }
  // The count is taken after the last push, which keeps next_ inside responses_ for every
  // kRespond.
  rounds_.Begin(static_cast<int>(responses_.size()));
  return command;
}

SaslRounds::Next SaslExchange::Challenge(std::string_view text, std::string* line) {
  line->clear();
  const SaslRounds::Next next = rounds_.Challenge();
  switch (next) {
    case SaslRounds::Next::kRespond:
      if ((mechanism_ == SaslMechanism::kXOAuth2 || mechanism_ == SaslMechanism::kOAuthBearer) &&
          next_ + 1 == responses_.size()) {
        status_ = SaslChallengeStatus(text);  // the error challenge: acknowledged next
      }
      // `line` was cleared above, so the swap leaves an empty string in the queue and the caller
      // now holds the only queued copy of the secret.
      line->swap(responses_[next_]);
      ++next_;
      break;
    case SaslRounds::Next::kCancel:
      *line = kSaslCancel;
      break;
    case SaslRounds::Next::kEnd:
      End();
      break;
  }
  return next;
}

// Wiping comes before clear(), which would release the strings without overwriting them. status_
// is kept, so it can still be read after the exchange.
void SaslExchange::End() {
  for (std::string& response : responses_) WipeSecret(&response);
  responses_.clear();
  next_ = 0;
}

void OAuthLogin::Reset() {
  token_.clear();
  status_.clear();
  attempts_ = 0;
}

OAuthLogin::Step OAuthLogin::Prepare(const MailboxSignIn& sign_in,
                                     const std::vector<std::string>& offered, std::string_view user,
                                     std::string_view host, const StopSignal* stop,
                                     std::string* message, std::string* err) {
  if (!ChooseOAuthMechanism(offered, &mechanism_)) return Step::kNoMechanism;
  // Counted only once a mechanism is found; a failed token fetch uses up an attempt too. The
  // sign-in must have a token source here (UsesOAuth).
  ++attempts_;
  status_.clear();
  token_.clear();
  if (!sign_in.tokens->Token(sign_in.scope, stop, &token_, err)) return Step::kNoToken;
  // Port 0 leaves the port field out of the OAUTHBEARER message.
  if (!SaslInitialResponse(mechanism_, user, token_, host, 0, message)) {
    *err = token_.empty() ? "the token endpoint gave an empty access token"
                          : "the mailbox name or the access token holds a control character";
    return Step::kNoToken;
  }
  return Step::kReady;
}

bool OAuthLogin::Refused(const MailboxSignIn& sign_in) {
  // The token must reach the source before it is cleared here. It is empty when Prepare obtained
  // none, and then there is nothing to reject.
  if (!token_.empty()) sign_in.tokens->Rejected(token_);
  token_.clear();
  // After the first Prepare attempts_ is 1, so a refusal allows another try; after the second it
  // is 2 and the login ends. Only Reset restores the allowance.
  return attempts_ < 2;
}

std::string OAuthLogin::RefusalText() const {
  std::string text = SaslMechanismName(mechanism_);
  if (!status_.empty()) text += ", " + status_;
  return text;
}

}  // namespace envoy
