// The sender check per request: a typical request as the MTA delivers it (a dozen header
// fields, its own Received: and Authentication-Results lines, a 2 KB SOAP body), parsed as the
// pipeline parses it and checked by each proof. "none" is the parse alone: the pipeline's cost
// without a proof. dkim runs against dnsmasq on 127.0.0.1 (started here, the key from
// python3-dkim's helper) with a warm cache: one key query in all.
// Run: build/.../bench/senders/sender_proof_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "session/SenderProof.h"

namespace envoy {
namespace {

// The text is a single line without breaks. Order lines of 40 characters are added until it
// reaches 2000, so it stands between 2000 and 2039 characters before the closing tags.
std::string Body() {
  std::string body = "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                     "<soapenv:Body><t:Echo xmlns:t=\"urn:envoy:test\"><t:text>";
  while (body.size() < 2000) body += "order line 42, quantity 7, price 19.95; ";
  return body + "</t:text></t:Echo></soapenv:Body></soapenv:Envelope>";
}

// The Authentication-Results line carries both dkim=pass and dmarc=pass for the domain of From:,
// so one message serves both authres benchmarks. The DKIM-Signature here is only text;
// DkimSigned() cuts it off before signing.
std::string Delivered() {
  return "Return-Path: <alice@alice.test>\r\n"
         "Authentication-Results: mx.gw.test; dkim=pass (2048-bit key; unprotected) "
         "header.d=alice.test header.i=@alice.test header.s=sel1 header.b=\"kZ1a/+b\";\r\n"
         "\tdmarc=pass (p=none dis=none) header.from=alice.test\r\n"
         "Received: from client.alice.test (client.alice.test [192.0.2.7])\r\n"
         "\tby mx.gw.test (Postfix) with ESMTP id 4Tq; Mon, 4 Jan 2027 10:00:00 +0000\r\n"
         "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=alice.test; s=sel1;\r\n"
         "\th=from:to:subject:date:message-id; bh=AbC=; b=XyZ=\r\n"
         "From: Alice <alice@alice.test>\r\n"
         "To: <soap@gw.test>\r\n"
         "Subject: order 42\r\n"
         "Date: Mon, 4 Jan 2027 10:00:00 +0000\r\n"
         "Message-Id: <order42@alice.test>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: text/xml; charset=utf-8\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n" +
         Body() + "\r\n";
}

// Splits at LF and drops one CR before it, so the blank line between header and body becomes an
// empty string, which Run() takes as the end of the header. A final line break adds no extra empty
// line.
MessageLines Lines(const std::string& text) {
  MessageLines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// A multipart/signed request and the CA file that trusts it, made with the openssl program.
struct SignedRequest {
  // Both fields stay empty when any step of making the request failed; callers test for that.
  std::string ca_file;
  std::string mail;
};

// Empty until Signed() has made the directory. DkimSigned() puts its files in the same place.
std::string& ScratchDirectory() {
  static std::string path;
  return path;
}

void RemoveScratchDirectory() {
  if (!ScratchDirectory().empty()) {
    std::system(("rm -rf '" + ScratchDirectory() + "'").c_str());
  }
}

// Made on the first call and kept, so the benchmark library may enter a benchmark several times
// while the openssl program runs just once.
const SignedRequest& Signed() {
  static const SignedRequest made = [] {
    SignedRequest r;
    char dir[] = "/tmp/envoy-sender-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return r;
    const std::string d = dir;
    ScratchDirectory() = d;
    // Registered after the path's static string was constructed, so at exit the handler runs
    // before that string is destroyed.
    std::atexit(RemoveScratchDirectory);
    {
      // The inner scope closes the stream, so the whole entity is on disk before openssl reads it.
      std::ofstream entity(d + "/entity", std::ios::binary);
      entity << "Content-Type: text/xml; charset=utf-8\r\nContent-Transfer-Encoding: "
                "quoted-printable\r\n\r\n"
             << Body() << "\r\n";
    }
    // The steps are chained with &&: a test CA, a key and request for alice, a certificate with
    // her mail address (the one in From:) issued by that CA, then the signature. The first failure
    // ends the chain with a non-zero status. -binary and -crlfeol keep the CRLF line ends of the
    // signed entity.
    const std::string script =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=ca -days 2 -keyout ca.key "
        "-out ca.pem && openssl req -newkey rsa:2048 -nodes -subj /CN=alice -keyout a.key "
        "-out a.csr && printf 'subjectAltName=email:alice@alice.test\\nextendedKeyUsage="
        "emailProtection\\n' > ext && openssl x509 -req -in a.csr -CA ca.pem -CAkey ca.key "
        "-CAcreateserial -days 1 -extfile ext -out a.pem && openssl smime -sign -binary "
        "-crlfeol -in entity -signer a.pem -inkey a.key -out signed";
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) return r;
    std::ifstream file(d + "/signed", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    r.ca_file = d + "/ca.pem";
    // No blank line follows these fields, because the output of openssl starts with MIME header
    // fields of its own, which continue this header.
    r.mail = "From: Alice <alice@alice.test>\r\nTo: <soap@gw.test>\r\nSubject: order 42\r\n"
             "Message-Id: <order42@alice.test>\r\n" +
             text.str();
    return r;
  }();
  return made;
}

// The same request signed by python3-dkim, and dnsmasq serving its key; stopped at exit.
struct DkimRequest {
  std::string mail;
  unsigned port = 0;
};

// Above zero only in the parent after a successful fork. The check in StopDnsmasq() matters:
// kill() with 0 signals the whole process group, and with -1 every process it may reach.
pid_t dnsmasq_pid = -1;
void StopDnsmasq() {
  if (dnsmasq_pid > 0) {
    kill(dnsmasq_pid, SIGTERM);
    waitpid(dnsmasq_pid, nullptr, 0);
  }
}

// Runs the command through the shell, so pipes and redirections work, and returns its standard
// output. The exit status is not looked at: a command that fails without printing gives an empty
// string.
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

const DkimRequest& DkimSigned() {
  static const DkimRequest made = [] {
    DkimRequest r;
    // Signed() must come first, since it creates the scratch directory. It also registers the
    // directory's removal before StopDnsmasq, and exit handlers run in reverse, so dnsmasq stops
    // before the directory goes.
    if (Signed().ca_file.empty()) return r;
    const std::string d = ScratchDirectory();
    std::string record = Output("/usr/bin/python3 " ENVOY_DKIM_MAIL " keys " + d + " | sed -n "
                                "'s/^rsa //p'");
    while (!record.empty() && record.back() == '\n') record.pop_back();
    {
      std::ofstream mail(d + "/plain", std::ios::binary);
      const std::string delivered = Delivered();
      // Starts at From:, leaving out the delivery lines and the DKIM-Signature that is only text,
      // so the helper signs a message without them.
      mail << delivered.substr(delivered.find("From: "));
    }
    r.mail = Output("/usr/bin/python3 " ENVOY_DKIM_MAIL " sign " + d +
                    " rsa-sha256 relaxed/relaxed sel1 alice.test < " + d + "/plain");
    // Binding to port 0 lets the kernel pick a free UDP port, which getsockname() then reads. The
    // probe is closed so that dnsmasq can bind the same port.
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    r.port = ntohs(address.sin_port);
    close(probe);
    // One string of a TXT record holds at most 255 octets, so a longer key is split: 400
    // characters become strings of 255 and 145, joined by the comma that dnsmasq expects between
    // them.
    std::string strings;
    for (size_t at = 0; at < record.size(); at += 255) {
      strings += (at == 0 ? "" : ",") + record.substr(at, 255);
    }
    const std::string port = "--port=" + std::to_string(r.port);
    const std::string txt = "--txt-record=sel1._domainkey.alice.test," + strings;
    dnsmasq_pid = fork();
    if (dnsmasq_pid == 0) {
      freopen("/dev/null", "w", stderr);
      execl("/usr/sbin/dnsmasq", "dnsmasq", "--no-daemon", "--conf-file=/dev/null",
            "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
            port.c_str(), "--pid-file=", "--local=/test/", "--local-ttl=300", txt.c_str(),
            static_cast<char*>(nullptr));
      // _exit() skips the exit handlers inherited from the parent; exit() would remove the scratch
      // directory the parent still uses.
      _exit(127);
    }
    std::atexit(StopDnsmasq);
    // Time for dnsmasq to open its port before the first query.
    usleep(500 * 1000);
    return r;
  }();
  return made;
}

// Splitting the mail and building the proof happen before the timed loop. Copying the lines is
// inside it, for every method alike, so it cancels out when a proof is compared with its "none"
// row.
void Run(benchmark::State& state, const SenderProofSettings& settings, const std::string& mail) {
  const MessageLines original = Lines(mail);
  const SenderProof proof(settings);
  const bool dkim = settings.method == SenderProofMethod::kDkim;
  // The time of the request, as the pipeline's clock gives it: the certificates made at start
  // are valid now.
  const int64_t now = time(nullptr);
  for (auto _ : state) {
    // ParseHeaderBlock() gets a pointer to the lines, so each iteration starts from a fresh copy.
    MessageLines lines = original;
    // dkim reads the header as it came: the pipeline keeps a copy before unfolding it.
    MessageLines raw_header;
    // Copies up to the blank line, and must do so before the parse below. For other methods the
    // loop ends at once, so this copy counts as a cost of dkim alone.
    for (size_t i = 0; dkim && i < lines.size() && !lines[i].empty(); ++i) {
      raw_header.push_back(lines[i]);
    }
    MimeMessage message;
    const size_t first_body_line = message.ParseHeaderBlock(&lines);
    SenderVerdict verdict;
    proof.Check(lines, first_body_line, message, &verdict, &raw_header, nullptr, now);
    // A refused request is reported as an error with its reason, so the time of a failed check
    // does not pass for that of a full one.
    if (!verdict.allowed) state.SkipWithError(verdict.summary.c_str());
    benchmark::DoNotOptimize(verdict);
  }
}

void BM_None(benchmark::State& state) { Run(state, {}, Delivered()); }
void BM_AuthResDmarc(benchmark::State& state) {
  Run(state, {.method = SenderProofMethod::kAuthRes, .authserv_ids = "mx.gw.test"}, Delivered());
}
void BM_AuthResDkim(benchmark::State& state) {
  Run(state,
      {.method = SenderProofMethod::kAuthRes,
       .authserv_ids = "mx.gw.test",
       .require = AuthResRequirement::kDkim},
      Delivered());
}
// The baseline for BM_Smime: its multipart mail differs from Delivered(), so BM_None would not
// show the parse cost.
void BM_NoneSigned(benchmark::State& state) { Run(state, {}, Signed().mail); }
void BM_Smime(benchmark::State& state) {
  if (Signed().mail.empty()) {
    state.SkipWithError("the openssl program could not make the signed request");
    return;
  }
  Run(state, {.method = SenderProofMethod::kSmime, .smime_ca_file = Signed().ca_file},
      Signed().mail);
}

void BM_Dkim(benchmark::State& state) {
  // The first call signs the mail and starts dnsmasq here, outside the timed loop.
  if (DkimSigned().mail.empty()) {
    state.SkipWithError("python3-dkim or dnsmasq could not make the signed request");
    return;
  }
  Run(state,
      {.method = SenderProofMethod::kDkim,
       .dkim_resolver = "127.0.0.1:" + std::to_string(DkimSigned().port)},
      DkimSigned().mail);
}

// Requests are made only when a benchmark asks for them: with a filter that picks just BM_None,
// neither openssl nor dnsmasq is started.
BENCHMARK(BM_None);
BENCHMARK(BM_AuthResDmarc);
BENCHMARK(BM_AuthResDkim);
BENCHMARK(BM_NoneSigned);
BENCHMARK(BM_Smime);
BENCHMARK(BM_Dkim);

}  // namespace
}  // namespace envoy

BENCHMARK_MAIN();
