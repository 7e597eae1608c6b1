#!/bin/sh
# package-lifecycle.sh DIR: installs, reinstalls, removes and purges the envoy packages in DIR
# and checks what the maintainer scripts do at each step. Run it only in a throw-away copy of
# the system (check-packages.sh runs it in a bubblewrap overlay): it changes /var, /etc and
# the user database.
set -eu
cd "$1"
fail() { echo "package-lifecycle: $*" >&2; exit 1; }
owner_mode() { stat -c '%U:%G %a' "$1"; }
app_id='HKCR\AppID\{6F1C2A54-3B8E-4D7A-9E21-5C0B8A7D4E93}'

dpkg -i envoy_*.deb envoycfg_*.deb envoy-dev_*.deb >/dev/null
getent passwd envoy >/dev/null || fail "no user envoy"
[ "$(owner_mode /var/lib/envoy)" = "envoy:envoy 700" ] || fail "/var/lib/envoy: $(owner_mode /var/lib/envoy)"
[ "$(owner_mode /var/spool/envoyd)" = "envoy:envoy 700" ] || fail "/var/spool/envoyd"
[ "$(owner_mode /var/log/envoy)" = "envoy:envoy 750" ] || fail "/var/log/envoy"
[ "$(owner_mode /var/lib/envoy/registry.db)" = "envoy:envoy 600" ] || fail "the store"
envoyreg query "$app_id" LocalService >/dev/null || fail "-Install did not run"
[ ! -e /etc/systemd/system/envoyd.service ] || fail "a second unit in /etc"
! ls /etc/systemd/system/*.wants/envoyd.service >/dev/null 2>&1 || fail "the service is enabled"
! pgrep -x envoyd >/dev/null || fail "the service was started"

# Root's envoyreg keeps the daemon's files the daemon's.
echo secret | envoyreg protect >/dev/null
[ "$(owner_mode /var/lib/envoy/machine.key)" = "envoy:envoy 600" ] || fail "the machine key"

dpkg -i envoy_*.deb >/dev/null  # an upgrade
[ "$(owner_mode /var/lib/envoy/machine.key)" = "envoy:envoy 600" ] || fail "the upgrade"

cp /usr/sbin/envoyreg /tmp/envoyreg
dpkg -r envoycfg envoy-dev envoy >/dev/null
[ -e /var/lib/envoy/registry.db ] || fail "the removal took the store"
! /tmp/envoyreg query "$app_id" >/dev/null 2>&1 || fail "the removal left the registration"

dpkg -P envoy envoycfg envoy-dev >/dev/null 2>&1
for dir in /var/lib/envoy /var/spool/envoyd /var/log/envoy; do
  [ ! -e "$dir" ] || fail "the purge left $dir"
done
echo "package-lifecycle: install, upgrade, remove and purge are fine"
