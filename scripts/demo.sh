#!/usr/bin/env bash
# The gateway's whole road on a local demo setup, in scratch directories removed at the end:
#   1. installs the packages, builds envoy and installs it into a scratch prefix;
#   2. starts Dovecot (POP3), an SMTP server and a sample SOAP service on 127.0.0.1;
#   3. registers envoyd (envoyd -Install) in a scratch ENVOY_ROOT and configures one entry with
#      envoyreg;
#   4. mails a quoted-printable and a base64 request into the mailbox;
#   5. starts envoyd under envoy's stand-in service manager, waits for the replies, stops it;
#   6. prints the replies, the transaction log and what envoyd reported to syslog (captured in a
#      private mount namespace with bubblewrap when run as root).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

step() { printf '\n== %s ==\n' "$*"; }

bash scripts/install-deps.sh

step "Build and install into a scratch prefix"
scratch=$(mktemp -d /tmp/envoy-demo-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/demo -j "$(nproc)"
cmake --install build/demo --prefix "$scratch/prefix" >/dev/null
echo "installed $scratch/prefix/bin/envoyd"

ENVOY_STAGE=$scratch/prefix ENVOY_SOURCE_DIR=$top /usr/bin/python3 scripts/demo-gateway.py
step "Done"
