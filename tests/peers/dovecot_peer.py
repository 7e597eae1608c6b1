"""Launcher: Dovecot POP3 on 127.0.0.1 in a scratch directory.

usage: /usr/bin/python3 dovecot_peer.py DIR [--tls=CERT:KEY] [--host=ADDRESS] [--imap] [--lmtp]
       [--oauth2=INTROSPECTION_URL [--mechanisms=xoauth2,oauthbearer]] USER:PASSWORD...

With --tls, Dovecot runs with `ssl = required` and the given certificate: the plain listener
offers STLS, and a pop3s listener (TLS from the first byte) runs on a second ephemeral port,
written to DIR/pop3s.port before READY. --host listens on another local address than 127.0.0.1
(::1 for the IPv6 tests). --imap serves IMAP beside POP3 over the same maildirs: its plain
listener's port goes to DIR/imap.port (with --tls it offers STARTTLS) and, with --tls, an imaps
listener's to DIR/imaps.port. IDLE reports new mail at once (inotify, checked every second
besides). --lmtp takes mail by LMTP on the socket DIR/lmtp (open to every user), for an MTA to
deliver into the maildirs; a recipient's local part names the user.

--oauth2 makes the passdb Dovecot's oauth2 driver: logins are by SASL XOAUTH2 and OAUTHBEARER
only (--mechanisms names which of the two are offered; default both), and each token is
validated by RFC 7662 introspection: POST token=... to INTROSPECTION_URL (credentials for the
endpoint go in the URL), which must answer {"active": true, "username": USER} for USER to log
in (the passwords given are then not used). The driver's settings are DIR/dovecot-oauth2.conf.ext.

Writes DIR/dovecot.conf, DIR/users and a maildir DIR/mail/USER for each user, starts
`dovecot -F` on an ephemeral port, prints "READY <port>" once the port answers, and runs until
it gets SIGTERM, which kills Dovecot at once. Mail is owned by nobody; messages that tests add
to DIR/mail/USER/new must be readable and the folders are writable by everyone. Every folder
above DIR must be searchable by other users (a mkdtemp folder is 0700: chmod it 0755), since
Dovecot's auth process (user dovecot) reads DIR/users.
"""

import os
import pathlib
import signal
import socket
import subprocess
import sys
import time

CONFIG = """\
protocols = {protocols}
listen = {host}
base_dir = {dir}/run
state_dir = {dir}/state
log_path = {dir}/dovecot.log
{ssl}
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
first_valid_uid = 1
mail_location = maildir:{dir}/mail/%u
pop3_uidl_format = %f
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {dir}/users
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home={dir}/home/%u
}}
service pop3-login {{
  inet_listener pop3 {{
    address = {host}
    port = {port}
  }}
  inet_listener pop3s {{
    address = {host}
    port = {pop3s_port}
    ssl = {pop3s_ssl}
  }}
}}
{imap}{lmtp}service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
"""


IMAP = """\
mailbox_idle_check_interval = 1 secs
service imap-login {{
  inet_listener imap {{
    address = {host}
    port = {imap_port}
  }}
  inet_listener imaps {{
    address = {host}
    port = {imaps_port}
    ssl = {pop3s_ssl}
  }}
}}
"""

LMTP = """\
service lmtp {{
  unix_listener {dir}/lmtp {{
    mode = 0666
  }}
}}
protocol lmtp {{
  auth_username_format = %Ln
}}
"""

OAUTH2_PASSDB = """\
passdb {{
  driver = oauth2
  mechanisms = {mechanisms}
  args = {dir}/dovecot-oauth2.conf.ext
}}
"""

OAUTH2_SETTINGS = """\
introspection_mode = post
introspection_url = {url}
force_introspection = yes
username_attribute = username
active_attribute = active
active_value = true
"""

HOST = "127.0.0.1"


def free_port():
    with socket.socket(socket.AF_INET6 if ":" in HOST else socket.AF_INET) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def answers(port):
    try:
        with socket.create_connection((HOST, port), timeout=0.5) as s:
            return s.recv(64).startswith(b"+OK")
    except OSError:
        return False


def unblock_stop_signals():
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGTERM, signal.SIGINT])


def main():
    # Stop requests are taken with sigtimedwait, never in a handler.
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM, signal.SIGINT])
    directory = pathlib.Path(sys.argv[1]).resolve()
    global HOST
    tls = [a.split("=", 1)[1] for a in sys.argv[2:] if a.startswith("--tls=")]
    HOST = next((a.split("=", 1)[1] for a in sys.argv[2:] if a.startswith("--host=")), HOST)
    imap = "--imap" in sys.argv[2:]
    lmtp = "--lmtp" in sys.argv[2:]
    users = [a.split(":", 1) for a in sys.argv[2:] if not a.startswith("--")]
    oauth2 = next((a.split("=", 1)[1] for a in sys.argv[2:] if a.startswith("--oauth2=")), None)
    mechanisms = next((a.split("=", 1)[1] for a in sys.argv[2:]
                       if a.startswith("--mechanisms=")), "xoauth2,oauthbearer").replace(",", " ")
    if tls:
        cert, key = tls[0].split(":", 1)
        ssl = (f"ssl = required\nssl_cert = <{cert}\nssl_key = <{key}\n"
               "ssl_min_protocol = TLSv1.2")
    else:
        ssl = "ssl = no"
    directory.mkdir(parents=True, exist_ok=True)
    os.chmod(directory, 0o755)  # the auth process (user dovecot) reads the users file
    for sub in ("run", "state", "home"):
        (directory / sub).mkdir(exist_ok=True)
    (directory / "home").chmod(0o777)
    with open(directory / "users", "w") as f:
        for user, password in users:
            f.write(f"{user}:{{PLAIN}}{password}\n")
    os.chmod(directory / "users", 0o644)
    for user, _ in users:
        maildir = directory / "mail" / user
        for sub in ("", "new", "cur", "tmp"):
            (maildir / sub).mkdir(parents=True, exist_ok=True)
            os.chmod(maildir / sub, 0o777)
        os.chmod(directory / "mail", 0o755)

    for attempt in range(5):
        port = free_port()
        pop3s_port = free_port() if tls else 0
        imap_port = free_port() if imap else 0
        imaps_port = free_port() if imap and tls else 0
        imap_section = IMAP.format(host=HOST, imap_port=imap_port, imaps_port=imaps_port,
                                   pop3s_ssl="yes" if tls else "no") if imap else ""
        config = CONFIG.format(
            dir=directory, host=HOST, port=port, ssl=ssl, pop3s_port=pop3s_port,
            pop3s_ssl="yes" if tls else "no", imap=imap_section,
            lmtp=LMTP.format(dir=directory) if lmtp else "",
            protocols=" ".join(["pop3"] + ["imap"] * imap + ["lmtp"] * lmtp))
        if oauth2:
            settings = directory / "dovecot-oauth2.conf.ext"
            settings.write_text(OAUTH2_SETTINGS.format(url=oauth2))
            os.chmod(settings, 0o644)  # read by the auth process
            start = config.index("passdb {")
            end = config.index("}\n", start) + 2
            config = (config[:start] +
                      OAUTH2_PASSDB.format(mechanisms=mechanisms, dir=directory) + config[end:])
            config = config.replace("auth_mechanisms = plain login",
                                    f"auth_mechanisms = {mechanisms}")
        (directory / "dovecot.conf").write_text(config)
        process = subprocess.Popen(["dovecot", "-F", "-c", str(directory / "dovecot.conf")],
                                   stdin=subprocess.DEVNULL, preexec_fn=unblock_stop_signals)
        deadline = time.monotonic() + 10
        while process.poll() is None and time.monotonic() < deadline and not answers(port):
            time.sleep(0.02)
        if process.poll() is None and answers(port):
            break
        if process.poll() is None:
            process.kill()
        process.wait()
    else:
        sys.exit("dovecot did not start")

    if tls:
        (directory / "pop3s.port").write_text(f"{pop3s_port}\n")
    if imap:
        (directory / "imap.port").write_text(f"{imap_port}\n")
    if imap and tls:
        (directory / "imaps.port").write_text(f"{imaps_port}\n")
    print(f"READY {port}", flush=True)
    while process.poll() is None:
        if signal.sigtimedwait([signal.SIGTERM, signal.SIGINT], 0.5) is not None:
            process.kill()  # the master would take a second to stop its children
            process.wait()
            sys.exit(0)
    sys.exit("dovecot ended")


if __name__ == "__main__":
    main()
