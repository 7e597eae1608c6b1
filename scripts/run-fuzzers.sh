#!/usr/bin/env bash
# run-fuzzers.sh BUILD_DIR SECONDS
# Runs every fuzz target of BUILD_DIR: first over its kept inputs in fuzz/AREA/corpus/NAME/
# (the regression inputs, each run once), then for SECONDS of new fuzzing. A crash fails the
# run; the crashing input is left in build/fuzz-artifacts/ to be added to the corpus.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1
seconds=$2
artifacts="$top/build/fuzz-artifacts"
mkdir -p "$artifacts"
status=0
while IFS= read -r exe; do
  name=$(basename "$exe"); name=${name#fuzz_}
  area=$(basename "$(dirname "$exe")")
  corpus="$top/fuzz/$area/corpus/$name"
  work=$(mktemp -d)
  echo "-- fuzz $area/$name for ${seconds}s"
  if [ -d "$corpus" ] && compgen -G "$corpus/*" >/dev/null; then
    TMPDIR="$work" "$exe" -runs=0 "$corpus" >/dev/null 2>"$work/regress.log" || { cat "$work/regress.log"; status=1; }
  fi
  dirs=("$work")
  [ -d "$corpus" ] && dirs+=("$corpus")
  if ! TMPDIR="$work" "$exe" -max_total_time="$seconds" -artifact_prefix="$artifacts/$name-" \
       "${dirs[@]}" >"$work/fuzz.log" 2>&1; then
    tail -n 40 "$work/fuzz.log"
    status=1
  fi
  rm -rf "$work"
done < <(find "$build/fuzz" -type f -name 'fuzz_*' -perm -u+x | sort)
exit $status
