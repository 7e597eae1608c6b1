#include "net/OAuthEndpoint.h"

#include <utility>

#include "mime/Base64Codec.h"
#include "net/NetErrors.h"
#include "net/Sasl.h"
#include "net/StopSignal.h"
#include "platform/AsciiCase.h"
#include "platform/SecretWipe.h"

namespace envoy {

namespace {

// A URL quoted in an error text is cut here.
constexpr size_t kQuotedUrlLimit = 300;

bool StartsWithIgnoringCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && AsciiLowered(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

bool ParseOAuthEndpoint(const std::string& url, const char* setting, OAuthEndpoint* endpoint,
                        std::string* err) {
  if (url.empty()) {
    *err = std::string("no ") + setting + " is set";
    return false;
  }
  auto quoted = [&url, setting] {
    return std::string("the ") + setting + " '" + EscapedText(url, kQuotedUrlLimit) + "'";
  };
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7e) {
      *err = quoted() + " holds a blank, a control character or a non-ASCII byte";
      return false;
    }
  }
  OAuthEndpoint parsed;
  std::string rest;
  if (StartsWithIgnoringCase(url, "https://")) {
    parsed.tls = true;
    rest = url.substr(8);
  } else if (StartsWithIgnoringCase(url, "http://")) {
    rest = url.substr(7);
  } else {
    *err = quoted() + " is neither https:// nor http://";
    return false;
  }
  const size_t end = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, end);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    // The user part may hold a password: it is not quoted.
    const size_t scheme = url.size() - rest.size();
    *err = std::string("the ") + setting + " '" +
           EscapedText(url.substr(0, scheme), kQuotedUrlLimit) + std::string(kScrubbedText) +
           EscapedText(rest.substr(at), kQuotedUrlLimit) +
           "' has a user part; credentials do not go in URLs";
    return false;
  }
  if (rest.find('#') != std::string::npos) {
    *err = quoted() + " has a fragment";
    return false;
  }
  const std::string tail = end == std::string::npos ? "" : rest.substr(end);
  size_t host_end = 0;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) {
      *err = quoted() + " has an unclosed IPv6 address";
      return false;
    }
    host_end = close + 1;
  } else {
    host_end = authority.find(':');
    if (host_end == std::string::npos) host_end = authority.size();
  }
  parsed.host = authority.substr(0, host_end);
  const std::string port_text = authority.substr(host_end);
  if (parsed.host.empty() || parsed.host == "[]") {
    *err = quoted() + " has no host";
    return false;
  }
  if (!port_text.empty()) {
    bool good = port_text[0] == ':' && port_text.size() >= 2 && port_text.size() <= 6;
    int port = 0;
    for (size_t i = 1; good && i < port_text.size(); ++i) {
      if (port_text[i] < '0' || port_text[i] > '9') {
        good = false;
      } else {
        port = port * 10 + (port_text[i] - '0');
      }
    }
    if (!good || port < 1 || port > 65535) {
      *err = quoted() + " has a bad port";
      return false;
    }
    parsed.port = port;
  }
  const size_t question = tail.find('?');
  parsed.path = tail.substr(0, question);
  if (parsed.path.empty()) parsed.path = "/";
  if (question != std::string::npos) parsed.query = tail.substr(question + 1);
  if (!parsed.tls && !IsLoopbackHost(parsed.host)) {
    *err = quoted() + " is plain http:// to a host that is not a loopback address; use https://";
    return false;
  }
  *endpoint = std::move(parsed);
  return true;
}

bool ParseOAuthEndpoint(const std::string& url, OAuthEndpoint* endpoint, std::string* err) {
  return ParseOAuthEndpoint(url, "URL", endpoint, err);
}

std::string FormEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '.' || u == '_' || u == '*') {
      encoded += c;
    } else if (u == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      encoded += kHex[u >> 4];
      encoded += kHex[u & 15];
    }
  }
  return encoded;
}

void AddFormField(std::string* form, std::string_view name, std::string_view value) {
  if (!form->empty()) form->push_back('&');
  form->append(name).append("=").append(FormEncode(value));
}

OAuthEndpointClient::OAuthEndpointClient(const char* what, OAuthEndpoint endpoint,
                                         const OAuthClientSettings& client, std::string user_agent,
                                         uint32_t timeout_ms)
    : what_(what),
      endpoint_(std::move(endpoint)),
      client_id_(client.client_id),
      client_secret_(client.client_secret),
      user_agent_(std::move(user_agent)),
      http_(kHttpDefaultPort, timeout_ms) {
  http_.SetMaxResponseBytes(kOAuthMaxAnswerBytes);
  AddSecret(client_secret_);
}

OAuthEndpointClient::~OAuthEndpointClient() { WipeSecret(&client_secret_); }

void OAuthEndpointClient::AddSecret(std::string_view secret) {
  secrets_.Add(secret);
  secrets_.Add(FormEncode(secret));
}

void OAuthEndpointClient::ForgetAddedSecrets() {
  secrets_ = SecretScrubber();
  AddSecret(client_secret_);
}

std::string OAuthEndpointClient::Named() const {
  return std::string("the ") + what_ + " <" + endpoint_.host + ">";
}

bool OAuthEndpointClient::Post(const std::string& form, const StopSignal* stop, OAuthAnswer* answer,
                               std::string* err) {
  std::string body = form;
  std::string headers = "Host: " + endpoint_.host;
  if (endpoint_.port > 0) headers += ":" + std::to_string(endpoint_.port);
  headers += "\r\n";
  if (!user_agent_.empty()) headers += "User-Agent: " + user_agent_ + "\r\n";
  headers += "Accept: application/json\r\n";
  headers += "Content-Type: application/x-www-form-urlencoded\r\n";
  if (!client_secret_.empty()) {
    std::string basic;
    Base64Codec::Encode(FormEncode(client_id_) + ":" + FormEncode(client_secret_), &basic);
    headers += "Authorization: Basic " + basic + "\r\n";
    WipeSecret(&basic);
  } else {
    AddFormField(&body, "client_id", client_id_);
  }
  headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";

  http_.SetStopSignal(stop);
  const bool done = http_.Request(endpoint_.port, "POST", endpoint_.host, endpoint_.path,
                                  endpoint_.query, headers, body, endpoint_.tls);
  http_.SetStopSignal(nullptr);
  WipeSecret(&headers);
  WipeSecret(&body);
  if (!done) {
    if (http_.ResponseTooLarge()) {
      *err = "the answer of " + Named() + " is too large";
    } else if (http_.LastError() == kErrorStopped) {
      *err = "stopped while waiting for " + Named();
    } else if (endpoint_.tls && http_.TlsFailed()) {
      *err = "TLS with " + Named() + " failed: " + http_.TlsFailure();
    } else if (http_.LastError() == kErrorWaitTimeout) {
      *err = Named() + " did not answer in time (timed out)";
    } else if (http_.LastError() == kErrorAddressNotAvailable) {
      *err = Named() + " does not resolve";
    } else {
      *err = Named() + " cannot be reached";
    }
    return false;
  }
  *answer = OAuthAnswer();
  answer->status = http_.StatusCode();
  JsonValue read;
  std::string ignored;
  if (ParseJson(http_.ResponseBody(), &read, &ignored) && read.type == JsonType::kObject) {
    answer->object = true;
    answer->json = std::move(read);
  }
  return true;
}

std::string OAuthEndpointClient::RefusalText(const OAuthAnswer& answer) const {
  const std::string* code = answer.object ? answer.json.StringMember("error") : nullptr;
  if (code == nullptr) return Named() + " answered HTTP " + std::to_string(answer.status);
  std::string text = Named() + " refused: " + secrets_.Quote(*code, kOAuthQuotedCodeLimit);
  const std::string* description = answer.json.StringMember("error_description");
  if (description != nullptr && !description->empty()) {
    text += " (" + secrets_.Quote(*description, kOAuthQuotedDescriptionLimit) + ")";
  }
  return text;
}

}  // namespace envoy
