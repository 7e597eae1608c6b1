// The token client against a scripted token endpoint: the requests of both grants byte for byte,
// the parsing of answers and errors, the cache and its expiry, rotation, and sharing between
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "mime/Base64Codec.h"
#include "net/OAuthTokenSource.h"
#include "net/StopSignal.h"
#include "net/testing/ScriptedServer.h"

namespace envoy {
namespace {

using testing::ScriptedConnection;
using testing::ScriptedServer;

// The default secret of Client(). It holds only letters, digits and a hyphen, so form encoding
// leaves it as it is and it can be joined to the expected Basic credentials unencoded.
const char kSecret[] = "cl1ent-s3cret";

// `extra` is spliced in raw before the closing brace, so it has to begin with a comma, as in
// `,"refresh_token":"r2"`. `token` is not escaped either: no quotes or backslashes in it.
std::string Json(const std::string& token, int expires_in, const std::string& extra = "") {
  return "{\"access_token\":\"" + token +
         "\",\"token_type\":\"Bearer\",\"expires_in\":" + std::to_string(expires_in) + extra + "}";
}

// There is no Content-Length in the head, so the body ends where the connection closes. A script
// that sends this must close afterwards, or the client goes on waiting for more.
std::string Answer(int status, const std::string& body) {
  return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n\r\n" +
         body;
}

// Reads one request (head and Content-Length body), waits `delay_ms`, sends the next of
// `answers` (the last one again when they run out) and closes.
ScriptedServer::Script Endpoint(std::vector<std::string> answers, int delay_ms = 0) {
  // The counter is on the heap and shared because it has to live on after this function returns
  // and carry on from one connection to the next. Every copy of the lambda counts on the same one.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  return [=](ScriptedConnection& c) {
    std::string head = c.ReadUntil("\r\n\r\n");
    const size_t at = head.find("Content-Length: ");
    // 16 is the length of "Content-Length: "; stoul stops at the CR after the digits. A request
    // without that header is taken to have no body.
    if (at != std::string::npos) c.ReadExactly(std::stoul(head.substr(at + 16)));
    if (delay_ms > 0) c.Pause(delay_ms);
    const size_t n = next->fetch_add(1);
    // With three answers, requests 0, 1 and 2 get their own and request 3 gets index 2 again.
    // `answers` must not be empty, as there would be no last one to repeat.
    c.Send(answers[std::min(n, answers.size() - 1)]);
    c.Close();
  };
}

// A clock in whole seconds that moves only when a test moves it. The function it gives out holds
// `this`, so the clock must outlive the source that uses it; the tests declare it before the
// source for that reason.
struct FakeClock {
  std::atomic<int64_t> now{1000};
  std::function<int64_t()> Function() {
    return [this] { return now.load(); };
  }
};

// An empty `refresh_token` selects the client-credentials grant, and an empty `secret` moves the
// client's identification from the Authorization header into the form. The id holds a space and
// the scope holds a colon, slashes and a space, so that the form encoding shows in the requests.
OAuthClientSettings Client(int port, const std::string& refresh_token = "",
                           const std::string& secret = kSecret) {
  OAuthClientSettings client;
  client.token_url = "http://127.0.0.1:" + std::to_string(port) + "/oauth2/token";
  client.client_id = "envoy app";
  client.client_secret = secret;
  client.scope = "https://mail.example/.default offline";
  client.refresh_token = refresh_token;
  return client;
}

// Takes everything after the first blank line, so it is the exact body only while the transcript
// holds a single request.
std::string Body(const std::string& transcript) {
  return transcript.substr(transcript.find("\r\n\r\n") + 4);
}

TEST(OAuthTokenSourceTest, ClientCredentialsRequestCacheAndExpiry) {
  ScriptedServer server(Endpoint({Answer(200, Json("tok1", 3600)), Answer(200, Json("tok2", 3600)),
                                  Answer(200, Json("tok3", 3600))}),
                        3);
  FakeClock clock;
  OAuthTokenSourceOptions options;
  options.now_seconds = clock.Function();
  OAuthTokenSource source("entry", Client(server.port()), options);

  std::string token, err;
  ASSERT_TRUE(source.Token("", nullptr, &token, &err)) << err;
  EXPECT_EQ(token, "tok1");
  // The id is form-encoded before the base64 step, as RFC 6749 asks for Basic client
  // authentication: "envoy app" becomes "envoy+app", and only then is it joined to the secret with
  // a colon.
  std::string basic;
  Base64Codec::Encode(std::string("envoy+app:") + kSecret, &basic);
  const std::string body =
      "grant_type=client_credentials&scope=https%3A%2F%2Fmail.example%2F.default+offline";
  // The whole transcript is compared, so a changed header, a changed order or a second request
  // fails here. The form holds no client_id, because the Authorization header already names the
  // client.
  EXPECT_EQ(server.Transcript(),
            "POST /oauth2/token HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nUser-Agent: envoyd\r\nAccept: application/json\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\nAuthorization: Basic " +
                basic + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);

  // Kept until 60 s before its expiry, for every caller.
  clock.now += 3600 - 61;
  // The token came at 1000 with a margin of min(3600 / 10, 60) = 60 s, so it is fresh until 4540.
  // The clock now stands at 4539, the last second at which it is handed out.
  ASSERT_TRUE(source.Token("", nullptr, &token, &err));
  EXPECT_EQ(token, "tok1");
  EXPECT_EQ(source.Requests(), 1);
  clock.now += 1;
  // At 4540 the token is no longer fresh: the bound itself is excluded. The new token is fresh
  // until 4540 + 3540 = 8080, so from here on only a rejection can cause a request.
  ASSERT_TRUE(source.Token("", nullptr, &token, &err));
  EXPECT_EQ(token, "tok2");
  EXPECT_EQ(source.Requests(), 2);

  // A rejected token is fetched again; another token is not forgotten for it.
  source.Rejected("tok1");
  // A connection may report a token after another caller has already replaced it. Rejected
  // therefore compares the token itself, and the late report of tok1 leaves tok2 in the cache.
  ASSERT_TRUE(source.Token("", nullptr, &token, &err));
  EXPECT_EQ(token, "tok2");
  source.Rejected("tok2");
  ASSERT_TRUE(source.Token("", nullptr, &token, &err));
  EXPECT_EQ(token, "tok3");
  // Three requests in all: one at the start, one for the expiry and one for the rejection of tok2.
  // The rejection of tok1 cost none.
  EXPECT_EQ(source.Requests(), 3);
}

// Short and huge lifetimes are cached too, for the safe part of their lifetime: one request for
// many uses, and a new one only once that part has passed.
TEST(OAuthTokenSourceTest, EveryLifetimeIsCachedForItsSafePart) {
  constexpr int64_t kLongest = std::numeric_limits<int64_t>::max();
  const struct {
    // Raw JSON text rather than a number, so that a row can hold a quoted string or more digits
    // than 64 bits take.
    std::string expires_in;
    int64_t clock;  // the clock at the first request
    // Lifetime less margin, in integer arithmetic: 30 - 3 = 27; 1 - 1/10 = 1, as the tenth rounds
    // down to 0; 7200 - 60 = 7140, as the tenth (720) is over the cap. The huge values are first
    // cut to 86400, which leaves 86340. In the last row the sum with the clock would overflow, so
    // it stops at the largest int64_t, 5 s away.
    int64_t usable;  // seconds the token is handed out
    const char* why;
  } cases[] = {
      {"30", 1000, 27, "a token of 30 s, less a tenth"},
      {"1", 1000, 1, "a token of 1 s, no margin"},
      {"600", 1000, 540, "a tenth of ten minutes"},
      {"7200", 1000, 7140, "a minute at the most"},
      {"9223372036854775807", 1000, kOAuthLongestLifetimeSeconds - 60, "2^63-1 s"},
      {"\"9223372036854775807\"", 1000, kOAuthLongestLifetimeSeconds - 60, "2^63-1 s, a string"},
      {"123456789012345678901234567890", 1000, kOAuthLongestLifetimeSeconds - 60,
       "more than 64 bits"},
      {"9223372036854775807", kLongest - 5, 5, "a clock near its end saturates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string answer = "{\"access_token\":\"tok\",\"token_type\":\"Bearer\",\"expires_in\":" +
                               c.expires_in + "}";
    ScriptedServer server(Endpoint({Answer(200, answer)}), 2);
    FakeClock clock;
    clock.now = c.clock;
    OAuthTokenSourceOptions options;
    options.now_seconds = clock.Function();
    OAuthTokenSource source("entry", Client(server.port()), options);
    std::string token, err;
    // For a usable time of 27 s the clock stands at 0, 13 and 26 s after the fetch, the last being
    // the final second of use. The 150 calls must all be served by the first request.
    for (int64_t step : {int64_t{0}, c.usable / 2, c.usable - 1}) {
      clock.now = c.clock + step;
      for (int use = 0; use < 50; ++use) ASSERT_TRUE(source.Token("", nullptr, &token, &err)) << err;
    }
    EXPECT_EQ(source.Requests(), 1);
    if (c.clock + c.usable == kLongest) continue;  // the end of the clock is never reached
    // Exactly at the end of the usable time, 1027 for the 30 s token, the next call must fetch
    // again. Together with the step to usable - 1 this pins the bound to the second.
    clock.now = c.clock + c.usable;
    ASSERT_TRUE(source.Token("", nullptr, &token, &err)) << err;
    EXPECT_EQ(source.Requests(), 2);
  }
  // A lifetime of 0 is not kept: each use asks again.
  ScriptedServer server(Endpoint({Answer(200, Json("tok", 0))}), 2);
  // This source runs on the real clock. That is enough here: a token with no lifetime is already
  // stale at the moment it arrives, however quickly the second call follows.
  OAuthTokenSource source("entry", Client(server.port()));
  std::string token, err;
  ASSERT_TRUE(source.Token("", nullptr, &token, &err)) << err;
  ASSERT_TRUE(source.Token("", nullptr, &token, &err)) << err;
  EXPECT_EQ(source.Requests(), 2);
}

// An endpoint that quotes what it was sent, in its error_description: the Authorization header,
// the form with the refresh token, the secret raw across the point where the text is cut, and
// base64 forms of its own. Nothing of a secret gets into the error text.
TEST(OAuthTokenSourceTest, AnEndpointThatEchoesItsRequestGetsNoSecretIntoTheText) {
  // Both secrets hold characters that form encoding changes (!, #, $ and a space here; /, + and &
  // in the refresh token), so their raw and encoded forms differ and the scrubber has to find each
  // of them.
  const std::string secret = "Qx7!zK9#pW2$ vR";
  const std::string refresh = "Rf4/tK8+mN3&yH";
  std::string encoded_basic;
  std::string raw_basic;
  // encoded_basic is the value the client really sends, built from the encoded id and secret.
  // raw_basic is one an endpoint could build by itself from the decoded pair, and it must be
  // recognized as well.
  Base64Codec::Encode("envoy+app:Qx7%21zK9%23pW2%24+vR", &encoded_basic);
  Base64Codec::Encode("envoy app:" + secret, &raw_basic);
  const struct {
    std::string description;  // {head}: the request's head, {body}: its body
    // The default lets the first row leave `err` out. Designated initializers must follow the
    // order of declaration, so `err` stays between `description` and `why`.
    std::string err = {};     // empty: only that no secret is in it
    const char* why;
  } cases[] = {
      {.description = "{head}", .why = "the whole head, cut before its Authorization line"},
      {.description = "{authorization} {body}",
       .err = "the token endpoint <127.0.0.1> refused: invalid_client (Authorization: [secret] "
              "grant_type=refresh_token&refresh_token=[secret]&scope=https%3A%2F%2Fmail.example%2F."
              "default+offline)",
       .why = "the Authorization line and the form"},
      {.description = std::string(150, '.') + secret + " more",
       .err = "the token endpoint <127.0.0.1> refused: invalid_client (" + std::string(150, '.') +
              "[secret] m...)",
       .why = "the raw secret across the cut"},
      {.description = "raw " + raw_basic + " and " + encoded_basic + " and " + refresh,
       .err = "the token endpoint <127.0.0.1> refused: invalid_client (raw [secret] and [secret] "
              "and [secret])",
       .why = "base64 forms of id and secret"},
  };
  // The row with 150 dots shows why scrubbing comes before cutting. The expected text keeps 160
  // characters: the dots, the 8 of "[secret]" and " m". Had the cut come first, the first 10
  // characters of the 15-character secret would have stayed, too short a piece to be matched as
  // the secret.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server(
        [&](ScriptedConnection& connection) {
          std::string head = connection.ReadUntil("\r\n\r\n");
          const size_t at = head.find("Content-Length: ");
          // The body is read in full before anything is sent, because a row may quote it back.
          std::string body = connection.ReadExactly(std::stoul(head.substr(at + 16)));
          std::string description = c.description;
          const size_t line = head.find("Authorization: ");
          // The header line without its CR, so that the description stays on one line and the
          // expected error text can be written out exactly.
          const std::string authorization = head.substr(line, head.find('\r', line) - line);
          // The placeholders count only when they are the whole description; nothing is replaced
          // inside a longer text.
          if (description == "{head}") description = head;
          if (description == "{authorization} {body}") description = authorization + " " + body;
          std::string json;
          // Escapes just what these descriptions can hold: the line ends of the quoted head,
          // quotes and backslashes. Without this the answer would not be valid JSON and the test
          // would not reach the quoting of the description.
          for (char ch : description) {
            if (ch == '\r') {
              json += "\\r";
            } else if (ch == '\n') {
              json += "\\n";
            } else {
              if (ch == '"' || ch == '\\') json += '\\';
              json += ch;
            }
          }
          connection.Send(Answer(
              401, "{\"error\":\"invalid_client\",\"error_description\":\"" + json + "\"}"));
          connection.Close();
        });
    OAuthTokenSource source("entry", Client(server.port(), refresh, secret));
    std::string token, err;
    EXPECT_FALSE(source.Token("", nullptr, &token, &err));
    if (!c.err.empty()) {
      EXPECT_EQ(err, c.err);
    }
    // No four characters in a row of any secret, nor of the Basic values.
    for (const std::string& leaked : {secret, refresh, encoded_basic, raw_basic}) {
      // A search for the whole secret would miss a piece left over by a cut, so each run of four
      // characters is looked for: 12 runs for the 15-character secret. Writing the bound as i + 4
      // <= size keeps the unsigned arithmetic from wrapping. The fixed words of the error text
      // must not contain such a run by chance.
      for (size_t i = 0; i + 4 <= leaked.size(); ++i) {
        EXPECT_EQ(err.find(leaked.substr(i, 4)), std::string::npos)
            << leaked.substr(i, 4) << " in " << err;
      }
    }
  }
}

TEST(OAuthTokenSourceTest, RefreshGrantStoresTheRotatedTokenBeforeUse) {
  ScriptedServer server(Endpoint({Answer(200, Json("tok1", 3600, ",\"refresh_token\":\"r2\"")),
                                  Answer(200, Json("tok2", 3600, ",\"refresh_token\":\"r2\""))}),
                        2);
  std::vector<std::string> stored;
  // -1 is a value Requests() does not give, so it would show that the store was not called at all.
  int requests_at_store = -1;
  OAuthTokenSource* self = nullptr;
  OAuthTokenSourceOptions options;
  options.store_refresh_token = [&](const std::string& refresh, std::string*) {
    stored.push_back(refresh);
    // Requests() locks the source's mutex, which is not recursive. The store callback must
    // therefore be called without that lock held; otherwise this line would block for good.
    requests_at_store = self->Requests();
    return true;
  };
  OAuthTokenSource source("entry", Client(server.port(), "r1", ""), options);
  // The options are handed over when the source is built, before its address can be given to the
  // callback. `self` has to be set before the first Token call, the one that may run the store.
  self = &source;
  std::string token, err;
  ASSERT_TRUE(source.Token("other", nullptr, &token, &err)) << err;
  EXPECT_EQ(token, "tok1");
  EXPECT_EQ(stored, std::vector<std::string>{"r2"});
  EXPECT_EQ(requests_at_store, 1);
  EXPECT_EQ(source.RefreshToken(), "r2");
  // The first request still carries r1, since r2 arrives only in its answer. The scope passed to
  // Token takes the place of the client's own, and with no secret the client_id goes at the end of
  // the form.
  EXPECT_EQ(Body(server.Transcript()),
            "grant_type=refresh_token&refresh_token=r1&scope=other&client_id=envoy+app");
  EXPECT_EQ(server.Transcript().find("Authorization:"), std::string::npos);

  // The next request uses the new one; the same one coming back is not stored again.
  source.Rejected("tok1");
  ASSERT_TRUE(source.Token("other", nullptr, &token, &err)) << err;
  // The second answer brings r2 again, equal to the token just sent, so it does not count as a
  // rotation and the list of stored tokens keeps its one element.
  EXPECT_NE(server.Transcript().find("refresh_token=r2&"), std::string::npos);
  EXPECT_EQ(stored.size(), 1u);
}

TEST(OAuthTokenSourceTest, ARotatedTokenThatCannotBeStoredIsReportedAndUsed) {
  ScriptedServer server(Endpoint({Answer(200, Json("tok1", 3600, ",\"refresh_token\":\"r2\""))}));
  std::vector<std::string> reports;
  OAuthTokenSourceOptions options;
  options.store_refresh_token = [](const std::string&, std::string* err) {
    *err = "disk full";
    return false;
  };
  options.report = [&](const std::string& text) { reports.push_back(text); };
  OAuthTokenSource source("entry", Client(server.port(), "r1"), options);
  std::string token, err;
  // The access token is good whether or not the store worked, so the failure is told only through
  // the report and Token still succeeds.
  ASSERT_TRUE(source.Token("", nullptr, &token, &err)) << err;
  EXPECT_EQ(token, "tok1");
  EXPECT_EQ(source.RefreshToken(), "r2");
  // Comparing the whole list checks two things: the failure is reported once, and the text names
  // the entry, the host and the reason but neither refresh token.
  EXPECT_EQ(reports, std::vector<std::string>{
                         "Error: the new refresh token of entry <entry> from <127.0.0.1> could not "
                         "be stored (disk full); it is used until envoyd stops, and the entry must "
                         "be authorized again after that."});
}

TEST(OAuthTokenSourceTest, AnswersThatGiveNoToken) {
  const struct {
    const char* why;
    std::string answer;
    std::string err;
  } cases[] = {
      {"invalid_client with its description",
       Answer(401,
              "{\"error\":\"invalid_client\",\"error_description\":\"Client authentication "
              "failed\"}"),
       "the token endpoint <127.0.0.1> refused: invalid_client (Client authentication failed)"},
      {"invalid_grant without a description", Answer(400, "{\"error\":\"invalid_grant\"}"),
       "the token endpoint <127.0.0.1> refused: invalid_grant"},
      {"a description that repeats the secret does not carry it",
       Answer(401, std::string("{\"error\":\"invalid_client\",\"error_description\":\"bad ") +
                       kSecret + "\"}"),
       "the token endpoint <127.0.0.1> refused: invalid_client (bad [secret])"},
      {"an error status without JSON", Answer(503, "<html>down</html>"),
       "the token endpoint <127.0.0.1> answered HTTP 503"},
      {"200 that is not JSON", Answer(200, "access_token=x"),
       "the answer of the token endpoint <127.0.0.1> is not a JSON object"},
      {"no access_token", Answer(200, "{\"token_type\":\"Bearer\"}"),
       "the answer of the token endpoint <127.0.0.1> holds no access_token"},
      {"not a bearer token",
       Answer(200, "{\"access_token\":\"x\",\"token_type\":\"mac\",\"expires_in\":60}"),
       "the token endpoint <127.0.0.1> gave a token of type 'mac', not Bearer"},
      {"expires_in that is no number",
       Answer(200, "{\"access_token\":\"x\",\"token_type\":\"bearer\",\"expires_in\":\"soon\"}"),
       "the answer of the token endpoint <127.0.0.1> holds no usable expires_in"},
      {"an answer over the cap", Answer(200, std::string(kOAuthMaxAnswerBytes, ' ')),
       "the answer of the token endpoint <127.0.0.1> is too large"},
  };
  // Each row has its own server and source, so no cached token or remembered failure of one row
  // can affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server(Endpoint({c.answer}));
    OAuthTokenSource source("entry", Client(server.port()));
    // The preset value shows that a failed call leaves *token alone, even in the rows where the
    // answer did hold an access_token, such as the one of type 'mac'.
    std::string token = "unchanged", err;
    EXPECT_FALSE(source.Token("", nullptr, &token, &err));
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(token, "unchanged");
  }
  // expires_in as a string of digits, and a lower-case token type, are taken.
  ScriptedServer server(Endpoint(
      {Answer(200, "{\"access_token\":\"x\",\"token_type\":\"bearer\",\"expires_in\":\"3599\"}")}));
  OAuthTokenSource source("entry", Client(server.port()));
  std::string token, err;
  EXPECT_TRUE(source.Token("", nullptr, &token, &err)) << err;
  EXPECT_EQ(token, "x");
}

TEST(OAuthTokenSourceTest, AddressesRefusedBeforeAnythingIsSent) {
  const struct {
    std::string url;
    std::string err;
  } cases[] = {
      {"", "no OAuthTokenUrl is set"},
      {"ftp://127.0.0.1/token",
       "the OAuthTokenUrl 'ftp://127.0.0.1/token' is neither https:// nor http://"},
      {"http://login.example.com/token",
       "the OAuthTokenUrl 'http://login.example.com/token' is plain http:// to a host that is "
       "not a loopback address; use https://"},
      {"http://127.0.0.1.example.com/token",
       "the OAuthTokenUrl 'http://127.0.0.1.example.com/token' is plain http:// to a host that "
       "is not a loopback address; use https://"},
      {"https://user:pw@login.example.com/token",
       "the OAuthTokenUrl 'https://[secret]@login.example.com/token' has a user part; "
       "credentials do not go in URLs"},
  };
  for (const auto& c : cases) {
    // The port is a filler, as the address is replaced on the next line. No server runs here: the
    // refusal has to come from the address check, with its own text and not a connection error.
    OAuthClientSettings client = Client(1);
    client.token_url = c.url;
    OAuthTokenSource source("entry", client);
    std::string token, err;
    // The source can be built with an unusable address; the reason is kept and comes out of Token.
    // The row with 127.0.0.1.example.com shows that a host which merely begins like a loopback
    // address is not taken for one.
    EXPECT_FALSE(source.Token("", nullptr, &token, &err)) << c.url;
    EXPECT_EQ(err, c.err) << c.url;
  }
}

// The endpoint says nothing until the client has gone (30 s at most): only the time-out or the
// stop can end each wait.
TEST(OAuthTokenSourceTest, TimeOutAndStop) {
  {
    ScriptedServer server([](ScriptedConnection& c) {
      c.ReadUntil("\r\n\r\n");
      // Waits for the client to close, so the script ends soon after the client gives up and does
      // not sit out the 30 s.
      c.ReadToClose(30000);
    });
    OAuthTokenSourceOptions options;
    options.timeout_ms = 300;
    OAuthTokenSource source("entry", Client(server.port()), options);
    std::string token, err;
    EXPECT_FALSE(source.Token("", nullptr, &token, &err));
    EXPECT_EQ(err, "the token endpoint <127.0.0.1> did not answer in time (timed out)");
  }
  {
    ScriptedServer server([](ScriptedConnection& c) {
      c.ReadUntil("\r\n\r\n");
      c.ReadToClose(30000);
    });
    // This source keeps the default time-out, so the text expected below tells a wait ended by the
    // stop from one that ran out.
    OAuthTokenSource source("entry", Client(server.port()));
    StopSignal stop;
    // The pause gives Token time to send its request and start waiting before the signal is
    // raised.
    std::thread raiser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop.Raise();
    });
    std::string token, err;
    // This has to be EXPECT and not ASSERT: a failed ASSERT returns at once, and destroying a
    // std::thread that has not been joined ends the whole test program.
    EXPECT_FALSE(source.Token("", &stop, &token, &err));
    raiser.join();
    EXPECT_EQ(err, "stopped while waiting for the token endpoint <127.0.0.1>");
  }
}

// Connections that ask at the same time share one request, its token or its failure.
TEST(OAuthTokenSourceTest, ConcurrentCallersShareOneRequest) {
  for (bool good : {true, false}) {
    SCOPED_TRACE(good ? "a token" : "a failure");
    // The 300 ms delay keeps the first request open while the other threads arrive. The failure
    // case depends on it: a good token would also be found in the cache later, but a failure is
    // shared only with callers that were already waiting, and one arriving after it would send its
    // own request.
    ScriptedServer server(Endpoint({good ? Answer(200, Json("shared", 3600))
                                         : Answer(401, "{\"error\":\"invalid_client\"}")},
                                   300),
                          1);
    OAuthTokenSource source("entry", Client(server.port()));
    std::vector<std::thread> threads;
    // Sized before any thread starts and not resized afterwards. Each thread writes only its own
    // elements, so the strings need no lock.
    std::vector<std::string> tokens(8), errors(8);
    std::atomic<int> got{0};
    for (int i = 0; i < 8; ++i) {
      // `i` is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        if (source.Token("", nullptr, &tokens[i], &errors[i])) ++got;
      });
    }
    // All threads must have ended before the plain strings and the counts are read below.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(source.Requests(), 1);
    EXPECT_EQ(got.load(), good ? 8 : 0);
    for (int i = 0; i < 8; ++i) {
      if (good) {
        EXPECT_EQ(tokens[i], "shared");
      } else {
        // The waiting callers get the same text as the one that made the request, so each
        // connection can report the real reason.
        EXPECT_EQ(errors[i], "the token endpoint <127.0.0.1> refused: invalid_client");
      }
    }
  }
}

}  // namespace
}  // namespace envoy
