/*
 * Drives HttpClient against in-process servers that play a script, checking both the octets that
 * reach the server and what the client reports afterwards. A test builds a ScriptedServer from a
 * script, sends a request to its port, and reads status, headers, body or error from the client.
 * The script runs beside the test, so Join comes before the test reads the transcript or a
 * variable the script wrote. A client can be used again, and its results then describe the latest
 * exchange. The sign-in tests add a FixedTokenSource, which hands out tokens and records the
 * scopes asked for and the tokens refused.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <vector>

#include "net/HttpClient.h"
#include "net/NetErrors.h"
#include "net/testing/FixedTokenSource.h"
#include "net/testing/LocalAddresses.h"
#include "net/testing/ScriptedServer.h"

namespace envoy {
namespace {

using testing::FixedTokenSource;
using testing::NonLoopbackAddress;
using testing::ScriptedConnection;
using testing::ScriptedServer;
using namespace std::string_literals;

// The input counts as plain text, never as already encoded: the percent sign in /%20 is itself
// escaped, giving /%2520. A space becomes a plus, so a literal plus has to become %2B to stay
// distinct. Octets outside ASCII are escaped one by one, so the two octets of a UTF-8 letter give
// two escapes.
TEST(UrlEncodeTest, EscapesAllButTheKeptCharacters) {
  const struct {
    const char* text;
    const char* encoded;
  } cases[] = {
      {"/services/Quote", "/services/Quote"},
      {"/a b", "/a+b"},
      {"/~user/(x)!*'-_.", "/~user/(x)!*'-_."},
      {"/a:b", "/a%3Ab"},
      {"/a&b=c", "/a&b=c"},
      {"/%20", "/%2520"},
      {"/?#;@+", "/%3F%23%3B%40%2B"},
      {"\xC3\xA9\x7F", "%C3%A9%7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HttpClient::UrlEncode(c.text), c.encoded);
  }
  // The explicit length of 3 carries the NUL into the string; built from the bare literal it would
  // end after the a.
  EXPECT_EQ(HttpClient::UrlEncode(std::string("a\0b", 3)), "a%00b");
}

// Reads one request (head and a body of `body_length` octets), answers with `pieces`, pausing
// between them, and closes.
ScriptedServer::Script HttpScript(std::vector<std::string> pieces, size_t body_length = 0) {
  // Captured by value, because the script runs after HttpScript has returned and its parameters
  // are gone.
  return [=](ScriptedConnection& c) {
    c.ReadUntil("\r\n\r\n");
    c.ReadExactly(body_length);
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) c.Pause(30);
      c.Send(pieces[i]);
    }
  };
}

// Path and query are encoded separately and joined by a question mark that is not escaped. The
// caller's header lines go out unchanged; the client adds only the blank line after them, so Host
// and Content-Length are the caller's to supply. The script is told of the 5 octets of hello so
// that it reads them before it answers.
TEST(HttpClientTest, SendsTheRequestOctetForOctet) {
  const std::string headers = "Host: example\r\nContent-Length: 5\r\n";
  ScriptedServer server(HttpScript({"HTTP/1.0 200 OK\r\n\r\n"}, 5));
  HttpClient client(kHttpDefaultPort, 2000);
  ASSERT_TRUE(
      client.Request(server.port(), "POST", "127.0.0.1", "/svc/a b", "q=1 2", headers, "hello"));
  server.Join();
  EXPECT_EQ(server.Transcript(),
            "POST /svc/a+b?q=1+2 HTTP/1.0\r\nHost: example\r\nContent-Length: 5\r\n\r\nhello");
}

// However the octets are cut into reads, the parsed result has to be the same. The response packs
// in the awkward forms: a folded header line, a space before a colon, mixed case in a name, and a
// body holding both a blank line and a NUL.
TEST(HttpClientTest, ReadsTheResponseHowEverItIsSplit) {
  const std::string response =
      "HTTP/1.1 500 Internal Server Error\r\n"
      "Content-Type: text/xml;\r\n\tcharset=utf-8\r\n"
      "X-Blank : hidden\r\n"
      "x-mixed-CASE: yes\r\n"
      "\r\n"
      "<body>\r\n\r\nmore\0after NUL"s;
  // The s suffix keeps the octets after the NUL, which a conversion from a C string would drop.
  const std::string body = "<body>\r\n\r\nmore\0after NUL"s;
  const std::string& full = response;
  struct Split {
    const char* why;
    std::vector<size_t> cuts;  // offsets at which a new read starts
  };
  // The status line is 34 octets long, so its CR is at offset 34 and the cut at 35 makes the
  // second read start with the LF.
  const size_t cr_lf = full.find("\r\n") + 1;  // between the status line's CR and LF
  // Cuts must ascend, since a piece runs from one cut to the next. Offset 20 falls inside the
  // status line and 45 inside the name Content-Type. The first and last entries both have no cuts
  // and are told apart by their text alone.
  const std::vector<Split> splits = {
      {"head and body in one read", {}},
      {"between CR and LF", {cr_lf}},
      {"in the middle of a header line", {20, 45}},
      {"between the blank line's CR and LF", {full.find("\r\n\r\n") + 3}},
      {"every octet a read of its own", {}},
  };
  for (const Split& split : splits) {
    SCOPED_TRACE(split.why);
    // Declared before the server, whose script refers to it, so that it is destroyed after the
    // server.
    std::vector<std::string> pieces;
    // The label's first word selects this branch; rewording it would turn the case into a second
    // single-piece one.
    if (std::string(split.why).starts_with("every")) {
      for (char c : full) pieces.emplace_back(1, c);
    } else {
      size_t start = 0;
      for (size_t cut : split.cuts) {
        pieces.push_back(full.substr(start, cut - start));
        start = cut;
      }
      // The rest after the last cut, or the whole response when there are no cuts.
      pieces.push_back(full.substr(start));
    }
    // Octet-per-read pieces are sent without pauses: the reads still split the head.
    ScriptedServer server([&](ScriptedConnection& c) {
      c.ReadUntil("\r\n\r\n");
      for (size_t i = 0; i < pieces.size(); ++i) {
        // The cut lists give at most three pieces, so a bound of 10 separates them from the
        // octet-by-octet case.
        if (i > 0 && pieces.size() < 10) c.Pause(30);
        c.Send(pieces[i]);
      }
    });
    HttpClient client(kHttpDefaultPort, 2000);
    ASSERT_TRUE(client.Request(server.port(), "POST", "127.0.0.1", "/", "", "", ""));
    EXPECT_EQ(client.StatusCode(), 500);
    EXPECT_EQ(client.MajorVersion(), 1);
    EXPECT_EQ(client.MinorVersion(), 1);
    // Unfolding removes the CR LF but keeps the tab, and the space after the colon stays part of
    // the value.
    EXPECT_EQ(client.ResponseHeader("Content-Type"), " text/xml;\tcharset=utf-8");
    EXPECT_EQ(client.ResponseHeader("X-MIXED-case"), " yes");
    // With a space before its colon, the header is not found under the name without it; the lookup
    // gives an empty string, as for an absent header.
    EXPECT_EQ(client.ResponseHeader("X-Blank"), "");
    EXPECT_EQ(client.ResponseBody(), body);
  }
}

// Request succeeds in all of these cases. A first line that does not pass as a status line leaves
// the status at 0 and makes the whole response the body, with no headers parsed. If the connection
// closes inside the head, complete header lines still count and the unfinished remainder, here
// Part, becomes the body.
TEST(HttpClientTest, StatusLineForms) {
  const struct {
    const char* why;
    std::string response;
    int status;
    std::string body;
    std::string content_type;
  } cases[] = {
      {"no status line: all of it is the body", "<soap/>\r\nX: y\r\n\r\nz", 0,
       "<soap/>\r\nX: y\r\n\r\nz", ""},
      {"version and code without a reason phrase", "HTTP/1.0 200\r\nContent-Type: a/b\r\n\r\nB",
       200, "B", " a/b"},
      {"version without a dot", "HTTP/1 200 OK\r\nContent-Type: a/b\r\n\r\nB", 0,
       "HTTP/1 200 OK\r\nContent-Type: a/b\r\n\r\nB", ""},
      {"status line alone", "HTTP/1.0\r\n\r\n", 0, "HTTP/1.0\r\n\r\n", ""},
      {"status line with LF only", "HTTP/1.0 404 Not Found\n\r\nB", 404, "B", ""},
      {"closed before the head ended", "HTTP/1.0 200 OK\r\nContent-Type: t/x\r\nPart", 200, "Part",
       " t/x"},
      {"nothing at all", "", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server(HttpScript({c.response}));
    HttpClient client(kHttpDefaultPort, 2000);
    ASSERT_TRUE(client.Request(server.port(), "POST", "127.0.0.1", "/", "", "", ""));
    EXPECT_EQ(client.StatusCode(), c.status);
    EXPECT_EQ(client.ResponseBody(), c.body);
    EXPECT_EQ(client.ResponseHeader("content-type"), c.content_type);
  }
}

TEST(HttpClientTest, LargeRequestBodyIsSentExactlyOnce) {
  std::string body(600 * 1024, 'r');
  // Marks every 1000th octet with a changing letter (offset 0 gets a, 1000 gets m, 2000 gets y),
  // so that a block sent twice, dropped or out of place shows in the comparison.
  for (size_t i = 0; i < body.size(); i += 1000) body[i] = static_cast<char>('a' + i % 26);
  std::string received;
  ScriptedServer server([&](ScriptedConnection& c) {
    c.Pause(200);  // let the client's socket buffer fill, so writable comes more than once
    received = c.ReadToClose(300);
    c.Send("HTTP/1.0 200 OK\r\n\r\nok");
  });
  HttpClient client(kHttpDefaultPort, 2000);
  ASSERT_TRUE(client.Request(server.port(), "POST", "127.0.0.1", "/", "", "X: 1\r\n", body));
  // The script writes received on the server's side; only after Join may the test read it.
  server.Join();
  EXPECT_EQ(received, "POST / HTTP/1.0\r\nX: 1\r\n\r\n" + body);
  EXPECT_EQ(client.ResponseBody(), "ok");
}

// The server takes two connections, one per request, yet the name is looked up once: the client
// keeps the address between requests.
TEST(HttpClientTest, HostIsResolvedOncePerClient) {
  ScriptedServer server(HttpScript({"HTTP/1.0 200 OK\r\n\r\n"}), 2);
  HttpClient client(kHttpDefaultPort, 2000);
  ASSERT_TRUE(client.Request(server.port(), "GET", "localhost", "/", "", "", ""));
  ASSERT_TRUE(client.Request(server.port(), "GET", "localhost", "/", "", "", ""));
  EXPECT_EQ(client.Resolutions(), 1);
  EXPECT_EQ(client.StatusCode(), 200);
}

TEST(HttpClientTest, FailuresToStartOrFinish) {
  HttpClient client(kHttpDefaultPort, 200);
  // The top-level name invalid is reserved and never resolves, so the request fails before any
  // connection.
  EXPECT_FALSE(client.Request(80, "POST", "no-such-host.invalid", "/", "", "", ""));
  EXPECT_EQ(client.LastError(), kErrorAddressNotAvailable);
  EXPECT_FALSE(client.Request(testing::UnusedPort(), "POST", "127.0.0.1", "/", "", "", ""));
  // Beyond the largest port, 65535. Cut to 16 bits it would silently become port 4464.
  EXPECT_FALSE(client.Request(70000, "POST", "127.0.0.1", "/", "", "", ""));

  // The script stays quiet for 500 against the client's wait of 200, so the wait runs out first.
  ScriptedServer silent([](ScriptedConnection& c) { c.Pause(500); });
  EXPECT_FALSE(client.Request(silent.port(), "POST", "127.0.0.1", "/", "", "", ""));
  EXPECT_EQ(client.LastError(), kErrorWaitTimeout);

  // An orderly close may end a body, but a reset may not: the request fails although a status line
  // and part of the body had arrived.
  ScriptedServer reset([](ScriptedConnection& c) {
    c.ReadUntil("\r\n\r\n");
    c.Send("HTTP/1.0 200 OK\r\n\r\npart");
    // Gives the client time to read what was sent, since a reset can discard data still unread.
    c.Pause(50);
    c.Reset();
  });
  EXPECT_FALSE(client.Request(reset.port(), "POST", "127.0.0.1", "/", "", "", ""));
}

// Sends a head and then body data without end (up to 64 MB), as a broken service might.
ScriptedServer::Script Firehose() {
  return [](ScriptedConnection& c) {
    c.ReadUntil("\r\n\r\n");
    c.Send("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n");
    const std::string chunk(64 * 1024, 'f');
    for (int i = 0; i < 1024; ++i) c.Send(chunk);
  };
}

TEST(HttpClientTest, ResponseBeyondTheLimitEndsTheExchange) {
  ScriptedServer server(Firehose());
  HttpClient client(kHttpDefaultPort, 2000);
  // 1 MiB, a 64th of what Firehose offers.
  client.SetMaxResponseBytes(1 << 20);
  EXPECT_FALSE(client.Request(server.port(), "POST", "127.0.0.1", "/", "", "", ""));
  EXPECT_TRUE(client.ResponseTooLarge());
  // What was kept stays within the limit, even if the read that crossed it brought more.
  EXPECT_LE(client.ResponseBody().size(), size_t{1} << 20);
  server.Join();

  // The limit is for one response: the next exchange starts afresh.
  ScriptedServer small(HttpScript({"HTTP/1.0 200 OK\r\n\r\nok"}));
  // The limit is still set on this client; only the count and the flag start again.
  ASSERT_TRUE(client.Request(small.port(), "POST", "127.0.0.1", "/", "", "", ""));
  EXPECT_FALSE(client.ResponseTooLarge());
  EXPECT_EQ(client.ResponseBody(), "ok");
}

// No limit is set here, so the client's default has to admit a body of 64 MiB.
TEST(HttpClientTest, SixtyFourMegabyteResponseInLinearTime) {
  const std::string body(64u << 20, 'z');
  ScriptedServer server(HttpScript({"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body}));
  HttpClient client(kHttpDefaultPort, 5000);
  // The reader's own processor time: waiting for a processor on a busy machine does not count.
  const auto thread_seconds = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  };
  const double start = thread_seconds();
  ASSERT_TRUE(client.Request(server.port(), "POST", "127.0.0.1", "/", "", "", ""));
  const double seconds = thread_seconds() - start;
  EXPECT_EQ(client.ResponseBody().size(), body.size());
  EXPECT_LT(seconds, 20.0) << "processor seconds of the reader; a quadratic one needs far longer";
  RecordProperty("seconds", std::to_string(seconds));
}

// Sign-in: the Authorization line follows the caller's header lines.
TEST(HttpSignInTest, AuthorizationLineAndTheRetryAfter401) {
  const std::string ok = "HTTP/1.0 200 OK\r\n\r\n";
  const std::string denied = "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\n\r\n";
  const std::string head = "POST /soap HTTP/1.0\r\nHost: h\r\n";
  const struct {
    const char* why;
    HttpSignIn sign_in;
    std::vector<std::string> responses;  // one per connection
    std::string sent;
    int status;
    std::vector<std::string> rejected;
  } cases[] = {
      {"Basic",
       {.method = HttpSignIn::Method::kBasic, .user = "soap", .password = "p:w d"},
       {ok},
       head + "Authorization: Basic c29hcDpwOncgZA==\r\n\r\n",
       200,
       {}},
      {"Basic with an empty password",
       {.method = HttpSignIn::Method::kBasic, .user = "soap"},
       {ok},
       head + "Authorization: Basic c29hcDo=\r\n\r\n",
       200,
       {}},
      {"bearer",
       {.method = HttpSignIn::Method::kBearer, .scope = "soap.call"},
       {ok},
       head + "Authorization: Bearer tok-1\r\n\r\n",
       200,
       {}},
      {"bearer refused once: sent again with a fresh token",
       {.method = HttpSignIn::Method::kBearer, .scope = "soap.call"},
       {denied, ok},
       head + "Authorization: Bearer tok-1\r\n\r\n" + head + "Authorization: Bearer tok-2\r\n\r\n",
       200,
       {"tok-1"}},
      {"bearer refused twice: the 401 stands, no third try",
       {.method = HttpSignIn::Method::kBearer, .scope = "soap.call"},
       {denied, denied},
       head + "Authorization: Bearer tok-1\r\n\r\n" + head + "Authorization: Bearer tok-2\r\n\r\n",
       401,
       {"tok-1", "tok-2"}},
      {"403 is not a reason to fetch a token again",
       {.method = HttpSignIn::Method::kBearer, .scope = "soap.call"},
       {"HTTP/1.0 403 Forbidden\r\n\r\n"},
       head + "Authorization: Bearer tok-1\r\n\r\n",
       403,
       {}},
      {"Basic gets no second try",
       {.method = HttpSignIn::Method::kBasic, .user = "u"},
       {denied},
       head + "Authorization: Basic dTo=\r\n\r\n",
       401,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Counts connections across runs of the script, so that the retry gets the next response in
    // the list.
    int connection = 0;
    ScriptedServer server(
        [&](ScriptedConnection& s) {
          s.ReadUntil("\r\n\r\n");
          s.Send(c.responses[connection++]);
        },
        static_cast<int>(c.responses.size()));
    // One token more than any case should use: a third try would have tok-3 to send.
    FixedTokenSource tokens({"tok-1", "tok-2", "tok-3"});
    // Copied because the cases are const and the token source lives only for this round of the
    // loop.
    HttpSignIn sign_in = c.sign_in;
    sign_in.tokens = &tokens;
    HttpClient client(kHttpDefaultPort, 2000);
    client.SetSignIn(sign_in);
    // True even where the 401 or 403 stands: an answered exchange succeeds, and the refusal shows
    // in the status.
    ASSERT_TRUE(client.Request(server.port(), "POST", "127.0.0.1", "/soap", "", "Host: h\r\n", ""));
    server.Join();
    EXPECT_EQ(server.Transcript(), c.sent);
    EXPECT_EQ(client.StatusCode(), c.status);
    EXPECT_EQ(client.Exchanges(), static_cast<int>(c.responses.size()));
    EXPECT_EQ(tokens.RejectedTokens(), c.rejected);
    EXPECT_TRUE(client.SignInFailure().empty());
    if (c.sign_in.method == HttpSignIn::Method::kBearer) {
      // The source is asked once per exchange, so a retry asks a second time.
      EXPECT_EQ(tokens.Scopes().size(), c.responses.size());
      EXPECT_EQ(tokens.Scopes()[0], "soap.call");
    }
  }
}

// Each case must fail before a connection is made, with the reason in SignInFailure. A colon in
// the user name is refused because the first colon ends the name: a:b would be read as user a.
// Sign-in without TLS is refused only beyond loopback; the previous test sends it to 127.0.0.1.
TEST(HttpSignInTest, RequestsThatAreNotSent) {
  const std::string beyond = NonLoopbackAddress();
  const struct {
    const char* why;
    HttpSignIn sign_in;
    std::string host;  // empty: the scripted server's
    bool tls;
    std::string failure;
  } cases[] = {
      {"Basic in the clear beyond loopback",
       {.method = HttpSignIn::Method::kBasic, .user = "u", .password = "p"},
       beyond,
       false,
       kHttpSignInInClear},
      {"a bearer token in the clear beyond loopback",
       {.method = HttpSignIn::Method::kBearer},
       beyond,
       false,
       kHttpSignInInClear},
      {"a user name with a colon",
       {.method = HttpSignIn::Method::kBasic, .user = "a:b"},
       "",
       false,
       kHttpSignInBadUser},
      {"a password with a line break",
       {.method = HttpSignIn::Method::kBasic, .user = "a", .password = "x\r\nX-Evil: 1"},
       "",
       false,
       kHttpSignInBadPassword},
      {"no token to be had",
       {.method = HttpSignIn::Method::kBearer},
       "",
       false,
       "No access token: invalid_grant: the refresh token has expired"},
      {"a client certificate that cannot be read",
       {.client_certificate_file = "/nonexistent/cert.pem",
        .client_key_file = "/nonexistent/key.pem"},
       "",
       true,
       "Client certificate not usable: cannot read the client certificate /nonexistent/cert.pem "
       "(No such file or directory)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.host.empty() && c.failure == kHttpSignInInClear) continue;
    ScriptedServer server([](ScriptedConnection& s) { s.ReadUntil("\r\n\r\n"); });
    // No tokens, only an error text, which the client is expected to pass on after its own words,
    // No access token.
    FixedTokenSource tokens({}, "invalid_grant: the refresh token has expired");
    HttpSignIn sign_in = c.sign_in;
    sign_in.tokens = &tokens;
    HttpClient client(kHttpDefaultPort, 1000);
    client.SetSignIn(sign_in);
    EXPECT_FALSE(client.Request(server.port(), "POST", c.host.empty() ? "127.0.0.1" : c.host,
                                "/soap", "", "Host: h\r\n", "", c.tls));
    EXPECT_EQ(client.SignInFailure(), c.failure);
    EXPECT_EQ(server.Accepted(), 0);
    EXPECT_EQ(client.Exchanges(), 0);
    if (c.failure == kHttpSignInInClear) {
      EXPECT_TRUE(tokens.Scopes().empty()) << "no token is fetched for a request not sent";
    }
  }
  // Comes last so that the cases needing no outside address have run before the test is marked as
  // skipped.
  if (beyond.empty())
    GTEST_SKIP() << "no non-loopback IPv4 address: the clear-text cases did not run";
}

}  // namespace
}  // namespace envoy
