#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/SoapExchange.h"
#include "net/testing/ScriptedServer.h"

namespace envoy {
namespace {

using testing::ScriptedConnection;
using testing::ScriptedServer;

TEST(SplitServiceUrlTest, HostPortAndPath) {
  const struct {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"http://soap.example/services/Quote", true, "soap.example", 0, "/services/Quote"},
      {"http://soap.example:8080/a?b", true, "soap.example", 8080, "/a?b"},
      {"http://soap.example:/a", true, "soap.example", 0, "/a"},
      {"http://soap.example:x1/a", true, "soap.example", 0, "/a"},
      {"http://soap.example", true, "soap.example", 0, "/"},
      {"http://soap.example:81", true, "soap.example", 81, "/"},
      {"see http://h/p", true, "h", 0, "/p"},
      {"https://soap.example/a", false, "", 0, ""},
      {"soap.example/a", false, "", 0, ""},
      {"HTTP://soap.example/a", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string host, path;
    // Starts at -1 so that an expected 0 proves the port was written and not just left at its
    // initial value.
    int port = -1;
    EXPECT_EQ(SplitServiceUrl(c.url, &host, &port, &path), c.ok);
    // A refused URL has no parts to compare; the empty columns of those rows are only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(path, c.path);
  }
}

// What one call left behind. The marker "unchanged" tells an output that was never written from
// one written as empty, as reply_charset is when the response names no charset.
struct Outcome {
  bool ok = false;
  std::string response = "unchanged";
  std::string content_type = "unchanged";
  std::string charset = "unchanged";
  std::string detail;
};

// Makes one call with a new client, so no connection state carries over from one case to the next.
// The action and the request text are fixed; the tests that compare sent bytes or read the body by
// length depend on them.
Outcome CallWith(const std::string& url, const std::string& charset, uint32_t timeout_ms = 2000) {
  HttpClient http(kHttpDefaultPort, timeout_ms);
  // Keeps only a pointer to the client, so the client has to be declared first and outlive it.
  SoapExchange soap(&http);
  Outcome out;
  out.ok = soap.Call(url, "urn:Quote#Get", charset, "<req/>", &out.response, &out.content_type,
                     &out.charset, &out.detail);
  return out;
}

// Answers one request with `response` and closes.
ScriptedServer::Script Answer(std::string response) {
  // Captures by value because the parameter is gone by the time the server runs the script.
  return [=](ScriptedConnection& c) {
    c.ReadUntil("\r\n\r\n");
    // Six is the length of "<req/>", the body that CallWith sends. A change to that text must
    // change this count and the expected Content-Length as well.
    c.ReadExactly(6);
    c.Send(response);
  };
}

// Compares the whole request byte for byte, so a header that is added, dropped or moved fails
// here.
TEST(SoapExchangeTest, PostsTheFiveHeaderLines) {
  ScriptedServer server(Answer("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<ok/>"));
  // The space in the path is deliberate: the request line is expected to carry it as "+", since a
  // bare space there would end the path early.
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/services/Get Quote";
  // An empty charset is still sent, as charset="", and does not stop the call.
  Outcome out = CallWith(url, "");
  server.Join();
  EXPECT_EQ(server.Transcript(),
            "POST /services/Get+Quote HTTP/1.0\r\n"
            "Host: 127.0.0.1\r\n"
            "User-Agent: Corvane POP-HTTP Gateway/1.0\r\n"
            "Content-Type: text/xml; charset=\"\"\r\n"
            "Content-Length: 6\r\n"
            "SOAPAction: urn:Quote#Get\r\n"
            "\r\n"
            "<req/>");
  EXPECT_TRUE(out.ok);
}

TEST(SoapExchangeTest, UrlWithoutPathPostsToTheRoot) {
  ScriptedServer server(Answer("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<ok/>"));
  Outcome out = CallWith("http://localhost:" + std::to_string(server.port()), "utf-8");
  server.Join();
  EXPECT_TRUE(out.ok);
  EXPECT_TRUE(server.Transcript().starts_with("POST / HTTP/1.0\r\nHost: localhost\r\n"));
  EXPECT_NE(server.Transcript().find("charset=\"utf-8\"\r\n"), std::string::npos);
}

// Each row is a full raw response with the outputs it must produce. The 301 and 202 rows carry a
// valid XML type and still fail, which shows that the status is judged before the Content-Type.
TEST(SoapExchangeTest, StatusCodesAndContentTypes) {
  const std::string xml = "Content-Type: text/xml; charset=\"ISO-8859-1\"\r\n";
  const struct {
    const char* why;
    std::string response;
    bool ok;
    std::string detail;
    // Holds "unchanged" where the call ended before a type was read. The html row expects
    // "TEXT/HTML" because the type is written first and refused afterwards; a missing header gives
    // an empty type and not the marker.
    std::string content_type;
    std::string charset;
  } cases[] = {
      {"200 text/xml", "HTTP/1.0 200 OK\r\n" + xml + "\r\n<r/>", true, "", "TEXT/XML",
       "ISO-8859-1"},
      {"500 SOAP fault", "HTTP/1.0 500 Internal\r\n" + xml + "\r\n<r/>", true, "", "TEXT/XML",
       "ISO-8859-1"},
      {"no charset", "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<r/>", true, "", "TEXT/XML",
       ""},
      {"type with parameters and case",
       "HTTP/1.0 200 OK\r\ncontent-type: Text/XML;charset=utf-8\r\n\r\n<r/>", true, "", "TEXT/XML",
       "utf-8"},
      {"html", "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<r/>", false,
       "Invalid Content-Type in HTTP response.", "TEXT/HTML", "unchanged"},
      {"no Content-Type", "HTTP/1.0 200 OK\r\n\r\n<r/>", false,
       "Invalid Content-Type in HTTP response.", "", "unchanged"},
      {"unclosed comment", "HTTP/1.0 200 OK\r\nContent-Type: text/xml (oops\r\n\r\n<r/>", false,
       "Failed to parse Content-Type header in HTTP response.", "unchanged", "unchanged"},
      {"301", "HTTP/1.0 301 Moved\r\n" + xml + "\r\n", false,
       "(301) HTTP Redirect: Moved permanently.", "unchanged", "unchanged"},
      {"302", "HTTP/1.0 302 Found\r\n\r\n", false, "(302) HTTP Redirect: Moved temporarily.",
       "unchanged", "unchanged"},
      {"400", "HTTP/1.0 400 Bad\r\n\r\n", false, "(400) HTTP Client Error: Bad Request.",
       "unchanged", "unchanged"},
      {"401", "HTTP/1.0 401 No\r\n\r\n", false, "(401) HTTP Client Error: Unauthorized.",
       "unchanged", "unchanged"},
      {"403", "HTTP/1.0 403 No\r\n\r\n", false, "(403) HTTP Client Error: Forbidden.", "unchanged",
       "unchanged"},
      {"404", "HTTP/1.0 404 No\r\n\r\n", false, "(404) HTTP Client Error: Not Found.", "unchanged",
       "unchanged"},
      {"501", "HTTP/1.0 501 No\r\n\r\n", false, "(501) HTTP Server Error: Not Implemented.",
       "unchanged", "unchanged"},
      {"503", "HTTP/1.0 503 No\r\n\r\n", false, "(503) HTTP Server Error: Service Unavailable.",
       "unchanged", "unchanged"},
      {"202", "HTTP/1.0 202 Accepted\r\n" + xml + "\r\n", false, "Unexpected HTTP Status Code.",
       "unchanged", "unchanged"},
      {"204", "HTTP/1.0 204 None\r\n\r\n", false, "Unexpected HTTP Status Code.", "unchanged",
       "unchanged"},
      {"307", "HTTP/1.0 307 Again\r\n\r\n", false, "Unexpected HTTP Status Code.", "unchanged",
       "unchanged"},
      {"closed without answering", "", false, "Unexpected HTTP Status Code.", "unchanged",
       "unchanged"},
      {"no status line", "<soap:Envelope/>", false, "Unexpected HTTP Status Code.", "unchanged",
       "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new server for each row, since a script answers one request and then closes.
    ScriptedServer server(Answer(c.response));
    Outcome out = CallWith("http://127.0.0.1:" + std::to_string(server.port()) + "/s", "utf-8");
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.detail, c.detail);
    EXPECT_EQ(out.content_type, c.content_type);
    EXPECT_EQ(out.charset, c.charset);
    // The body reaches the caller only on success, even where a refused response had one.
    EXPECT_EQ(out.response, c.ok ? "<r/>" : "unchanged");
  }
}

TEST(SoapExchangeTest, CallsThatCannotBeMade) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/";
  EXPECT_EQ(CallWith(refused, "utf-8").detail, "Attempt to make HTTP Connection failed.");
  EXPECT_EQ(CallWith("http://no-such-host.invalid/s", "utf-8").detail,
            "Attempt to make HTTP Connection failed.");

  ScriptedServer silent([](ScriptedConnection& c) { c.Pause(500); });
  // Connected, and no answer within the wait: a time-out, not a failed connection.
  Outcome out = CallWith("http://127.0.0.1:" + std::to_string(silent.port()) + "/", "", 200);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.detail, "the SOAP service did not answer within 1 second");
  ScriptedServer slow([](ScriptedConnection& c) { c.Pause(4500); });
  out = CallWith("http://127.0.0.1:" + std::to_string(slow.port()) + "/", "", 2000);
  EXPECT_EQ(out.detail, "the SOAP service did not answer within 2 seconds");

  // Neither of these reaches the server.
  ScriptedServer untouched([](ScriptedConnection&) {});
  const std::string port = std::to_string(untouched.port());
  EXPECT_EQ(CallWith("127.0.0.1:" + port + "/s", "utf-8").detail,
            "Attempt to make HTTP Connection failed.");
  EXPECT_EQ(CallWith("http://127.0.0.1:" + port + "/s", "utf-8\r\nX-Injected: 1").detail,
            "Attempt to make HTTP Connection failed.");
  EXPECT_EQ(untouched.Accepted(), 0);
}

// Builds its own client because CallWith has no way to set the response limit.
TEST(SoapExchangeTest, ResponseBeyondTheLimitFailsTheCall) {
  ScriptedServer server([](ScriptedConnection& c) {
    c.ReadUntil("\r\n\r\n");
    c.ReadExactly(6);
    c.Send("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n");
    const std::string chunk(64 * 1024, 'f');
    // Sends 64 chunks of 64 KiB, 4 MiB in all, which is sixteen times the 256 KiB limit set below.
    for (int i = 0; i < 64; ++i) c.Send(chunk);
  });
  HttpClient http(kHttpDefaultPort, 2000);
  http.SetMaxResponseBytes(256 * 1024);
  SoapExchange soap(&http);
  Outcome out;
  out.ok = soap.Call("http://127.0.0.1:" + std::to_string(server.port()) + "/", "urn:Quote#Get",
                     "utf-8", "<req/>", &out.response, &out.content_type, &out.charset,
                     &out.detail);
  server.Join();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.detail, "HTTP response too large.");
  // The status and type were acceptable, so only the size keeps the partial body from the caller.
  EXPECT_EQ(out.response, "unchanged");
}

}  // namespace
}  // namespace envoy
