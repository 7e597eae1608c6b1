/*
 * Checks the verifier against signatures made by a separate Python script, with the keys served by
 * a real dnsmasq on the loopback address. The suite's setup makes the keys, starts the server and
 * waits for its answer; the directory, process and port are static and shared by the tests. A test
 * signs a mail through the script, may alter the text, then splits it into header and body lines
 * and verifies it at a fixed time. The canonical forms are also tested directly, without server or
 * script.
 */
#include "net/DkimVerifier.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "net/DnsTxtLookup.h"
#include "platform/testing/ScratchDirectory.h"

namespace envoy {
namespace {

using Outcome = DkimSignatureResult::Outcome;

// Runs the command through the shell and returns its standard output. The exit status is not
// looked at: a script that fails shows as empty or short output, which the callers' assertions
// catch.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A UDP port on 127.0.0.1 that was free a moment ago (and the socket, when kept).
int BoundUdp(unsigned* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind lets the kernel choose a free one and getsockname then reads
  // which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  *port = ntohs(address.sin_port);
  // The socket is still open and belongs to the caller, who closes it at once to free the port or
  // keeps it to hold the port.
  return fd;
}

// The record value as dnsmasq's --txt-record takes it (an argument, not through a shell):
// strings of at most 255 characters, separated by commas.
std::string TxtStrings(const std::string& value) {
  std::string out;
  // A value of 400 characters gives two strings, of 255 and 145, which a reader of the record
  // joins again.
  for (size_t at = 0; at < value.size(); at += 255) {
    if (!out.empty()) out += ",";
    out += value.substr(at, 255);
  }
  return out;
}

// Takes lines ended by LF or CR LF and drops the ends. A line end at the close of the text does
// not add an empty line after it.
MessageLines Lines(const std::string& text) {
  MessageLines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The blank runs, the folded Subject and the two empty lines at the end are there to make the
// canonical forms differ. The relaxed Subject is "subject:an order folded over two lines", and
// both body forms drop the empty lines.
constexpr char kMail[] =
    "From: Alice <alice@alice.test>\r\n"
    "To: <svc@gw.test>\r\n"
    "Subject:  an   order\r\n"
    "\tfolded over two lines\r\n"
    "Message-Id: <order@alice.test>\r\n"
    "\r\n"
    "<soap>  order  42 </soap>\r\n"
    "\r\n"
    "\r\n";

// dnsmasq on 127.0.0.1 and a port of its own, serving the test domains' key records; the keys
// and the signatures made by python3-dkim.
class DkimVerifierTest : public ::testing::Test {
 protected:
  // dnsmasq on 127.0.0.1:port_ with the test domains' key records; its pid (or -1).
  static pid_t StartDnsmasq(const std::string& rsa, const std::string& ed25519) {
    // With no upstream servers and /test/ marked local, a name without a record is answered here
    // as not found. The same RSA key serves alice.test and mallory.test, and the record under gone
    // has an empty p=, which means a revoked key.
    const std::vector<std::string> args = {
        "/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
        "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(port_),
        "--pid-file=", "--local=/test/", "--local-ttl=300",
        "--txt-record=sel1._domainkey.alice.test," + TxtStrings(rsa),
        "--txt-record=sel1._domainkey.mallory.test," + TxtStrings(rsa),
        "--txt-record=ed1._domainkey.alice.test," + TxtStrings(ed25519),
        "--txt-record=gone._domainkey.alice.test,v=DKIM1; k=rsa; p="};
    const pid_t child = fork();
    if (child == 0) {
      // The pointers lead into args, which the child has as its own copy until execv replaces it.
      // execv needs the null at the end of the array.
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      freopen("/dev/null", "w", stderr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit keeps the child from running the parent's exit
      // handlers or going on with the tests; the parent sees the early end through waitpid.
      _exit(127);
    }
    return child;
  }
  static void SetUpTestSuite() {
    dir_ = new testing::ScratchDirectory();
    ASSERT_TRUE(dir_->Made());
    const std::string records =
        Output("/usr/bin/python3 " ENVOY_DKIM_MAIL " keys " + dir_->path() + " 2>/dev/null");
    std::string rsa;
    std::string ed25519;
    std::istringstream in(records);
    // The script prints one line per key, its type, a space and the record value; the lengths 4
    // and 8 skip "rsa " and "ed25519 ".
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("rsa ")) rsa = line.substr(4);
      if (line.starts_with("ed25519 ")) ed25519 = line.substr(8);
    }
    ASSERT_FALSE(rsa.empty());
    ASSERT_FALSE(ed25519.empty());
    // dnsmasq takes the port over UDP and TCP; a busy machine may have the TCP one in use (a
    // connection's own port), and dnsmasq then ends at once: it is started again on another.
    bool ready = false;
    for (int start = 0; start < 5 && !ready; ++start) {
      int probe = BoundUdp(&port_);
      ASSERT_GE(probe, 0);
      // Closed so that dnsmasq can bind the port. Another process may take it in between, which
      // the next start with a new port makes good.
      close(probe);
      dnsmasq_ = StartDnsmasq(rsa, ed25519);
      ASSERT_GT(dnsmasq_, 0);
      // Ready once it answers (a lookup each try: one holds a failure a while).
      for (int i = 0; i < 60 && !ready; ++i) {
        // With WNOHANG this returns the pid only once the process has ended, and reaps it. The pid
        // is then cleared, as the system may give that number to another process.
        if (waitpid(dnsmasq_, nullptr, WNOHANG) == dnsmasq_) {
          dnsmasq_ = -1;
          break;
        }
        DnsTxtLookup lookup("127.0.0.1", port_, std::chrono::milliseconds(200));
        std::vector<std::string> found;
        std::string why;
        ready = lookup.Lookup("sel1._domainkey.alice.test", nullptr, &found, &why) ==
                DnsTxtLookup::Result::kFound;
        // Sixty pauses of 100 ms give a server that is still running at least 6 seconds to come
        // up.
        if (!ready) usleep(100 * 1000);
      }
      // Still running but silent: it is stopped and reaped before the next start, so no process is
      // left behind.
      if (!ready && dnsmasq_ > 0) {
        kill(dnsmasq_, SIGTERM);
        waitpid(dnsmasq_, nullptr, 0);
        dnsmasq_ = -1;
      }
    }
    ASSERT_TRUE(ready) << "dnsmasq does not answer";
  }
  static void TearDownTestSuite() {
    // The value is -1 when no server runs, and kill with -1 would signal every process the user
    // may signal.
    if (dnsmasq_ > 0) {
      kill(dnsmasq_, SIGTERM);
      waitpid(dnsmasq_, nullptr, 0);
    }
    delete dir_;
  }

  // Returns the mail as the script prints it, with the new signature field on top. Each call
  // overwrites the same input file, so calls must not overlap. With length set, the signature also
  // carries l=.
  static std::string Signed(const std::string& mail, const std::string& algorithm,
                            const std::string& canonicalization, const std::string& selector,
                            const std::string& domain, bool length = false) {
    const std::string input = dir_->Path("input");
    // The unnamed stream is destroyed at the end of this statement, so the file is written out and
    // closed before the script reads it.
    std::ofstream(input, std::ios::binary) << mail;
    return Output("/usr/bin/python3 " ENVOY_DKIM_MAIL " sign " + dir_->path() + " " + algorithm +
               " " + canonicalization + " " + selector + " " + domain +
               (length ? " length" : "") + " < " + input + " 2>/dev/null");
  }

  // Splits at the first empty line, which goes to neither part.
  static std::vector<DkimSignatureResult> Verify(const std::string& mail, DnsTxtLookup* lookup) {
    MessageLines lines = Lines(mail);
    size_t blank = 0;
    while (blank < lines.size() && !lines[blank].empty()) ++blank;
    const MessageLines header(lines.begin(), lines.begin() + static_cast<long>(blank));
    // For a mail without an empty line blank equals lines.size(), and min keeps the iterator from
    // going past the end; the body is then empty.
    const MessageLines body(lines.begin() + static_cast<long>(std::min(blank + 1, lines.size())),
                            lines.end());
    // A fixed time, so the x= cases do not depend on the clock: 1767225599 is one second too
    // early.
    return VerifyDkimSignatures(header, body, lookup, nullptr, 1767225600);
  }

  // Static because gtest builds a new fixture object for each test, while the server and keys are
  // made once for the suite.
  static testing::ScratchDirectory* dir_;
  static pid_t dnsmasq_;
  static unsigned port_;
};

testing::ScratchDirectory* DkimVerifierTest::dir_ = nullptr;
pid_t DkimVerifierTest::dnsmasq_ = -1;
unsigned DkimVerifierTest::port_ = 0;

// Changes the last occurrence only. Where the text is not found the mail comes back unchanged, and
// a case that wants a failure would then see kPass.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.rfind(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(DkimVerifierTest, SignaturesOfPython3Dkim) {
  // The domain and detail are compared as well as the outcome, so a case cannot succeed by failing
  // at the wrong step.
  struct Case {
    std::string mail;
    Outcome want;
    const char* domain;
    const char* detail;
    const char* why;
  };
  const std::string good = Signed(kMail, "rsa-sha256", "relaxed/relaxed", "sel1", "alice.test");
  // Adding x= alters the signed field, so none of those mails could verify. Expiry and range are
  // checked earlier and give their own detail; only the largest value gets as far as the signature
  // check. In the same way the changed body stops at the body hash, while the changed Subject
  // leaves that hash right and fails later.
  const Case cases[] = {
      {good, Outcome::kPass, "alice.test", "", "rsa-sha256, relaxed/relaxed"},
      {Signed(kMail, "rsa-sha256", "simple/simple", "sel1", "alice.test"), Outcome::kPass,
       "alice.test", "", "rsa-sha256, simple/simple (the folded Subject kept as it came)"},
      {Signed(kMail, "rsa-sha256", "relaxed/simple", "sel1", "alice.test"), Outcome::kPass,
       "alice.test", "", "relaxed header, simple body"},
      {Signed(kMail, "ed25519-sha256", "relaxed/relaxed", "ed1", "alice.test"), Outcome::kPass,
       "alice.test", "", "an ed25519 key"},
      {Signed(kMail, "rsa-sha256", "relaxed/relaxed", "sel1", "mallory.test"), Outcome::kPass,
       "mallory.test", "", "another domain's good signature (alignment is the caller's)"},
      {Replaced(good, "order  42", "order  43"), Outcome::kFail, "alice.test",
       "DKIM BODY HASH DOES NOT MATCH", "a tampered body"},
      {Replaced(good, "an   order", "an   invoice"), Outcome::kFail, "alice.test",
       "DKIM SIGNATURE DOES NOT VERIFY", "a tampered header"},
      {Replaced(good, "<soap>  order  42 </soap>", "<soap> order\t42 </soap>  \t"), Outcome::kPass,
       "alice.test", "", "white space that relaxed canonicalization ignores"},
      {Signed(kMail, "rsa-sha256", "relaxed/relaxed", "sel1", "alice.test", true),
       Outcome::kPermError, "alice.test", "DKIM l= REFUSED", "a signature over part of the body"},
      {Signed(kMail, "rsa-sha256", "relaxed/relaxed", "nosuch", "alice.test"),
       Outcome::kPermError, "alice.test", "DKIM NO KEY AT nosuch._domainkey.alice.test",
       "no key record"},
      {Signed(kMail, "rsa-sha256", "relaxed/relaxed", "gone", "alice.test"), Outcome::kFail,
       "alice.test", "DKIM KEY REVOKED AT gone._domainkey.alice.test", "a revoked key"},
      {Replaced(good, "; q=dns/txt;", "; q=dns/txt; x=1767225599;"), Outcome::kFail,
       "alice.test", "DKIM SIGNATURE EXPIRED", "x= a second before now"},
      {Replaced(good, "; q=dns/txt;", "; q=dns/txt; x=;"), Outcome::kFail, "alice.test",
       "DKIM SIGNATURE EXPIRED", "an empty x= reads as 0"},
      {Replaced(good, "; q=dns/txt;", "; q=dns/txt; x=9223372036854775807;"), Outcome::kFail,
       "alice.test", "DKIM SIGNATURE DOES NOT VERIFY",
       "the largest x= is read (and breaks the signature)"},
      {Replaced(good, "; q=dns/txt;", "; q=dns/txt; x=9223372036854775808;"),
       Outcome::kPermError, "alice.test", "DKIM x= NOT READABLE", "an x= beyond 63 bits"},
      {Replaced(good, "; q=dns/txt;", "; q=dns/txt; x=17672256OO;"), Outcome::kPermError,
       "alice.test", "DKIM x= NOT READABLE", "an x= that is not digits"},
  };
  DnsTxtLookup lookup("127.0.0.1", port_, std::chrono::milliseconds(5000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Stops here when the script gave no signed mail, rather than with a puzzling verdict below.
    ASSERT_TRUE(c.mail.starts_with("DKIM-Signature:")) << c.mail;
    const std::vector<DkimSignatureResult> results = Verify(c.mail, &lookup);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, c.want) << results[0].detail;
    EXPECT_EQ(results[0].domain, c.domain);
    EXPECT_EQ(results[0].detail, c.detail);
  }
}

// A fresh lookup starts with no answers held, so the single query counted is that of the first
// pass; the other 999 use the answer it keeps.
TEST_F(DkimVerifierTest, OneKeyQueryWhileItsAnswerLasts) {
  DnsTxtLookup lookup("127.0.0.1", port_, std::chrono::milliseconds(5000));
  const std::string mail = Signed(kMail, "rsa-sha256", "relaxed/relaxed", "sel1", "alice.test");
  for (int i = 0; i < 1000; ++i) {
    const std::vector<DkimSignatureResult> results = Verify(mail, &lookup);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].outcome, Outcome::kPass);
  }
  EXPECT_EQ(lookup.queries(), 1u);
}

TEST_F(DkimVerifierTest, AServerThatDoesNotAnswerIsATemporaryError) {
  unsigned silent_port = 0;
  const int silent = BoundUdp(&silent_port);  // takes the query, never answers
  ASSERT_GE(silent, 0);
  // The lookup reads this variable as its clock, by reference, so the test moves time without
  // waiting. It is declared first so that it outlives the lookup.
  DnsTxtLookup::Clock::time_point now{};
  DnsTxtLookup lookup("127.0.0.1", silent_port, std::chrono::milliseconds(200),
                      [&now] { return now; });
  const std::string mail = Signed(kMail, "rsa-sha256", "relaxed/relaxed", "sel1", "alice.test");
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::vector<DkimSignatureResult> results = Verify(mail, &lookup);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, Outcome::kTempError);
    EXPECT_EQ(results[0].detail, "DNS: no DNS answer for sel1._domainkey.alice.test in time");
  }
  // The failure is held a while: the other requests of the domain do not wait again.
  EXPECT_EQ(lookup.queries(), 1u);
  // Moves the clock by exactly the hold time, which must be enough for the next verification to
  // ask again.
  now += DnsTxtLookup::kTemporaryHold;
  Verify(mail, &lookup);
  EXPECT_EQ(lookup.queries(), 2u);
  // The socket stays open until here because a query to a closed port would be refused instead of
  // going unanswered.
  close(silent);
}

TEST(DkimCanonicalTest, RelaxedForms) {
  // The name loses its capitals and the blank before the colon, the fold becomes one space with
  // the tab after it, and the blanks at the end go.
  EXPECT_EQ(CanonicalHeaderField("SubJect :  an   order\r\n\tfolded  ", true),
            "subject:an order folded");
  // The leading blank survives as one space, the blanks after b go, and the two empty lines are
  // cut.
  EXPECT_EQ(CanonicalBody({" a  b \t", "", ""}, true), " a b\r\n");
  EXPECT_EQ(CanonicalBody({}, true), "");
  EXPECT_EQ(CanonicalBody({}, false), "\r\n");
  // Simple form keeps the blank at the end of the line and cuts only the empty lines.
  EXPECT_EQ(CanonicalBody({"x ", "", ""}, false), "x \r\n");
}

}  // namespace
}  // namespace envoy
