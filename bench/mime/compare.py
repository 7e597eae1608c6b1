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


def run_tool(tool, op, path):
    out = subprocess.run([tool, op, path], check=True, capture_output=True, text=True).stdout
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

        rows = []
        t_ref = best_of(3, lambda: coreutils(["base64", "-d"], b64))
        t_ours = run_tool(tool, "base64-decode", b64)
        rows.append(("base64 decode (76-char lines)", "base64 -d", b64_size, t_ref, t_ours, 2.5))
        t_ref = best_of(3, lambda: coreutils(["base64", "-w", "76"], raw))
        t_ours = run_tool(tool, "base64-encode", raw)
        rows.append(("base64 encode (76-char lines)", "base64 -w 76", SIZE, t_ref, t_ours, 1.5))
        t_ref = best_of(3, lambda: binascii.a2b_qp(encoded_qp))
        t_ours = run_tool(tool, "qp-decode", qp)
        rows.append(("quoted-printable decode", "binascii.a2b_qp", len(encoded_qp), t_ref,
                     t_ours, 3.0))
        t_ref = best_of(3, lambda: binascii.b2a_qp(body))
        t_ours = run_tool(tool, "qp-encode", text)
        rows.append(("quoted-printable encode", "binascii.b2a_qp", SIZE, t_ref, t_ours, 2.0))

    print(f"{'operation':32} {'reference':16} {'ref MB/s':>9} {'envoy MB/s':>10} "
          f"{'ratio':>6} {'goal':>5}")
    failed = False
    for name, ref, size, t_ref, t_ours, goal in rows:
        ratio = t_ref / t_ours
        failed |= ratio < goal
        print(f"{name:32} {ref:16} {size / 1e6 / t_ref:9.0f} {size / 1e6 / t_ours:10.0f} "
              f"{ratio:6.2f} {goal:5.1f}{'' if ratio >= goal else '  BELOW GOAL'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
