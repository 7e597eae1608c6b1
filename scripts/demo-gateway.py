#!/usr/bin/python3
"""The gateway's whole road on loopback, for scripts/demo.sh: starts Dovecot, an SMTP server and
a sample SOAP service, registers envoyd (-Install) in a scratch ENVOY_ROOT, configures one entry
with envoyreg, mails a quoted-printable and a base64 request into the mailbox, runs envoyd under
the stand-in service manager until both replies have arrived, and prints the replies, the
transaction log and the syslog texts. Everything runs in a scratch directory that is removed at
the end.

usage: ENVOY_STAGE=PREFIX /usr/bin/python3 scripts/demo-gateway.py
"""

import os
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("ENVOY_SOURCE_DIR", TOP)
sys.path.insert(0, os.path.join(TOP, "tests", "session"))
import gateway  # noqa: E402
import envoytest  # noqa: E402


def step(text):
    print(f"\n== {text} ==", flush=True)


def show(data):
    text = data.decode("utf-8", "replace") if isinstance(data, bytes) else data
    for line in text.replace("\r\n", "\n").split("\n"):
        print("    " + line)


def main():
    with gateway.Gateway() as gw:
        step("Start Dovecot (POP3), an SMTP server and the sample SOAP service on 127.0.0.1")
        gw.start_peers({"quotes": "quotes-secret"})
        print(f"POP3 127.0.0.1:{gw.dovecot.port}   SMTP 127.0.0.1:{gw.smtp.port}   "
              f"SOAP {gw.soap_url()}")
        print(f"ENVOY_ROOT={gw.root.path}")

        step("Register envoyd as a service and configure one entry with envoyreg")
        print("$ envoyd -Install")
        gw.install(polling_interval=2)
        print(f"$ envoyreg set '{gateway.PRODUCT_KEY}' PollingInterval dword 2")
        print("$ echo <password> | envoyreg protect      # the stored form of the password")
        gw.add_entry("Quotes", "quotes", soap_action="urn:envoy:test#Echo")
        record = ";".join(gw.entries["Quotes"])
        print(f"$ envoyreg set '{gateway.MAPPINGS_KEY}' Quotes sz '{record}'")
        print(f"$ envoyreg export '{gateway.MAPPINGS_KEY}'")
        show(gw.envoyreg("export", gateway.MAPPINGS_KEY))

        step("Mail a quoted-printable and a base64 request into the mailbox")
        qp = gateway.request("alice@client.example",
                             gateway.echo("Caf\u00e9 au lait, s'il vous pla\u00eet"),
                             subject="Echo, quoted-printable")
        b64 = gateway.request("bob@client.example", gateway.echo("\u00dcber 2 \u20ac"),
                              encoding="base64", subject="Echo, base64")
        for data in (qp, b64):
            gw.mail("quotes", data)
            show(data)

        syslog_note = envoytest.SyslogCapture.unavailable_reason()
        step("Start envoyd under the stand-in service manager"
             + ("" if syslog_note else ", with syslog captured"))
        with gw.run() as run:
            ok = gw.wait_for_replies(2, timeout=30)
            time.sleep(0.2)
            print("stopping envoyd with SIGTERM")
            status = run.stop()
            notifications = run.notify.lines()
        print(f"envoyd exited with status {status}; "
              f"{'both replies arrived' if ok else 'replies are missing'}")

        step("What envoyd told the service manager (sd_notify, in order)")
        for line in notifications:
            print(f"    {line}")

        step("The replies, as the SMTP server received them")
        for reply in gw.replies():
            print(f"-- from <{reply['from']}> to {', '.join('<%s>' % r for r in reply['to'])}")
            show(reply["data"])

        step(f"The transaction log {gw.log_path('Quotes')} (verbose)")
        show(gw.transaction_log("Quotes") or b"(none)")

        step("What envoyd reported to syslog")
        if syslog_note:
            print(f"({syslog_note})")
        else:
            for message in gw.syslog.messages():
                print(f"    <{message.priority}> {message.ident}[{message.pid}]: {message.text}")
        return 0 if ok and status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
