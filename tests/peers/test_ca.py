"""Test certificates for the TLS tests, made with the openssl command.

usage: /usr/bin/python3 test_ca.py DIR

Writes into DIR (all PEM):
  ca.pem                  the test CA that the tests name in "TlsCaFile"
  good.pem, good.key      server certificate for localhost, 127.0.0.1 and ::1, signed by ca.pem
  wrongname.pem/.key      signed by ca.pem, but for the name other.example only
  expired.pem/.key        for localhost, 127.0.0.1 and ::1, signed by ca.pem, expired yesterday
  rogue-ca.pem            another CA, trusted by nobody
  rogue.pem/.key          for localhost, 127.0.0.1 and ::1, signed by rogue-ca.pem
Each server certificate file holds the certificate only (the CA is not sent along).
"""

import pathlib
import subprocess
import sys

ALL_NAMES = "DNS:localhost,IP:127.0.0.1,IP:::1"


def run(*words, cwd):
    subprocess.run(["openssl", *words], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_ca(name, cwd):
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "30", "-subj",
        f"/CN=envoy {name}", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=cwd)


def make_server(name, ca, names, days, cwd):
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=cwd)
    (cwd / f"{name}.ext").write_text(
        f"subjectAltName={names}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
        "-CAcreateserial", "-out", f"{name}.pem", "-days", str(days), "-extfile",
        f"{name}.ext", cwd=cwd)


def make_all(directory):
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    make_ca("ca", directory)
    make_ca("rogue-ca", directory)
    make_server("good", "ca", ALL_NAMES, 30, directory)
    make_server("wrongname", "ca", "DNS:other.example", 30, directory)
    # A negative validity puts notAfter a day before notBefore (now): expired.
    make_server("expired", "ca", ALL_NAMES, -1, directory)
    make_server("rogue", "rogue-ca", ALL_NAMES, 30, directory)
    for key in directory.glob("*.key"):
        key.chmod(0o644)  # Dovecot's login processes read it as another user
    return directory


if __name__ == "__main__":
    make_all(sys.argv[1])
