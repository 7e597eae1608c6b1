#!/usr/bin/env bash
# The gateway on a local demo setup, in a scratch directory that is removed at the end:
#   1. installs the packages, builds envoy and installs it into a scratch prefix;
#   2. registers envoyd as a service in a scratch ENVOY_ROOT (envoyd -Install);
#   3. starts it under envoy's stand-in service manager, which shows the sd_notify messages,
#      sends it a request it does not accept (SIGHUP) and stops it with SIGTERM;
#   4. shows what envoyd logged. As root its syslog messages are captured in a private mount
#      namespace (bubblewrap); otherwise a local run shows its texts on standard output.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

step() { printf '\n== %s ==\n' "$*"; }

bash scripts/install-deps.sh

step "Build and install into a scratch prefix"
scratch=$(mktemp -d /tmp/envoy-demo-XXXXXX)
listener=""
cleanup() {
  [ -z "$listener" ] || kill "$listener" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/demo -j "$(nproc)"
cmake --install build/demo --prefix "$scratch/prefix" >/dev/null
envoyd=$scratch/prefix/bin/envoyd
echo "installed $envoyd"

export ENVOY_ROOT=$scratch/root
step "Register envoyd as a service (ENVOY_ROOT=$ENVOY_ROOT)"
echo "\$ envoyd -Install"
"$envoyd" -Install
echo "-- $ENVOY_ROOT/etc/systemd/system/envoyd.service:"
cat "$ENVOY_ROOT/etc/systemd/system/envoyd.service"
if [ -x "$scratch/prefix/bin/envoyreg" ]; then
  echo "-- the registration in the settings store:"
  "$scratch/prefix/bin/envoyreg" export 'HKEY_CLASSES_ROOT\AppID' || true
fi

envoyreg=$scratch/prefix/bin/envoyreg
if [ -x "$envoyreg" ]; then
  step "Configure: poll every 5 seconds; one mailbox in service, one parked (Enabled 0)"
  product='HKEY_LOCAL_MACHINE\SOFTWARE\Corvane Software\Corvane SOAP Mail Server\1.0'
  # The password is stored only in protected form; it goes to envoyreg on standard input.
  password=$(printf '%s\n' 'demo-secret' | "$envoyreg" protect)
  record() { # host;port;mailbox;password;url;action;smtp;port;client;address;enabled;log;...
    echo "127.0.0.1;110;$1;$password;http://127.0.0.1:8080/soap;urn:demo;127.0.0.1;25;gw.example;gw@example.org;$2;$scratch/$1.log;1;0;;"
  }
  "$envoyreg" set "$product" PollingInterval dword 5
  "$envoyreg" set "$product\Mappings" "Demo mailbox" sz "$(record demo 1)"
  "$envoyreg" set "$product\Mappings" "Parked mailbox" sz "$(record parked 0)"
  "$envoyreg" query "$product\Mappings"
fi

manager=(/usr/bin/python3 "$top/tools/envoy-service-manager" --send SIGHUP@0.5 --stop-after 1.5)
if [ "$(id -u)" -eq 0 ] && command -v bwrap >/dev/null; then
  step "Start envoyd under the stand-in service manager, with syslog captured"
  log_socket=$scratch/log.sock
  syslog_file=$scratch/syslog.txt
  # A /dev/log of our own: each datagram is one syslog message, kept one per line.
  /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "a") as out:
    while True:
        out.write(s.recv(65536).decode("utf-8", "replace").rstrip("\n") + "\n")
        out.flush()
' "$log_socket" "$syslog_file" &
  listener=$!
  for _ in $(seq 50); do [ -S "$log_socket" ] && break; sleep 0.1; done
  # The service manager runs inside the namespace too, so its SIGTERM reaches envoyd itself.
  bwrap --bind / / --dev /dev --bind "$log_socket" /dev/log -- "${manager[@]}" -- "$envoyd"
  sleep 0.2
  step "What envoyd logged (syslog datagrams as sent: <priority>time ident[pid]: text)"
  cat "$syslog_file"
else
  step "Start envoyd under the stand-in service manager"
  echo "(not root: syslog cannot be captured here, so the service's log is not shown)"
  "${manager[@]}" -- "$envoyd"
  step "A local run (not started by a service manager): its texts go to standard output"
  "$envoyd" &
  pid=$!
  sleep 1
  kill -TERM "$pid"
  wait "$pid"
fi
step "Done"
