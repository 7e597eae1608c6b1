// Cost of TLS per connection: each client beside itself over plain TCP, against the same real
// peers (Dovecot with a pop3s listener and STLS, aiosmtpd plain, with implicit TLS and with
// STARTTLS, the spyne SOAP service over HTTP and HTTPS), certificates from the test CA.
// Prints the median and the mean time per conversation, and the throughput of one large POP3
// message plain and over TLS.
//
// usage: bench_net_tls [conversations]   (default 40; needs the test peers and openssl)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "net/Pop3Client.h"
#include "net/SmtpClient.h"
#include "net/SoapExchange.h"
#include "net/TlsContext.h"
#include "tests/peers/PeerProcess.h"

namespace {

using envoy::testing::AddMaildirMessage;
using envoy::testing::PeerProcess;
using envoy::testing::ReadWholeFile;
using envoy::testing::ScratchDirectory;
using Clock = std::chrono::steady_clock;

std::string Body(size_t size) {
  std::string text = "From: <sender@example.com>\r\nSubject: bench\r\n\r\n";
  while (text.size() < size) text += "<item>0123456789 abcdefghijklmnopqrstuvwxyz</item>\r\n";
  return text;
}

// Runs `one` n times; prints median and mean in ms; returns the median.
double Time(const char* name, int n, const std::function<bool()>& one) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    if (!one()) {
      fprintf(stderr, "%s: conversation failed\n", name);
      exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / n;
  printf("%-34s %9.2f %9.2f\n", name, ms[ms.size() / 2], mean);
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 40;
  ScratchDirectory scratch;
  std::string certs = scratch.path() + "/certs";
  if (!envoy::testing::MakeTestCertificates(certs)) {
    fprintf(stderr, "could not make the test certificates\n");
    return 1;
  }
  envoy::SetTlsCaFile(certs + "/ca.pem");
  std::string pair = certs + "/good.pem:" + certs + "/good.key";

  PeerProcess dovecot, smtp, smtps, starttls, soap, soaps;
  std::string error;
  std::string dir = scratch.path();
  if (!dovecot.Start("dovecot_peer.py", dir + "/dovecot", {"--tls=" + pair, "alice:alice-secret"},
                     &error) ||
      !smtp.Start("smtp_peer.py", dir + "/smtp", {}, &error) ||
      !smtps.Start("smtp_peer.py", dir + "/smtps", {"--tls=" + pair}, &error) ||
      !starttls.Start("smtp_peer.py", dir + "/starttls", {"--starttls=" + pair}, &error) ||
      !soap.Start("soap_peer.py", dir + "/soap", {}, &error) ||
      !soaps.Start("soap_peer.py", dir + "/soaps", {"--tls=" + pair}, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const std::string maildir = dir + "/dovecot/mail/alice";
  const std::string pop_plain = std::to_string(dovecot.port());
  const std::string pop_tls = ReadWholeFile(dir + "/dovecot/pop3s.port");
  const std::string message = Body(10 * 1024);

  printf("%-34s %9s %9s\n", "conversation (10 KB message)", "median ms", "mean ms");
  // Each series uses one client object, as a mailbox session does: after the first
  // conversation, TLS resumes the session instead of a full handshake. "(new client)" rows make
  // a new object per conversation: a full handshake every time.
  envoy::Pop3Client pop_client;
  auto pop = [&](const std::string& host, const std::string& port, bool fresh = false) {
    return [&, host, port, fresh] {
      if (!AddMaildirMessage(maildir, message)) return false;
      envoy::Pop3Client other;
      envoy::Pop3Client& client = fresh ? other : pop_client;
      return client.Connect(host, port, "alice", "alice-secret") && client.Messages().size() == 1;
    };
  };
  double p0 = Time("POP3 plain", n, pop("localhost", pop_plain));
  double p1 = Time("POP3 pop3s://", n, pop("pop3s://localhost", pop_tls));
  double p2 = Time("POP3 pop3+starttls://", n, pop("pop3+starttls://localhost", pop_plain));
  Time("POP3 pop3s:// (new client)", n, pop("pop3s://localhost", pop_tls, true));

  envoy::SmtpClient smtp_client;
  auto mail = [&](const std::string& host, int port, bool fresh = false) {
    return [&, host, port, fresh] {
      envoy::SmtpClient other;
      envoy::SmtpClient& client = fresh ? other : smtp_client;
      return client.SendMail(host, std::to_string(port), "gateway@example.org", "bob@example.com",
                             "gateway.example.org", message);
    };
  };
  double s0 = Time("SMTP plain", n, mail("localhost", smtp.port()));
  double s1 = Time("SMTP smtps://", n, mail("smtps://localhost", smtps.port()));
  double s2 = Time("SMTP smtp+starttls://", n, mail("smtp+starttls://localhost", starttls.port()));
  Time("SMTP smtps:// (new client)", n, mail("smtps://localhost", smtps.port(), true));

  std::string envelope =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soapenv:Envelope "
      "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:t=\"urn:envoy:test\">"
      "<soapenv:Body><t:Echo><t:text>" +
      std::string(10 * 1024, 'q') + "</t:text></t:Echo></soapenv:Body></soapenv:Envelope>";
  envoy::HttpClient http;
  envoy::SoapExchange exchange(&http);
  auto call = [&](const std::string& url) {
    return [&, url] {
      std::string response, type, charset, detail;
      return exchange.Call(url, "Echo", "utf-8", envelope, &response, &type, &charset, &detail);
    };
  };
  double h0 =
      Time("SOAP http://", n, call("http://localhost:" + std::to_string(soap.port()) + "/s"));
  double h1 =
      Time("SOAP https://", n, call("https://localhost:" + std::to_string(soaps.port()) + "/s"));

  printf(
      "\nTLS cost per conversation (median): POP3 %+.2f ms (STLS %+.2f), SMTP %+.2f ms "
      "(STARTTLS %+.2f), SOAP %+.2f ms; all three %+.2f ms per request\n",
      p1 - p0, p2 - p0, s1 - s0, s2 - s0, h1 - h0, (p1 - p0) + (s1 - s0) + (h1 - h0));

  // Throughput: one 32 MB message.
  std::string big = Body(32u << 20);
  for (const auto& [name, host, port] :
       {std::tuple{"POP3 plain, 1 x 32 MB", "localhost", pop_plain},
        std::tuple{"POP3 pop3s://, 1 x 32 MB", "pop3s://localhost", pop_tls}}) {
    if (!AddMaildirMessage(maildir, big)) return 1;
    envoy::Pop3Client client;
    auto start = Clock::now();
    if (!client.Connect(host, port, "alice", "alice-secret")) return 1;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    printf("%-34s %9.3f s %8.1f MB/s\n", name, seconds, 32.0 / seconds);
  }
  return 0;
}
