#!/usr/bin/env bash
# Installs every Debian package that envoy's build, tests and demo need, in one
# non-interactive apt-get call. Safe to run again: packages already present are kept.
# The lists live in scripts/packages/*.txt, one package per line, '#' starts a comment.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t pkgs < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here"/packages/*.txt | grep -v '^$' | sort -u)

SUDO=()
[ "$(id -u)" -eq 0 ] || SUDO=(sudo)

# The test peers' own system services (Dovecot's, listening on 110/143 and more, nginx's on
# port 80, Postfix's on 25 with its milters, Corosync's and Pacemaker's, a one-node cluster of
# the default corosync.conf) are
# never wanted: the tests and the demo start private copies on loopback or in namespaces of
# their own. Whatever the packages'
# scripts did, they end up disabled at boot and stopped. With systemd as the running init,
# systemctl does both; without it (containers, chroots), deb-systemd-helper removes the
# .wants links and records the choice, so that a later upgrade of the package keeps the
# service disabled; the system's own Dovecot (its default configuration) is stopped if it runs.
# Units that are not installed are skipped.
peer_units=(dovecot.service dovecot.socket nginx.service corosync.service pacemaker.service
            postfix.service opendkim.service opendmarc.service)
quiet_peer_services() {
  local unit
  for unit in "${peer_units[@]}"; do
    [ -e "/lib/systemd/system/$unit" ] || [ -e "/usr/lib/systemd/system/$unit" ] || continue
    if [ -d /run/systemd/system ]; then
      "${SUDO[@]}" systemctl disable --now --quiet "$unit" || true
    elif command -v deb-systemd-helper >/dev/null; then
      "${SUDO[@]}" deb-systemd-helper disable "$unit" >/dev/null 2>&1 || true
    fi
    # Links an administrator or an older helper made by hand.
    "${SUDO[@]}" find /etc/systemd/system -path "*.wants/$unit" -type l -delete 2>/dev/null || true
  done
  if [ ! -d /run/systemd/system ] && [ -e /run/dovecot/master.pid ] && [ -x /usr/sbin/dovecot ]; then
    "${SUDO[@]}" /usr/sbin/dovecot stop >/dev/null 2>&1 || true
  fi
}

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#pkgs[@]} packages present"
  quiet_peer_services
  exit 0
fi
echo "install-deps: installing ${missing[*]}"

# Installing dovecot or an MTA would normally start system daemons on ports 110/143/25.
# envoy's tests and demo start their own copies on loopback, so keep package scripts from
# starting services while we install, unless the machine already has a policy of its own.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$policy" >/dev/null
  "${SUDO[@]}" chmod 755 "$policy"
  made_policy=1
fi
cleanup() {
  [ "$made_policy" -eq 0 ] || "${SUDO[@]}" rm -f "$policy"
  quiet_peer_services
}
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
