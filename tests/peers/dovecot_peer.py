"""Launcher: Dovecot POP3 on 127.0.0.1 in a scratch directory.

usage: /usr/bin/python3 dovecot_peer.py DIR USER:PASSWORD...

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
protocols = pop3
listen = 127.0.0.1
base_dir = {dir}/run
state_dir = {dir}/state
log_path = {dir}/dovecot.log
ssl = no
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
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            return s.recv(64).startswith(b"+OK")
    except OSError:
        return False


def unblock_stop_signals():
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGTERM, signal.SIGINT])


def main():
    # Stop requests are taken with sigtimedwait, never in a handler.
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM, signal.SIGINT])
    directory = pathlib.Path(sys.argv[1]).resolve()
    users = [a.split(":", 1) for a in sys.argv[2:]]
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
        (directory / "dovecot.conf").write_text(CONFIG.format(dir=directory, port=port))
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

    print(f"READY {port}", flush=True)
    while process.poll() is None:
        if signal.sigtimedwait([signal.SIGTERM, signal.SIGINT], 0.5) is not None:
            process.kill()  # the master would take a second to stop its children
            process.wait()
            sys.exit(0)
    sys.exit("dovecot ended")


if __name__ == "__main__":
    main()
