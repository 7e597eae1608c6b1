#include "net/SoapExchange.h"

#include "mime/MimeMessage.h"
#include "net/NetErrors.h"
#include "net/ReportText.h"
#include "platform/AsciiText.h"

namespace envoy {

// Works on local copies because the five-output form also succeeds for an https URL, which this
// one must refuse without having touched the caller's outputs.
bool SplitServiceUrl(const std::string& url, std::string* host, int* port, std::string* path) {
  bool tls = false;
  std::string h, p;
  int n = 0;
  if (!SplitServiceUrl(url, &h, &n, &p, &tls) || tls) return false;
  *host = h;
  *port = n;
  *path = p;
  return true;
}

bool SplitServiceUrl(const std::string& url, std::string* host, int* port, std::string* path,
                     bool* tls) {
  static const char kPlain[] = "http://";
  static const char kSecure[] = "https://";
  size_t plain = url.find(kPlain);
  size_t secure = url.find(kSecure);
  if (plain == std::string::npos && secure == std::string::npos) return false;
  bool use_tls = secure < plain;
  std::string rest =
      use_tls ? url.substr(secure + sizeof kSecure - 1) : url.substr(plain + sizeof kPlain - 1);
  *tls = use_tls;
  size_t slash = rest.find('/');
  std::string host_and_port = rest.substr(0, slash);
  *path = slash == std::string::npos ? "/" : rest.substr(slash);
  // An IPv6 literal keeps its brackets; the port colon comes after them.
  size_t host_end = 0;
  if (!host_and_port.empty() && host_and_port[0] == '[') {
    size_t close = host_and_port.find(']');
    host_end = close == std::string::npos ? host_and_port.size() : close + 1;
  }
  size_t colon = host_and_port.find(':', host_end);
  *port = 0;
  if (colon != std::string::npos) {
    // Digits after the colon; beyond 65535 the number is 65536, no such port: the client
    // refuses it.
    std::string_view digits = std::string_view(host_and_port).substr(colon + 1);
    uint64_t value = 0;
    ConsumeDecimalSaturating(&digits, 65536, &value);
    *port = static_cast<int>(value);
    host_and_port.resize(colon);
  }
  *host = host_and_port;
  return true;
}

bool SoapExchange::Call(const std::string& service_url, const std::string& soap_action,
                        const std::string& request_charset, const std::string& request_text,
                        std::string* response_text, std::string* reply_content_type,
                        std::string* reply_charset, std::string* detail) {
  timed_out_ = false;
  std::string host, path;
  int port = 0;
  bool tls = false;
  if (!SplitServiceUrl(service_url, &host, &port, &path, &tls) ||
      request_charset.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    *detail = kSoapConnectFailed;
    return false;
  }

  std::string headers;
  headers += "Host: " + host + "\r\n";
  headers += std::string("User-Agent: ") + kSoapUserAgent + "\r\n";
  headers += "Content-Type: text/xml; charset=\"" + request_charset + "\"\r\n";
  headers += "Content-Length: " + std::to_string(request_text.size()) + "\r\n";
  headers += "SOAPAction: " + soap_action + "\r\n";

  if (!http_->Request(port, "POST", host, path, "", headers, request_text, tls)) {
    if (!http_->SignInFailure().empty()) {
      *detail = http_->SignInFailure();  // not sent: its credentials could not go (HttpClient.h)
    } else if (http_->ResponseTooLarge()) {
      *detail = kSoapResponseTooLarge;
    } else if (tls && http_->TlsFailed()) {
      *detail = kSoapHttpsFailedPrefix + http_->TlsFailure();
    } else if (http_->LastError() == kErrorWaitTimeout) {
      timed_out_ = true;
      const unsigned seconds = (http_->Timeout() + 999) / 1000;
      *detail = FormatText(kSoapTimedOut, seconds, seconds == 1 ? "" : "s");
    } else {
      *detail = kSoapConnectFailed;
    }
    return false;
  }

  switch (http_->StatusCode()) {
    case 200:
    case 500:
      break;
    case 301:
      *detail = kSoapMovedPermanently;
      return false;
    case 302:
      *detail = kSoapMovedTemporarily;
      return false;
    case 400:
      *detail = kSoapBadRequest;
      return false;
    case 401:
      *detail = kSoapUnauthorized;
      return false;
    case 403:
      *detail = kSoapForbidden;
      return false;
    case 404:
      *detail = kSoapNotFound;
      return false;
    case 501:
      *detail = kSoapNotImplemented;
      return false;
    case 503:
      *detail = kSoapServiceUnavailable;
      return false;
    default:
      *detail = kSoapUnexpectedStatus;
      return false;
  }

  ParameterTable parameters;
  if (!ParseContentType(http_->ResponseHeader("Content-Type"), reply_content_type, &parameters)) {
    *detail = kSoapContentTypeUnparsed;
    return false;
  }
  if (reply_content_type->find("TEXT/XML") == std::string::npos) {
    *detail = kSoapContentTypeInvalid;
    return false;
  }
  reply_charset->clear();
  auto charset = parameters.find("CHARSET");
  if (charset != parameters.end()) *reply_charset = charset->second;
  *response_text = http_->ResponseBody();
  return true;
}

}  // namespace envoy
