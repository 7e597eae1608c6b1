"""Differential tests: envoy's transfer encodings against Python's base64, binascii and quopri.

Run by Debian's /usr/bin/python3 with the path of mime_codec_helper as its argument. Thousands
of generated inputs go to the helper in one run; each answer is compared with what the
standard library makes of the same input.

For input that follows RFC 2045 both decoders must agree byte for byte with Python. The
helper gets a body as the lines a mail reader would see (line ends removed); the decoder ends
every line that is not a soft break with CR LF, so Python's LF line ends are compared as CR LF.
"""
import base64
import binascii
import quopri
import random
import struct
import subprocess
import sys
import unittest

HELPER = None
ROUNDS = 3000


def run_helper(requests):
    """requests: list of (op, [pieces]); returns list of (ok, output)."""
    chunks = []
    for op, pieces in requests:
        chunks.append(op.encode() + struct.pack("<I", len(pieces)))
        for piece in pieces:
            chunks.append(struct.pack("<I", len(piece)) + piece)
    out = subprocess.run([HELPER], input=b"".join(chunks), capture_output=True, check=True,
                         timeout=120).stdout
    answers, pos = [], 0
    for _ in requests:
        ok = out[pos:pos + 1] == b"1"
        (n,) = struct.unpack("<I", out[pos + 1:pos + 5])
        answers.append((ok, out[pos + 5:pos + 5 + n]))
        pos += 5 + n
    assert pos == len(out), "helper wrote more than it was asked for"
    return answers


def random_octets(rng, limit):
    return rng.randbytes(rng.randint(0, limit))


def mail_text(rng):
    """Text lines (any octet but CR and LF) joined by LF and ending in LF."""
    lines = []
    for _ in range(rng.randint(0, 12)):
        kind = rng.random()
        if kind < 0.4:
            alphabet = b"abc xyz<>/=\t.\xe9\xc3\xa9"
            line = bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 200)))
        else:
            line = bytes(b for b in rng.randbytes(rng.randint(0, 120)) if b not in b"\r\n")
        lines.append(line)
    return b"".join(line + b"\n" for line in lines)


def hand_made_qp(rng):
    """Quoted-printable text written directly: safe characters, escapes in either case,
    blanks inside lines, soft breaks, lines of at most 76 characters."""
    safe = bytes(c for c in range(33, 127) if c != ord("="))
    lines = []
    for _ in range(rng.randint(1, 10)):
        items, length = [], 0
        while length < rng.randint(0, 72):
            r = rng.random()
            if r < 0.2:
                hexdigits = "0123456789ABCDEF" if rng.random() < 0.5 else "0123456789abcdef"
                item = ("=" + rng.choice(hexdigits) + rng.choice(hexdigits)).encode()
            elif r < 0.3 and items:
                item = rng.choice([b" ", b"\t"])
            else:
                item = bytes([rng.choice(safe)])
            items.append(item)
            length += len(item)
        line = b"".join(items).rstrip(b" \t")
        if rng.random() < 0.3:
            line += b"="
        lines.append(line)
    return lines


def split_lf(text):
    """The lines of an LF-terminated text (the final LF ends the last line)."""
    assert text.endswith(b"\n") or not text
    return text.split(b"\n")[:-1] if text else []


def split_crlf(text):
    lines = text.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return lines


def canonical_breaks(octets):
    """Every line break as the encoder treats it (CR LF, LF CR, CR, LF) as CR LF."""
    out, i = bytearray(), 0
    while i < len(octets):
        c = octets[i:i + 1]
        if c in (b"\r", b"\n"):
            nxt = octets[i + 1:i + 2]
            if nxt in (b"\r", b"\n") and nxt != c:
                i += 1
            out += b"\r\n"
        else:
            out += c
        i += 1
    return bytes(out)


class Base64Differential(unittest.TestCase):
    def test_decode_agrees_with_python(self):
        rng = random.Random(1)
        cases, requests = [], []
        for _ in range(ROUNDS):
            data = random_octets(rng, 1500)
            text = base64.b64encode(data)
            cut = 76 if rng.random() < 0.5 else rng.randint(1, 80)
            lines = [text[i:i + cut] for i in range(0, len(text), cut)]
            cases.append((data, text))
            requests.append(("b", lines))
            requests.append(("d", [text]))
        answers = run_helper(requests)
        for k, (data, text) in enumerate(cases):
            for ok, out in answers[2 * k:2 * k + 2]:
                self.assertTrue(ok, text[:80])
                self.assertEqual(out, base64.b64decode(text, validate=True))
                self.assertEqual(out, binascii.a2b_base64(text))
                self.assertEqual(out, data)

    def test_encode_agrees_with_python(self):
        rng = random.Random(2)
        datas = [random_octets(rng, 1500) for _ in range(ROUNDS)]
        datas += [b"x" * n for n in (0, 1, 2, 3, 55, 56, 57, 58, 114, 171)]
        requests = []
        for data in datas:
            requests += [("e", [data]), ("B", [data])]
        answers = run_helper(requests)
        for k, data in enumerate(datas):
            (ok1, flat), (ok2, body) = answers[2 * k], answers[2 * k + 1]
            self.assertEqual(flat, base64.b64encode(data))
            expected = base64.encodebytes(data).replace(b"\n", b"\r\n")
            if len(flat) % 76 != 0:
                expected = expected[:-2]
            self.assertEqual(body, expected, len(data))

    def test_invalid_text_is_refused_like_python(self):
        rng = random.Random(3)
        requests, texts = [], []
        for _ in range(ROUNDS):
            text = bytearray(base64.b64encode(rng.randbytes(rng.randint(1, 60))))
            pos = rng.randrange(len(text))
            text[pos] = rng.choice(b" \r\n\x00\x80-_.!*")
            texts.append(bytes(text))
            requests.append(("d", [bytes(text)]))
        for text, (ok, out) in zip(texts, run_helper(requests)):
            self.assertFalse(ok, text)
            self.assertEqual(out, b"")
            with self.assertRaises(binascii.Error):
                base64.b64decode(text, validate=True)


class QuotedPrintableDifferential(unittest.TestCase):
    def test_decode_agrees_with_python_encoders(self):
        rng = random.Random(4)
        cases, requests = [], []
        for _ in range(ROUNDS):
            data = mail_text(rng)
            for encoded in (binascii.b2a_qp(data), quopri.encodestring(data),
                            binascii.b2a_qp(data, quotetabs=True)):
                cases.append((data, encoded))
                requests.append(("q", split_lf(encoded)))
        for (data, encoded), (ok, out) in zip(cases, run_helper(requests)):
            self.assertTrue(ok)
            self.assertEqual(out, binascii.a2b_qp(encoded).replace(b"\n", b"\r\n"), encoded)
            self.assertEqual(out, quopri.decodestring(encoded).replace(b"\n", b"\r\n"))
            self.assertEqual(out, data.replace(b"\n", b"\r\n"))

    def test_decode_agrees_on_hand_made_text(self):
        rng = random.Random(5)
        bodies = [hand_made_qp(rng) for _ in range(ROUNDS)]
        answers = run_helper([("q", lines) for lines in bodies])
        for lines, (ok, out) in zip(bodies, answers):
            # Line by line, since an escape may stand for CR or LF itself.
            self.assertTrue(ok)
            for decode in (binascii.a2b_qp, quopri.decodestring):
                expected = b"".join(decode(line) + (b"" if line.endswith(b"=") else b"\r\n")
                                    for line in lines)
                self.assertEqual(out, expected, lines)

    def test_python_reads_what_the_encoder_writes(self):
        rng = random.Random(6)
        datas = []
        for _ in range(ROUNDS):
            datas.append(random_octets(rng, 800) if rng.random() < 0.5 else mail_text(rng))
        answers = run_helper([("Q", [data]) for data in datas])
        decode_again = []
        for data, (ok, encoded) in zip(datas, answers):
            for line in encoded.split(b"\r\n"):
                self.assertLessEqual(len(line), 76)
                self.assertFalse(line.endswith((b" ", b"\t")), line)
                self.assertTrue(all(32 <= c < 127 or c == 9 for c in line), line)
            self.assertEqual(binascii.a2b_qp(encoded), canonical_breaks(data), data)
            self.assertEqual(quopri.decodestring(encoded), canonical_breaks(data), data)
            decode_again.append(("q", split_crlf(encoded)))
        # And back through envoy's own decoder: the same octets, every line ended by CR LF.
        for data, (ok, out) in zip(datas, run_helper(decode_again)):
            expected = canonical_breaks(data)
            if expected and not expected.endswith(b"\r\n"):
                expected += b"\r\n"
            self.assertEqual(out, expected)


if __name__ == "__main__":
    HELPER = sys.argv.pop(1)
    unittest.main()
