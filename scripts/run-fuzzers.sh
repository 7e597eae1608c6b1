#!/usr/bin/env bash
# run-fuzzers.sh BUILD_DIR SECONDS
# Runs every fuzz target of BUILD_DIR: first over its kept inputs in fuzz/AREA/corpus/NAME/
# (the regression inputs, each run once), then for SECONDS of new fuzzing. A crash fails the
# run; the crashing input is left in build/fuzz-artifacts/ to be added to the corpus.
# The targets run side by side, ENVOY_FUZZ_JOBS at a time (default: one per two processors,
# at least one): each still fuzzes for SECONDS, so the phase checks as much in less time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1
seconds=$2
jobs=${ENVOY_FUZZ_JOBS:-$(( $(nproc) / 2 ))}
[ "$jobs" -ge 1 ] || jobs=1
artifacts="$top/build/fuzz-artifacts"
mkdir -p "$artifacts"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# One target; its output goes to $logs/NAME.log, its verdict to $logs/NAME.status.
fuzz_one() {
  local exe=$1 name area corpus work status=0
  name=$(basename "$exe"); name=${name#fuzz_}
  area=$(basename "$(dirname "$exe")")
  corpus="$top/fuzz/$area/corpus/$name"
  work=$(mktemp -d)
  {
    echo "-- fuzz $area/$name for ${seconds}s"
    if [ -d "$corpus" ] && compgen -G "$corpus/*" >/dev/null; then
      TMPDIR="$work" "$exe" -runs=0 "$corpus" >/dev/null 2>"$work/regress.log" ||
        { cat "$work/regress.log"; status=1; }
    fi
    local dirs=("$work")
    [ -d "$corpus" ] && dirs+=("$corpus")
    if ! TMPDIR="$work" "$exe" -max_total_time="$seconds" -artifact_prefix="$artifacts/$name-" \
         "${dirs[@]}" >"$work/fuzz.log" 2>&1; then
      tail -n 40 "$work/fuzz.log"
      status=1
    fi
  } >"$logs/$area-$name.log" 2>&1
  echo "$status" >"$logs/$area-$name.status"
  rm -rf "$work"
}

mapfile -t targets < <(find "$build/fuzz" -type f -name 'fuzz_*' -perm -u+x | sort)
running=0
for exe in "${targets[@]}"; do
  fuzz_one "$exe" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

status=0
for exe in "${targets[@]}"; do
  name=$(basename "$exe"); name=${name#fuzz_}
  area=$(basename "$(dirname "$exe")")
  cat "$logs/$area-$name.log"
  [ "$(cat "$logs/$area-$name.status" 2>/dev/null || echo 1)" = 0 ] || status=1
done
exit $status
