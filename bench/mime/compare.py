"""Side by side on the same 64 MB: coreutils base64 and Python's binascii against envoy's codecs.

Run by compare.sh. Makes the data in a scratch directory, then times:
  base64 decoding of 76-character lines: `base64 -d` against DecodeBase64Body;
  base64 encoding into 76-character lines: `base64 -w 76` against EncodeBase64Body;
  quoted-printable decoding of mail-like text: binascii.a2b_qp against DecodeQuotedPrintable;
  quoted-printable encoding of the same text: binascii.b2a_qp against EncodeQuotedPrintable.
coreutils is timed as a whole process reading a file from the page cache into /dev/null;
binascii and envoy's codecs are timed in-process around the call alone. Each figure is the best
of three runs.
"""
import binascii
import os
import random
import subprocess
import sys
import tempfile
import time

SIZE = 64 * 1024 * 1024


def best_of(n, fn):
    best = None
    for _ in range(n):
        start = time.perf_counter()
        fn()
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    return best


def mail_like_text(size):
    rng = random.Random(1)
    words = [b"<soap:Envelope>", b"<m:GetQuote>", b"symbol", b"price", b"=", b"caf\xe9",
             b"na\xefve", b"</m:GetQuote>", b"\t", b"value", b"1.0", b"xmlns:m=\"urn:x\"",
             b"r\xc3\xa9sum\xc3\xa9", b"the", b"and", b"of", b"quote", b"request"]
    chunk = bytearray()
    while len(chunk) < 1024 * 1024:
        line = b" ".join(rng.choice(words) for _ in range(rng.randint(4, 14)))
        chunk += line + b"\n"
    return (bytes(chunk) * (size // len(chunk) + 1))[:size]


def run_tool(tool, op, path, fresh=False):
    env = dict(os.environ)
    env.pop("ENVOY_FRESH_OUTPUT", None)
    if fresh:
        env["ENVOY_FRESH_OUTPUT"] = "1"
    out = subprocess.run([tool, op, path], check=True, capture_output=True, text=True,
                         env=env).stdout
    return float(out.split()[1])


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as scratch:
        raw = os.path.join(scratch, "raw.bin")
        b64 = os.path.join(scratch, "raw.b64")
        text = os.path.join(scratch, "text.txt")
        qp = os.path.join(scratch, "text.qp")
        with open(raw, "wb") as f:
            f.write(random.Random(2).randbytes(SIZE))
        subprocess.run(["base64", "-w", "76", raw], check=True, stdout=open(b64, "wb"))
        body = mail_like_text(SIZE)
        with open(text, "wb") as f:
            f.write(body)
        encoded_qp = binascii.b2a_qp(body)
        with open(qp, "wb") as f:
            f.write(encoded_qp)
        b64_text = open(b64, "rb").read()
        b64_size = len(b64_text)

        def coreutils(args, path):
            with open(path, "rb") as src, open(os.devnull, "wb") as dst:
                subprocess.run(args, stdin=src, stdout=dst, check=True)

        cases = [
            ("base64 decode (76-char lines)", "base64 -d", b64_size,
             lambda: coreutils(["base64", "-d"], b64), "base64-decode", b64, 2.5),
            ("base64 encode (76-char lines)", "base64 -w 76", SIZE,
             lambda: coreutils(["base64", "-w", "76"], raw), "base64-encode", raw, 1.5),
            ("quoted-printable decode", "binascii.a2b_qp", len(encoded_qp),
             lambda: binascii.a2b_qp(encoded_qp), "qp-decode", qp, 3.0),
            ("quoted-printable encode", "binascii.b2a_qp", SIZE,
             lambda: binascii.b2a_qp(body), "qp-encode", text, 2.0),
        ]
        rows = []
        for name, ref, size, reference, op, path, goal in cases:
            t_ref = best_of(3, reference)
            rows.append((name, ref, size, t_ref, run_tool(tool, op, path),
                         run_tool(tool, op, path, fresh=True), goal))

    # "envoy" reuses its output string between runs, as a session reuses its working strings;
    # "fresh" allocates a new one for every run (first touch of new pages included).
    print(f"{'operation':30} {'reference':16} {'ref MB/s':>8} {'envoy':>6} {'fresh':>6} "
          f"{'ratio':>6} {'fresh':>6} {'goal':>5}")
    failed = False
    for name, ref, size, t_ref, t_ours, t_fresh, goal in rows:
        ratio = t_ref / t_ours
        failed |= ratio < goal
        print(f"{name:30} {ref:16} {size / 1e6 / t_ref:8.0f} {size / 1e6 / t_ours:6.0f} "
              f"{size / 1e6 / t_fresh:6.0f} {ratio:6.2f} {t_ref / t_fresh:6.2f} {goal:5.1f}"
              f"{'' if ratio >= goal else '  BELOW GOAL'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
