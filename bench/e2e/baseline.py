"""The benchmark's yardstick: the gateway's work done by a plain Python script, one request after
another, with the standard library's poplib, http.client and smtplib.

usage: /usr/bin/python3 baseline.py POP_PORT SOAP_PORT SMTP_PORT MAILBOX:PASSWORD...

For each mailbox in turn: log in, retrieve and delete every waiting message, quit; then for each
message: parse it, decode its body, POST it to the SOAP endpoint, and mail the answer back in the
request's transfer encoding. Prints the number of replies sent.
"""

import base64
import email
import email.policy
import http.client
import poplib
import quopri
import smtplib
import sys


def process(raw, soap_port, smtp_port):
    message = email.message_from_bytes(raw, policy=email.policy.compat32)
    body = message.get_payload(decode=True)
    charset = message.get_content_charset() or "us-ascii"
    connection = http.client.HTTPConnection("127.0.0.1", soap_port)
    connection.request("POST", "/soap", body=body, headers={
        "Content-Type": f'text/xml; charset="{charset}"', "SOAPAction": ""})
    response = connection.getresponse()
    answer = response.read()
    content_type = response.getheader("Content-Type", "text/xml")
    connection.close()
    if message.get("Content-Transfer-Encoding", "").lower() == "base64":
        encoding, encoded = "BASE64", base64.encodebytes(answer).replace(b"\n", b"\r\n")
    else:
        encoding = "QUOTED-PRINTABLE"
        encoded = quopri.encodestring(answer).replace(b"\n", b"\r\n")
    sender = email.utils.parseaddr(message.get("Reply-To") or message.get("From"))[1]
    reply = (f"To: <{sender}>\r\nFrom: <soap@gateway.example>\r\n"
             f"In-Reply-To: {message.get('Message-Id', '')}\r\nMIME-Version: 1.0\r\n"
             f"Content-Type: {content_type}\r\nContent-Transfer-Encoding: {encoding}\r\n"
             f"Subject: {message.get('Subject', '')}\r\n\r\n").encode() + encoded
    with smtplib.SMTP("127.0.0.1", smtp_port, local_hostname="gateway.example") as smtp:
        smtp.sendmail("soap@gateway.example", [sender], reply)


def main():
    pop_port, soap_port, smtp_port = (int(a) for a in sys.argv[1:4])
    sent = 0
    for account in sys.argv[4:]:
        user, password = account.split(":", 1)
        pop = poplib.POP3("127.0.0.1", pop_port)
        pop.user(user)
        pop.pass_(password)
        count, _ = pop.stat()
        messages = []
        for number in range(1, count + 1):
            _, lines, _ = pop.retr(number)
            messages.append(b"\r\n".join(lines) + b"\r\n")
            pop.dele(number)
        pop.quit()
        for raw in messages:
            process(raw, soap_port, smtp_port)
            sent += 1
    print(sent)


if __name__ == "__main__":
    main()
