#!/usr/bin/env bash
# check-packages.sh: builds envoy's Debian packages from this checkout (in a scratch copy, so
# the tree stays clean), runs lintian, and checks what the packages hold: their contents
# (dpkg -c), the tree they install (dpkg -x into a scratch root), the unit's exposure
# (systemd-analyze security --offline=yes, at most 1.2), the manual pages (man -l, and every
# switch and command in them), --help and --version, -Install beside the packaged unit, the
# logrotate snippet and the desktop entry. The package's own test run is skipped (nocheck):
# scripts/test.sh runs the tests. KEEP_PACKAGES=DIR keeps the .deb files there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/envoy-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-packages: $*" >&2; exit 1; }

version=$(sed -n 's/^project(envoy VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || fail "no project VERSION in CMakeLists.txt"
[[ "$(head -n1 "$top/debian/changelog")" == "envoy ($version-"[0-9]*") "* ]] ||
  fail "debian/changelog does not start with version $version (CMakeLists.txt's)"

# --- build ---
mkdir "$work/src"
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
  # The files git knows and the new ones it does not ignore: the tree as it would be committed.
  (cd "$top" && git ls-files -z --cached --others --exclude-standard |
     tar --null -T - --ignore-failed-read -cf - 2>/dev/null) |
    tar -C "$work/src" -xf -
else
  tar -C "$top" --exclude=./build --exclude='./build-*' --exclude=./.git -cf - . |
    tar -C "$work/src" -xf -
fi
echo "-- dpkg-buildpackage -us -uc -b"
if ! (cd "$work/src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
        dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log"
  fail "the packages did not build"
fi
deb() { ls "$work"/"$1"_"$version"-*_*.deb; }
daemon_deb=$(deb envoy)
tool_deb=$(deb envoycfg)
dev_deb=$(deb envoy-dev)

# --- lintian: no errors, and no warning that debian/*.lintian-overrides does not explain ---
echo "-- lintian"
lintian_ok=1
lintian --fail-on error,warning "$work"/envoy_"$version"-*_*.changes >"$work/lintian.out" 2>&1 ||
  lintian_ok=0
grep -v '^running with root privileges' "$work/lintian.out" || true
[ "$lintian_ok" -eq 1 ] || fail "lintian reports errors or unexplained warnings"

# --- contents ---
echo "-- dpkg -c"
has() { # has DEB PATH...: each PATH is in the package
  local list; list=$(dpkg -c "$1" | awk '{print $6}')
  shift
  for path in "$@"; do grep -qx "\./$path" <<<"$list" || fail "$path is not in the package"; done
}
lacks() { # lacks DEB PATTERN...
  local list; list=$(dpkg -c "$1" | awk '{print $6}')
  shift
  for pattern in "$@"; do ! grep -q "$pattern" <<<"$list" || fail "$pattern is in the package"; done
}
has "$daemon_deb" usr/sbin/envoyd usr/sbin/envoyreg usr/sbin/envoyctl lib/systemd/system/envoyd.service \
  etc/logrotate.d/envoy usr/lib/envoy/filters/envoy-namespace-rewrite.so \
  usr/lib/envoy/filters/envoy-xslt-filter usr/share/envoy/filters/strip-soap-header.xsl \
  usr/libexec/envoy/envoy-filter-host usr/libexec/envoy/envoy-notify-start \
  usr/lib/ocf/resource.d/envoy/envoyd \
  usr/share/man/man8/envoyd.8.gz usr/share/man/man8/envoyreg.8.gz usr/share/man/man8/envoyctl.8.gz
lacks "$daemon_deb" envoycfg etc/systemd include/
daemon_depends=$(dpkg-deb -f "$daemon_deb" Depends)
! grep -qi qt <<<"$daemon_depends" || fail "the daemon's package needs Qt: $daemon_depends"
has "$tool_deb" usr/bin/envoycfg usr/share/man/man1/envoycfg.1.gz \
  usr/share/applications/envoycfg.desktop usr/share/icons/hicolor/scalable/apps/envoycfg.svg \
  usr/share/polkit-1/actions/org.envoy.envoycfg.policy
has "$dev_deb" usr/include/envoy/filter.h

# --- the installed tree ---
root="$work/root"
for d in "$daemon_deb" "$tool_deb" "$dev_deb"; do dpkg -x "$d" "$root"; done
echo "-- --help and --version"
for program in usr/sbin/envoyd usr/sbin/envoyreg usr/sbin/envoyctl usr/bin/envoycfg; do
  name=$(basename "$program")
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/$program" --version) ||
    fail "$name --version failed"
  [ "$out" = "$name $version" ] || fail "$name --version says '$out'"
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/$program" --help) || fail "$name --help failed"
  [[ "$out" == "Usage: $name"* ]] || fail "$name --help does not begin with its usage"
done
echo "-- envoyd -Install beside the packaged unit"
ENVOY_ROOT="$root" "$root/usr/sbin/envoyd" -Install
[ ! -e "$root/etc/systemd/system/envoyd.service" ] || fail "-Install wrote a second unit"
ENVOY_ROOT="$root" "$root/usr/sbin/envoyreg" query 'HKCR\AppID\{6F1C2A54-3B8E-4D7A-9E21-5C0B8A7D4E93}' LocalService >/dev/null ||
  fail "-Install did not register the service"

unit="$root/lib/systemd/system/envoyd.service"
grep -qx 'ExecStart=/usr/sbin/envoyd' "$unit" || fail "the unit does not start /usr/sbin/envoyd"
grep -qx 'WantedBy=multi-user.target' "$unit" || fail "the unit cannot be enabled"
grep -qx 'Restart=on-failure' "$unit" || fail "the unit does not restart a daemon that fails"
grep -q '^StartLimitBurst=' "$unit" || fail "the unit's restarts have no start limit"
grep -qx 'RuntimeDirectory=envoyd' "$unit" || fail "the unit makes no run directory for the control socket"
analyze_help=$(systemd-analyze --help 2>/dev/null || true)
if grep -q -- '--offline' <<<"$analyze_help"; then
  echo "-- systemd-analyze security --offline=yes"
  report=$(cd "$(dirname "$unit")" && systemd-analyze security --offline=yes envoyd.service 2>&1)
  level=$(sed -n 's/.*Overall exposure level for envoyd.service: \([0-9.]*\).*/\1/p' <<<"$report")
  [ -n "$level" ] || { echo "$report"; fail "no exposure level"; }
  echo "exposure $level"
  awk -v l="$level" 'BEGIN { exit !(l <= 1.2) }' || { echo "$report"; fail "exposure $level > 1.2"; }
else
  echo "-- systemd-analyze has no --offline here: exposure not measured"
fi

echo "-- man -l"
for page in "$root"/usr/share/man/man*/*.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "$warnings"; fail "$(basename "$page") renders with warnings"; }
done
text() { LC_ALL=C MANWIDTH=200 man -E ascii -l "$root/usr/share/man/$1" 2>/dev/null | col -b; }
for word in -Install -RegServer -UnregServer --help --version PollingInterval TlsCaFile \
            MaxRequestSize ReplyMaxBackoffSeconds ReplyGiveUpSeconds imaps:// IDLE \
            'EXIT STATUS' 'SYSTEM LOG' CONFINEMENT /var/spool/envoyd 'Service started'; do
  grep -q -- "$word" <<<"$(text man8/envoyd.8.gz)" || fail "envoyd(8) does not mention $word"
done
for word in query set delete export import protect --help --version 'EXIT STATUS'; do
  grep -q -- "$word" <<<"$(text man8/envoyreg.8.gz)" || fail "envoyreg(8) does not mention $word"
done
for word in --help --version 'EXIT STATUS' FILES; do
  grep -q -- "$word" <<<"$(text man1/envoycfg.1.gz)" || fail "envoycfg(1) does not mention $word"
done
for word in status queue flush retry drop poll --json --help --version 'EXIT STATUS' FILES \
            /run/envoyd/control SO_PEERCRED; do
  grep -q -- "$word" <<<"$(text man8/envoyctl.8.gz)" || fail "envoyctl(8) does not mention $word"
done

echo "-- logrotate snippet"
# The user envoy need not exist here: the syntax is checked without its su line.
grep -v '^[[:space:]]*su ' "$root/etc/logrotate.d/envoy" |
  sed "s|/var/log/envoy/|$work/logs/|" >"$work/logrotate.conf"
mkdir "$work/logs"
logrotate -d -s "$work/logrotate.state" "$work/logrotate.conf" >"$work/logrotate.out" 2>&1 ||
  { cat "$work/logrotate.out"; fail "logrotate rejects the snippet"; }

if command -v desktop-file-validate >/dev/null; then
  echo "-- desktop-file-validate"
  desktop-file-validate "$root/usr/share/applications/envoycfg.desktop" ||
    fail "the desktop entry is not valid"
fi

echo "-- no test peer's service is enabled"
if ls /etc/systemd/system/*.wants/dovecot.* >/dev/null 2>&1; then
  fail "dovecot is enabled at boot"
fi

bwrap_help=$(bwrap --help 2>&1 || true)
if [ "$(id -u)" -eq 0 ] && grep -q -- '--tmp-overlay' <<<"$bwrap_help"; then
  echo "-- dpkg -i, -r, -P in a throw-away overlay of this system"
  mkdir "$work/debs"
  cp "$daemon_deb" "$tool_deb" "$dev_deb" "$top/scripts/package-lifecycle.sh" "$work/debs"/
  bwrap --overlay-src / --tmp-overlay / --unshare-pid --proc /proc --dev /dev --tmpfs /tmp \
    --bind "$work/debs" /debs --die-with-parent -- sh /debs/package-lifecycle.sh /debs ||
    fail "the maintainer scripts failed"
else
  echo "-- maintainer scripts not run (needs root and bwrap with --tmp-overlay)"
fi

if [ -n "${KEEP_PACKAGES:-}" ]; then
  mkdir -p "$KEEP_PACKAGES"
  cp "$daemon_deb" "$tool_deb" "$dev_deb" "$KEEP_PACKAGES"/
fi
echo "check-packages: envoy $version packages are fine"
