"""The sender check's cost end to end: run_e2e_bench.py's scenarios (real Dovecot mailboxes,
envoyd, e2e_sinks' fast SOAP endpoint and SMTP sink) once per SenderProof setting, each with
requests that pass its check, beside SenderProof none.

usage: /usr/bin/python3 run_senders_e2e_bench.py SINKS_PROGRAM [STAGE...] [--runs=3]
       [--mailboxes=1,10] [--proofs=none,authres,dkim,smime] [--requests=1000]

Each STAGE is an installed tree (cmake --install BUILD --prefix STAGE; default ENVOY_STAGE).
With several, their runs are interleaved too, so that a before and an after see the same load.

Every request is from alice@alice.test and comes as the MTA delivers it: its Authentication-
Results field (authserv-id mx.gw.test, dkim=pass and dmarc=pass for alice.test) above its
Received: line, then the request of run_e2e_bench.py with a distinct text each.
- none: those requests; envoyd checks nothing.
- authres: the same requests; AuthServId mx.gw.test (dmarc=pass needed).
- dkim: the same requests, DKIM-signed by python3-dkim (rsa-sha256, a 2048-bit key,
  relaxed/relaxed) for alice.test; the key record served by dnsmasq on 127.0.0.1 with a TTL of
  300 s (DkimResolver), so one query in a run: a warm cache.
- smime: multipart/signed requests (openssl smime -sign) by alice's certificate, RSA 2048, which
  a private CA (RSA 2048, SmimeCaFile) issued.
--requests: the requests of each run, shared among the mailboxes (1,000: run_e2e_bench.py's
scenarios). envoyd's CPU time is counted in clock ticks (10 ms), so a few thousand make its
figure finer.
The settings (and the stages) take turns, run by run; each figure is the median of the runs.
Printed per scenario and setting: requests a second and the time it costs beside none (the
time per request, longer by so much), envoyd's CPU time per request (user and system, from
/proc; less disturbed by the load of a shared machine than the rate) beside none, every run's
figures, and the load average before and after.
"""

import concurrent.futures
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "bench", "e2e"))
import run_e2e_bench  # noqa: E402  (sets up the tests' modules' path)
from run_e2e_bench import Sinks, cpu_seconds, envoytest, gateway, POLLING_INTERVAL  # noqa: E402
import test_sender_proof  # noqa: E402  (dnsmasq serving the DKIM keys)

import dkim  # noqa: E402  (python3-dkim)

MTA = "mx.gw.test"
SENDER = "alice@alice.test"
PASS = (f"Authentication-Results: {MTA}; dkim=pass header.d=alice.test; "
        "dmarc=pass header.from=alice.test")
RECEIVED = (f"Received: from client.alice.test (client.alice.test [192.0.2.7]) by {MTA}; "
            "Mon, 4 Jan 2027 10:00:00 +0000")
PROOFS = ("none", "authres", "dkim", "smime")


def delivered(data):
    return f"{PASS}\r\n{RECEIVED}\r\n".encode() + data


def plain(n):
    return gateway.request(SENDER, gateway.echo(f"request {n}"),
                           encoding="base64" if n % 2 else "quoted-printable",
                           headers={"Message-Id": f"<r{n}@alice.test>"})


def make_pki(directory):
    script = """set -e
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=clients -days 2 -keyout ca.key -out ca.pem
openssl req -newkey rsa:2048 -nodes -subj /CN=alice -keyout alice.key -out alice.csr
printf 'subjectAltName=email:alice@alice.test\\nextendedKeyUsage=emailProtection\\n' > ext
openssl x509 -req -in alice.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext \
  -out alice.pem
"""
    subprocess.run(["sh", "-c", script], cwd=directory, check=True, capture_output=True)


def smime_signed(directory, n):
    data = plain(n)
    head, body = data.split(b"\r\n\r\n", 1)
    encoding = b"base64" if n % 2 else b"quoted-printable"
    entity = (b"Content-Type: text/xml; charset=utf-8\r\nContent-Transfer-Encoding: " + encoding +
              b"\r\n\r\n" + body)
    part = subprocess.run(["openssl", "smime", "-sign", "-binary", "-crlfeol", "-signer",
                           os.path.join(directory, "alice.pem"), "-inkey",
                           os.path.join(directory, "alice.key")],
                          input=entity, check=True, capture_output=True).stdout
    outer = (f"From: <{SENDER}>\r\nTo: <{gateway.GATEWAY_ADDRESS}>\r\nSubject: signed\r\n"
             f"Message-Id: <s{n}@alice.test>\r\n").encode()
    return delivered(outer + part)


def make_mails(directory, total):
    """The requests of each setting, and the values to set on each entry."""
    mails = {"none": [delivered(plain(n)) for n in range(total)]}
    mails["authres"] = mails["none"]
    keys = test_sender_proof.KeyServer(os.path.join(directory, "dkim"))
    with open(os.path.join(directory, "dkim", "rsa.key"), "rb") as f:
        key = f.read()
    signed = []
    for n in range(total):
        data = plain(n)
        signature = dkim.sign(data, b"sel1", b"alice.test", key,
                              canonicalize=(b"relaxed", b"relaxed"),
                              include_headers=[b"from", b"to", b"subject", b"message-id"])
        signed.append(delivered(signature + data))
    mails["dkim"] = signed
    pki = os.path.join(directory, "pki")
    os.makedirs(pki)
    make_pki(pki)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        mails["smime"] = list(pool.map(lambda n: smime_signed(pki, n), range(total)))
    values = {
        "none": {},
        "authres": {"AuthServId": MTA, "SenderProof": "authres"},
        "dkim": {"DkimResolver": f"127.0.0.1:{keys.port}", "SenderProof": "dkim"},
        "smime": {"SmimeCaFile": os.path.join(pki, "ca.pem"), "SenderProof": "smime"},
    }
    return mails, values, keys


def run_envoyd(sinks_program, mailboxes, mails, values):
    """Seconds from envoyd's first poll to the last reply, and envoyd's CPU seconds."""
    per_mailbox = len(mails) // len(mailboxes)
    sinks = Sinks(sinks_program)
    try:
        with gateway.Gateway() as gw:
            gw.start_peers({m: f"{m}-pw" for m in mailboxes}, smtp=False, soap=False)
            gw.install(polling_interval=POLLING_INTERVAL)
            for i, m in enumerate(mailboxes):
                gw.add_entry(m, m, soap_url=f"http://127.0.0.1:{sinks.http_port}/soap",
                             smtp_port=sinks.smtp_port, log=False)
                for name, value in values.items():
                    gw.envoyreg("set", gateway.MAPPINGS_KEY + "\\" + m, name, "sz", value)
                for data in mails[i * per_mailbox:(i + 1) * per_mailbox]:
                    gw.mail(m, data)
            with gw.run(syslog=False) as run:
                ready = run.notify.wait_for("READY=1", timeout=20)
                end = sinks.wait_for(len(mailboxes) * per_mailbox)
                cpu = cpu_seconds(run.program_pid())
                run.stop()
            return end - (ready + POLLING_INTERVAL), cpu
    finally:
        sinks.close()


def main():
    arguments = [a for a in sys.argv[1:] if not a.startswith("--")]
    options = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
    sinks_program, stages = arguments[0], arguments[1:] or [envoytest.STAGE_DIR]
    runs = int(options.get("runs", "3"))
    sizes = [int(m) for m in options.get("mailboxes", "1,10").split(",")]
    proofs = options.get("proofs", ",".join(PROOFS)).split(",")
    total = int(options.get("requests", "1000"))
    with tempfile.TemporaryDirectory(prefix="senders-bench-") as directory:
        mails, values, keys = make_mails(directory, total)
        try:
            print(f"load average at the start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} "
                  "CPUs; request sizes: " + ", ".join(
                      f"{p} {statistics.mean(len(m) for m in mails[p]):.0f} B" for p in proofs),
                  flush=True)
            for count in sizes:
                mailboxes = [f"box{i:02d}" for i in range(count)]
                name = f"{count} mailbox{'es' if count > 1 else ''} x {total // count}"
                rates = {(s, p): [] for s in stages for p in proofs}
                cpus = {(s, p): [] for s in stages for p in proofs}
                load = os.getloadavg()[0]
                for _ in range(runs):
                    for stage in stages:
                        envoytest.STAGE_DIR = stage
                        for proof in proofs:
                            elapsed, cpu = run_envoyd(sinks_program, mailboxes, mails[proof],
                                                      values[proof])
                            rates[(stage, proof)].append(total / elapsed)
                            cpus[(stage, proof)].append(1000 * cpu / total)
                print(f"{name} (load average {load:.1f} to {os.getloadavg()[0]:.1f}):")
                for stage in stages:
                    if len(stages) > 1:
                        print(f"  {stage}:")
                    none_rate = statistics.median(rates[(stage, proofs[0])])
                    none_cpu = statistics.median(cpus[(stage, proofs[0])])
                    for proof in proofs:
                        rate = statistics.median(rates[(stage, proof)])
                        cpu = statistics.median(cpus[(stage, proof)])
                        print(f"    {proof:<8}{rate:>7.0f} req/s ({100 * (none_rate / rate - 1):+5.1f} %)"
                              f"  CPU {cpu:.3f} ms/req ({100 * (cpu / none_cpu - 1):+5.1f} %)"
                              f"   runs: {', '.join(f'{r:.0f}' for r in rates[(stage, proof)])}"
                              f" req/s; {', '.join(f'{c:.3f}' for c in cpus[(stage, proof)])} ms",
                              flush=True)
            print(f"load average at the end: {os.getloadavg()[0]:.1f}")
        finally:
            keys.close()


if __name__ == "__main__":
    main()
