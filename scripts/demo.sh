#!/usr/bin/env bash
# The gateway's whole road on a local demo setup, in scratch directories removed at the end:
#   1. installs the packages, builds envoy in a scratch build tree (about 480 MB, with ccache
#      when it is installed, so that a second run compiles little) and installs it into a
#      scratch prefix;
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
scratch=$(mktemp -d "${TMPDIR:-/tmp}/envoy-demo-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # The build tree's path changes at every run: let the cache ignore it.
  export CCACHE_BASEDIR="$scratch" CCACHE_NOHASHDIR=1
fi
cmake -S . -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  >/dev/null
cmake --build "$scratch/build" -j "$(nproc)"
cmake --install "$scratch/build" --prefix "$scratch/prefix" >/dev/null
echo "installed $scratch/prefix/bin/envoyd"

ENVOY_STAGE=$scratch/prefix ENVOY_SOURCE_DIR=$top /usr/bin/python3 scripts/demo-gateway.py
step "Done"
