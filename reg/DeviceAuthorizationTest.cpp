/*
 * Tests the parts of the device grant that need no server: splitting an endpoint URL, form
 * encoding, and the refusal of a run whose settings are incomplete or unacceptable. The URL test
 * walks a table of accepted and refused addresses. Error texts are compared whole, so a change of
 * wording in the parser or in the run has to be made here too.
 */
#include <gtest/gtest.h>

#include <string>

#include "reg/DeviceAuthorization.h"

namespace envoy {
namespace {

TEST(DeviceAuthorizationTest, EndpointAddresses) {
  struct Case {
    std::string url;
    // Keeps its defaults in the refused cases, where it is not compared.
    OAuthEndpoint want = {};
    std::string err = {};  // empty: accepted
  };
  const Case cases[] = {
      {.url = "https://login.example/tenant/oauth2/v2.0/devicecode",
       .want = {.tls = true, .host = "login.example", .path = "/tenant/oauth2/v2.0/devicecode"}},
      {.url = "HTTPS://login.example:8443",
       .want = {.tls = true, .host = "login.example", .port = 8443, .path = "/"}},
      {.url = "https://login.example?tenant=a&x=y",
       .want = {.tls = true, .host = "login.example", .path = "/", .query = "tenant=a&x=y"}},
      {.url = "http://127.0.0.1:5000/token",
       .want = {.host = "127.0.0.1", .port = 5000, .path = "/token"}},
      {.url = "http://127.8.9.10/token", .want = {.host = "127.8.9.10", .path = "/token"}},
      {.url = "http://[::1]:80/t", .want = {.host = "[::1]", .port = 80, .path = "/t"}},
      {.url = "http://LocalHost/t", .want = {.host = "LocalHost", .path = "/t"}},
      {.url = "https://[2001:db8::1]/t",
       .want = {.tls = true, .host = "[2001:db8::1]", .path = "/t"}},
      {.url = "http://login.example/token",
       .err = "the URL 'http://login.example/token' is plain http:// to a host that is not a "
              "loopback address; use https://"},
      {.url = "http://127.0.0.1.example/t",
       .err = "the URL 'http://127.0.0.1.example/t' is plain http:// to a host that is not a "
              "loopback address; use https://"},
      {.url = "http://128.0.0.1/t",
       .err = "the URL 'http://128.0.0.1/t' is plain http:// to a host that is not a loopback "
              "address; use https://"},
      {.url = "http://[::2]/t",
       .err = "the URL 'http://[::2]/t' is plain http:// to a host that is not a loopback "
              "address; use https://"},
      {.url = "ftp://login.example/t",
       .err = "the URL 'ftp://login.example/t' is neither https:// nor http://"},
      {.url = "login.example/t",
       .err = "the URL 'login.example/t' is neither https:// nor http://"},
      {.url = "https://user:pw@login.example/t",
       .err = "the URL 'https://user:pw@login.example/t' has a user part; credentials do not go "
              "in URLs"},
      {.url = "https:///t", .err = "the URL 'https:///t' has no host"},
      {.url = "https://h:0/t", .err = "the URL 'https://h:0/t' has a bad port"},
      {.url = "https://h:65536/t", .err = "the URL 'https://h:65536/t' has a bad port"},
      {.url = "https://h:/t", .err = "the URL 'https://h:/t' has a bad port"},
      {.url = "https://h:8x/t", .err = "the URL 'https://h:8x/t' has a bad port"},
      {.url = "https://[::1/t", .err = "the URL 'https://[::1/t' has an unclosed IPv6 address"},
      {.url = "https://h/t#frag", .err = "the URL 'https://h/t#frag' has a fragment"},
      {.url = "https://h/a b",
       .err = "the URL 'https://h/a b' holds a blank, a control character or a non-ASCII byte"},
      {.url = "https://h/\r\nX: y",
       .err = "the URL 'https://h/??X: y' holds a blank, a control character or a non-ASCII "
              "byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    OAuthEndpoint got;
    // A marker that shows below whether a refused URL left the caller's endpoint alone.
    got.host = "unchanged";
    std::string err;
    // A wrong verdict ends the whole test, not just this case, as the checks below depend on it.
    ASSERT_EQ(ParseOAuthEndpoint(c.url, &got, &err), c.err.empty());
    EXPECT_EQ(err, c.err);
    if (!c.err.empty()) {
      EXPECT_EQ(got.host, "unchanged");
      continue;
    }
    EXPECT_EQ(got.tls, c.want.tls);
    // Compared as written: LocalHost keeps its capitals and [::1] its brackets.
    EXPECT_EQ(got.host, c.want.host);
    EXPECT_EQ(got.port, c.want.port);
    EXPECT_EQ(got.path, c.want.path);
    EXPECT_EQ(got.query, c.want.query);
  }
}

TEST(DeviceAuthorizationTest, FormEncoding) {
  EXPECT_EQ(FormEncode("AZaz09-._*"), "AZaz09-._*");
  EXPECT_EQ(FormEncode("mail.read offline_access"), "mail.read+offline_access");
  // '%' is encoded like any other octet, so "%f" becomes "%25f" and is not taken for an escape;
  // '~' is outside the kept set and becomes %7E.
  EXPECT_EQ(FormEncode("a&b=c+d/e%f~"), "a%26b%3Dc%2Bd%2Fe%25f%7E");
  // The explicit length keeps the NUL octet; without it the string would be empty.
  EXPECT_EQ(FormEncode(std::string("\0\xff", 2)), "%00%FF");
  EXPECT_EQ(FormEncode("urn:ietf:params:oauth:grant-type:device_code"),
            "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
}

TEST(DeviceAuthorizationTest, MissingSettingsRefusedBeforeAnyRequest) {
  // The settings are filled in step by step, so each call gets past the last refusal and meets the
  // next one. run.out stays null throughout, so the run must refuse before it prints.
  DeviceAuthorizationRun run;
  run.entry = "box";
  std::string err;
  EXPECT_FALSE(RunDeviceAuthorization(run, &err));
  EXPECT_EQ(err, "entry 'box': no OAuthDeviceUrl is set");
  run.sign_in.oauth.device_url = "https://login.example/device";
  run.sign_in.oauth.token_url = "https://login.example/token";
  EXPECT_FALSE(RunDeviceAuthorization(run, &err));
  EXPECT_EQ(err, "entry 'box': no OAuthClientId is set");
  run.sign_in.oauth.client_id = "c";
  // The client id is now set and the device URL is good, so the plain http token URL is what
  // remains to refuse. The exact comparison also shows that the client secret stays out of the
  // error text.
  run.sign_in.oauth.token_url = "http://login.example/token";
  run.sign_in.oauth.client_secret = "client-s3cret";
  EXPECT_FALSE(RunDeviceAuthorization(run, &err));
  EXPECT_EQ(err,
            "entry 'box': the URL 'http://login.example/token' is plain http:// to a host that "
            "is not a loopback address; use https://");
}

}  // namespace
}  // namespace envoy
