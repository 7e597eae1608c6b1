// What a server's quoted text keeps of a secret: nothing, in any of the forms a client sends or a
// server echoes, and the order of scrubbing, escaping and cutting.
#include <gtest/gtest.h>

#include <string>

#include "mime/Base64Codec.h"
#include "net/SecretScrubber.h"

namespace envoy {
namespace {

const char kSecret[] = "cl1ent s3cret/x+y";

std::string Base64(const std::string& octets) {
  std::string text;
  Base64Codec::Encode(octets, &text);
  return text;
}

std::string UrlSafe(std::string text) {
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

TEST(SecretScrubberTest, EveryFormOfASecretAndEveryCredentialIsScrubbed) {
  SecretScrubber scrubber;
  scrubber.Add(kSecret);
  scrubber.Add("abc");  // too short to look for
  const struct {
    std::string text;
    std::string want;
    const char* why;
  } cases[] = {
      {.text = std::string("bad secret ") + kSecret + " given",
       .want = "bad secret [secret] given",
       .why = "as it is"},
      {.text = "body: client_secret=cl1ent+s3cret%2Fx%2By&scope=mail",
       .want = "body: client_secret=[secret]&scope=mail",
       .why = "form-encoded"},
      {.text = "q=cl1ent%20s3cret%2fx%2By!",
       .want = "q=[secret]!",
       .why = "URL-encoded, a space as %20 and lower-case hex"},
      {.text = "q=%63l1ent%20s3cret/x+y!", .want = "q=[secret]!", .why = "plain and encoded mixed"},
      {.text = "got " + Base64(kSecret) + " back",
       .want = "got [secret] back",
       .why = "base64 of the secret alone"},
      {.text = "got " + Base64(std::string("envoy-app:") + kSecret) + ".",
       .want = "got [secret].",
       .why = "base64 of client id and secret, the whole run goes"},
      {.text = "got " + Base64(std::string("ab:") + kSecret) + ", " +
               UrlSafe(Base64(std::string("abcd:") + kSecret)),
       .want = "got [secret], [secret]",
       .why = "the other offsets, and the URL-safe alphabet"},
      {.text = "Authorization: Basic " + Base64("someone:unknown") + "\r\nHost: x",
       .want = "Authorization: [secret]\r\nHost: x",
       .why = "an Authorization header whose secret is not known"},
      {.text = "{\"authorization\": \"Bearer eyJ0.eyJz.c2ln\", \"n\": 1}",
       .want = "{\"authorization\": \"[secret]\", \"n\": 1}",
       .why = "an Authorization value quoted as JSON"},
      {.text = "HTTP_AUTHORIZATION=Basic%20ZZZZ%3D%3D&x=1",
       .want = "HTTP_AUTHORIZATION=[secret]&x=1",
       .why = "an Authorization value URL-encoded"},
      {.text = "the header was basic  Zm9vOmJhcg== and bearer tok.123",
       .want = "the header was basic  [secret] and bearer [secret]",
       .why = "credentials after Basic and Bearer"},
      {.text = "authorization_pending; authorization failed; basically abc",
       .want = "authorization_pending; authorization failed; basically abc",
       .why = "the words alone, and a secret too short to look for, are kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(scrubber.Scrubbed(c.text), c.want);
  }
}

TEST(SecretScrubberTest, QuoteScrubsBeforeItEscapesAndCuts) {
  SecretScrubber scrubber;
  scrubber.Add(kSecret);
  // A secret across the cut is gone whole, not cut to its first characters.
  const std::string across = std::string(150, 'a') + kSecret + std::string(50, 'b');
  EXPECT_EQ(scrubber.Quote(across, 160), std::string(150, 'a') + "[secret]bb...");
  // Nor is the marker cut to a piece.
  EXPECT_EQ(scrubber.Quote(std::string(155, 'a') + kSecret, 160), std::string(155, 'a') + "...");
  // A secret with a control character inside is still found: escaping comes after.
  SecretScrubber with_control;
  with_control.Add("pass\x1bword");
  EXPECT_EQ(with_control.Quote("x pass\x1bword y", 160), "x [secret] y");

  const struct {
    std::string text;
    size_t limit;
    std::string want;
    const char* why;
  } cases[] = {
      {"plain text, kept", 160, "plain text, kept", "printable ASCII"},
      {"\x1b[2J\r\n\t\x7f", 160, "\\x1b[2J\\x0d\\x0a\\x09\\x7f", "C0 controls and DEL"},
      {"a\xc2\x9b" "31mb\xc2\x9d" "0;x\x07", 160, "a\\u009b31mb\\u009d0;x\\x07", "C1 controls"},
      {"https://login.example/\xe2\x80\xae" "evil", 160, "https://login.example/\\u202eevil",
       "a bidi override"},
      {"\xe2\x80\x8f\xe2\x81\xa6\xd8\x9c\xef\xbb\xbf\xe2\x80\x8b", 160,
       "\\u200f\\u2066\\u061c\\ufeff\\u200b", "marks, isolates and invisible characters"},
      {"caf\xc3\xa9 \xe6\x97\xa5", 160, "caf\xc3\xa9 \xe6\x97\xa5", "other UTF-8 is kept"},
      {"\xff\xc3(\xed\xa0\x80", 160, "\\xff\\xc3(\\xed\\xa0\\x80", "not UTF-8"},
      {"abcdef", 4, "abcd...", "cut"},
      {"ab\x1b" "cd", 5, "ab...", "not inside an escape"},
      {"ab\xc3\xa9", 3, "ab...", "not inside a character"},
  };
  SecretScrubber none;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(none.Quote(c.text, c.limit), c.want);
    EXPECT_EQ(EscapedText(c.text, c.limit), c.want);
  }
}

// A token chosen so that a naive search backs up at every octet: the cost stays linear, which
// shows as this test ending at all under the sanitizers (64 KiB by 16 KiB would be 10^9 steps).
TEST(SecretScrubberTest, AHostileTokenAndTextAreSearchedInLinearTime) {
  SecretScrubber scrubber;
  scrubber.Add(std::string(16 * 1024, 'a') + "b");
  const std::string text(64 * 1024, 'a');
  EXPECT_EQ(scrubber.Scrubbed(text), text);
  EXPECT_EQ(scrubber.Scrubbed(text + "b"), std::string(48 * 1024, 'a') + "[secret]");
}

}  // namespace
}  // namespace envoy
