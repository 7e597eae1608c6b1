// SoapExchange: posts one SOAP request to a service and judges the HTTP response.
//
// Call posts the request text to the service URL with the SOAPAction, through the session's
// HttpClient, and decides whether there is a SOAP response to mail back: a 200 or a 500 (a SOAP
// fault) with a Content-Type of TEXT/XML. Otherwise it gives a one-line detail, one of the
// kSoap* texts below, for the error reply to the sender.
//
// Service URLs: "http://host[:port][/path]" and "https://host[:port][/path]" (HTTPS: the same
// request over TLS, port 443 by default; a failed handshake gives the detail
// kSoapHttpsFailedPrefix followed by OpenSSL's reason). The host may be a bracketed IPv6 literal
// ("http://[::1]:8080/soap"), sent so in the Host line. The path is everything from the first
// '/' after the host ("/" when there is none); a port that does not read as a number selects the
// default port; the Host line carries the host without the port. A URL that contains neither
// "http://" nor "https://" is not tried: the call fails with kSoapConnectFailed and nothing is
// sent. So does a request charset holding CR, LF or NUL, which would otherwise add lines to the
// request head. A request the client's sign-in kept from being sent fails with the client's
// SignInFailure() as the detail (HttpClient.h); a 401 or 403 is the detail of its status. A
// wait that ran out (the client's Timeout(), at any step of the exchange) is kSoapTimedOut, not
// kSoapConnectFailed.
//
// Over a client with keep-alive (HttpClient::SetKeepAlive) the request goes as HTTP/1.1, on
// the connection kept from the last call to the same service when there is one; the Host line
// it always sends is what HTTP/1.1 asks for.
//
// Threads: runs on the processing thread of its session and blocks it for the whole exchange
// (at most the HttpClient's wait time between two network events).
#pragma once

#include <string>

#include "net/HttpClient.h"

namespace envoy {

inline constexpr const char kSoapUserAgent[] = "Corvane POP-HTTP Gateway/1.0";

inline constexpr const char kSoapConnectFailed[] = "Attempt to make HTTP Connection failed.";
// The service did not answer (or the connection was not made) within the client's wait time;
// %u%s: that time in seconds, and the plural's "s".
inline constexpr const char kSoapTimedOut[] = "the SOAP service did not answer within %u second%s";
inline constexpr const char kSoapResponseTooLarge[] = "HTTP response too large.";
inline constexpr const char kSoapHttpsFailedPrefix[] = "Attempt to make HTTPS connection failed: ";
inline constexpr const char kSoapMovedPermanently[] = "(301) HTTP Redirect: Moved permanently.";
inline constexpr const char kSoapMovedTemporarily[] = "(302) HTTP Redirect: Moved temporarily.";
inline constexpr const char kSoapBadRequest[] = "(400) HTTP Client Error: Bad Request.";
inline constexpr const char kSoapUnauthorized[] = "(401) HTTP Client Error: Unauthorized.";
inline constexpr const char kSoapForbidden[] = "(403) HTTP Client Error: Forbidden.";
inline constexpr const char kSoapNotFound[] = "(404) HTTP Client Error: Not Found.";
inline constexpr const char kSoapNotImplemented[] = "(501) HTTP Server Error: Not Implemented.";
inline constexpr const char kSoapServiceUnavailable[] =
    "(503) HTTP Server Error: Service Unavailable.";
inline constexpr const char kSoapUnexpectedStatus[] = "Unexpected HTTP Status Code.";
inline constexpr const char kSoapContentTypeUnparsed[] =
    "Failed to parse Content-Type header in HTTP response.";
inline constexpr const char kSoapContentTypeInvalid[] = "Invalid Content-Type in HTTP response.";

// The parts of a service URL. Returns false, leaving the outputs unchanged, when `url` does not
// contain "http://". *port is 0 when the URL names none or its port does not read as a number.
bool SplitServiceUrl(const std::string& url, std::string* host, int* port, std::string* path);

// The same, also for "https://" (whichever of the two comes first in `url`); *tls tells which.
bool SplitServiceUrl(const std::string& url, std::string* host, int* port, std::string* path,
                     bool* tls);

class SoapExchange {
 public:
  // `http` is the session's client (not owned; outlives this object).
  explicit SoapExchange(HttpClient* http) : http_(http) {}

  // Posts `request_text` (in `request_charset`) to `service_url` with `soap_action`.
  // True: *response_text is the response body, *reply_content_type its upper-cased type and
  // *reply_charset its CHARSET parameter (empty when there is none). False: *detail says why;
  // *response_text and *reply_charset are unchanged, and *reply_content_type is written only
  // when a 200 or 500 response's Content-Type was read.
  bool Call(const std::string& service_url, const std::string& soap_action,
            const std::string& request_charset, const std::string& request_text,
            std::string* response_text, std::string* reply_content_type, std::string* reply_charset,
            std::string* detail);
  // The last Call failed because a wait ran out (its detail is the kSoapTimedOut text).
  bool TimedOut() const { return timed_out_; }

 private:
  HttpClient* http_;
  bool timed_out_ = false;
};

}  // namespace envoy
