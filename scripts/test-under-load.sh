#!/usr/bin/env bash
# test-under-load.sh [RUNS] [-- TEST.SH OPTIONS...]: runs scripts/test.sh RUNS times in a row
# (default 3) while as many CPU-bound processes as the machine has processors keep it busy
# (stress-ng from Debian's package), and prints each run's phase times and verdict at the end.
# The load stops with the script, whatever ends it. Pin the whole of it to two processors with
# `taskset -c 0,1 scripts/test-under-load.sh 1` to see the suite on a small machine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
[ $# -eq 0 ] || shift
[ "${1:-}" != "--" ] || shift
command -v stress-ng >/dev/null || { echo "test-under-load: stress-ng is not installed" >&2; exit 2; }

logs=$(mktemp -d /tmp/envoy-load-XXXXXX)
load_pid=
stop_load() { [ -z "$load_pid" ] || kill "$load_pid" 2>/dev/null || true; wait 2>/dev/null || true; }
trap stop_load EXIT
# A bound of its own, so that a load never outlives a run that was killed.
stress-ng --cpu "$(nproc)" --timeout 4h --quiet &
load_pid=$!

verdicts=()
for run in $(seq 1 "$runs"); do
  echo "== run $run of $runs under a load of $(nproc) CPU-bound processes =="
  status=0
  bash "$top/scripts/test.sh" "$@" >"$logs/run$run.log" 2>&1 || status=$?
  verdicts+=("run $run: exit $status, $(awk '/== wall time of each phase ==/{f=1;next} f' "$logs/run$run.log" | tr -s ' ' | paste -sd ';' -)")
  tail -n 40 "$logs/run$run.log"
done
echo "== runs under load (logs in $logs) =="
printf '%s\n' "${verdicts[@]}"
