"""DKIM test mails for envoy's verifier, signed by python3-dkim (run by /usr/bin/python3).

    dkim_mail.py keys DIR       makes DIR/rsa.key (2048 bits) and DIR/ed25519.key, and prints
                                each key's DNS TXT record value, one line each: "rsa VALUE",
                                "ed25519 VALUE"
    dkim_mail.py sign DIR ALGORITHM CANONICALIZATION SELECTOR DOMAIN [length]
                                signs the mail on standard input (CR LF lines) and writes it,
                                DKIM-Signature first, on standard output; ALGORITHM rsa-sha256
                                or ed25519-sha256, CANONICALIZATION header/body (relaxed/simple);
                                "length" adds an l= tag
"""
import base64
import os
import subprocess
import sys

import dkim
import nacl.signing


def keys(directory):
    rsa = os.path.join(directory, "rsa.key")
    subprocess.run(["openssl", "genrsa", "-traditional", "-out", rsa, "2048"], check=True,
                   capture_output=True)
    der = subprocess.run(["openssl", "rsa", "-in", rsa, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    print("rsa v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode())
    seed = nacl.signing.SigningKey.generate()
    with open(os.path.join(directory, "ed25519.key"), "wb") as f:
        f.write(base64.b64encode(bytes(seed)))
    print("ed25519 v=DKIM1; k=ed25519; p=" + base64.b64encode(bytes(seed.verify_key)).decode())


def sign(directory, algorithm, canonicalization, selector, domain, length=False):
    mail = sys.stdin.buffer.read()
    name = "ed25519.key" if algorithm.startswith("ed25519") else "rsa.key"
    with open(os.path.join(directory, name), "rb") as f:
        key = f.read()
    header, body = canonicalization.split("/")
    signature = dkim.sign(mail, selector.encode(), domain.encode(), key,
                          canonicalize=(header.encode(), body.encode()),
                          signature_algorithm=algorithm.encode(),
                          include_headers=[b"from", b"to", b"subject", b"message-id"],
                          length=length)
    sys.stdout.buffer.write(signature + mail)


if __name__ == "__main__":
    if sys.argv[1] == "keys":
        keys(sys.argv[2])
    else:
        sign(*sys.argv[2:7], length=len(sys.argv) > 7 and sys.argv[7] == "length")
