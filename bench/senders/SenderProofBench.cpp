// The sender check per request: a typical request as the MTA delivers it (a dozen header
// fields, its own Received: and Authentication-Results lines, a 2 KB SOAP body), parsed as the
// pipeline parses it and checked by each proof. "none" is the parse alone: the pipeline's cost
// without a proof. Run: build/.../bench/senders/sender_proof_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "session/SenderProof.h"

namespace envoy {
namespace {

std::string Body() {
  std::string body = "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                     "<soapenv:Body><t:Echo xmlns:t=\"urn:envoy:test\"><t:text>";
  while (body.size() < 2000) body += "order line 42, quantity 7, price 19.95; ";
  return body + "</t:text></t:Echo></soapenv:Body></soapenv:Envelope>";
}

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
  std::string ca_file;
  std::string mail;
};

std::string& ScratchDirectory() {
  static std::string path;
  return path;
}

void RemoveScratchDirectory() {
  if (!ScratchDirectory().empty()) {
    std::system(("rm -rf '" + ScratchDirectory() + "'").c_str());
  }
}

const SignedRequest& Signed() {
  static const SignedRequest made = [] {
    SignedRequest r;
    char dir[] = "/tmp/envoy-sender-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return r;
    const std::string d = dir;
    ScratchDirectory() = d;
    std::atexit(RemoveScratchDirectory);
    {
      std::ofstream entity(d + "/entity", std::ios::binary);
      entity << "Content-Type: text/xml; charset=utf-8\r\nContent-Transfer-Encoding: "
                "quoted-printable\r\n\r\n"
             << Body() << "\r\n";
    }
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
    r.mail = "From: Alice <alice@alice.test>\r\nTo: <soap@gw.test>\r\nSubject: order 42\r\n"
             "Message-Id: <order42@alice.test>\r\n" +
             text.str();
    return r;
  }();
  return made;
}

void Run(benchmark::State& state, const SenderProofSettings& settings, const std::string& mail) {
  const MessageLines original = Lines(mail);
  const SenderProof proof(settings);
  for (auto _ : state) {
    MessageLines lines = original;
    MimeMessage message;
    const size_t first_body_line = message.ParseHeaderBlock(&lines);
    SenderVerdict verdict;
    proof.Check(lines, first_body_line, message, &verdict);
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
void BM_NoneSigned(benchmark::State& state) { Run(state, {}, Signed().mail); }
void BM_Smime(benchmark::State& state) {
  if (Signed().mail.empty()) {
    state.SkipWithError("the openssl program could not make the signed request");
    return;
  }
  Run(state, {.method = SenderProofMethod::kSmime, .smime_ca_file = Signed().ca_file},
      Signed().mail);
}

BENCHMARK(BM_None);
BENCHMARK(BM_AuthResDmarc);
BENCHMARK(BM_AuthResDkim);
BENCHMARK(BM_NoneSigned);
BENCHMARK(BM_Smime);

}  // namespace
}  // namespace envoy

BENCHMARK_MAIN();
