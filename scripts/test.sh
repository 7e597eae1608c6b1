#!/usr/bin/env bash
# Installs what envoy needs, builds it, and runs every test, in phases: the normal build with
# warnings as errors, the same under AddressSanitizer and UndefinedBehaviorSanitizer, the
# service, session and network tests once more under ThreadSanitizer, the fuzz targets for a
# short fixed time each, and the Debian packages. `test.sh --help` lists the phases, the
# environment each sets and the options; `--phase NAME` runs some of them only.
#
# Each phase's output also goes to build/logs/PHASE.log. At the end the script prints the wall
# time of each phase it ran and a summary of every test that failed, with what it expected
# and what it measured, read from ctest's JUnit reports (scripts/ctest-failures.py).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

all_phases=(deps release asan tsan fuzz packages)
declare -A phase_title=(
  [deps]="the Debian packages that the build and the tests need"
  [release]="normal build and tests"
  [asan]="AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
  [tsan]="ThreadSanitizer build: the service, session and network tests"
  [fuzz]="fuzz targets"
  [packages]="Debian packages"
)
declare -A phase_help=(
  [deps]="scripts/install-deps.sh: every Debian package of scripts/packages/ (needs root or sudo)"
  [release]="build/release: RelWithDebInfo, warnings as errors, every ctest test"
  [asan]="build/asan: Debug under ASan and UBSan, every ctest test"
  [tsan]="build/tsan: the threaded suites under TSan (a report fails its test)"
  [fuzz]="build/fuzz: clang, each target over its corpus, then ENVOY_FUZZ_SECONDS of new inputs"
  [packages]="scripts/check-packages.sh: the .deb files, lintian, contents, unit, man pages"
)

# The environment of each phase. The sanitizer options hold for every build that runs tests:
# LeakSanitizer needs the suppressions of libraries that keep process-long allocations
# (libdbus under Xvfb), and UBSan must stop at the first report.
sanitizer_env=(
  "LSAN_OPTIONS=suppressions=$top/scripts/lsan.supp:print_suppressions=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
)
tsan_env=("TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
tsan_tests='^(service_tests|metrics_tests|metrics_gauge_tests|session_peer_tests|exactly_once_tests|delivery_tests|outbound_queue_tests|imap_session_tests|request_pipeline_tests|mail_spool_tests|net_.*_tests|envoyd_process_tests|spool_e2e_tests|hostile_peer_tests|session_control_tests|envoyctl_e2e_tests|auth_sign_in_tests|prefetched_token_tests)$'

phase_env() {
  case $1 in
    release|asan|fuzz) printf '%s\n' "${sanitizer_env[@]}" ;;
    tsan) printf '%s\n' "${sanitizer_env[@]}" "${tsan_env[@]}" ;;
  esac
}

usage() {
  cat <<EOF
Usage: scripts/test.sh [--phase NAME]... [--keep-going] [--dry-run] [--help]

Installs what envoy needs, builds it and runs its tests. Without --phase every phase runs, in
this order:
EOF
  local p line
  for p in "${all_phases[@]}"; do
    printf '  %-9s %s\n' "$p" "${phase_help[$p]}"
    while IFS= read -r line; do
      [ -z "$line" ] || printf '  %-9s   with %s\n' "" "$line"
    done < <(phase_env "$p")
  done
  cat <<EOF

Options:
  --phase NAME   run this phase only; repeat it for several (they run in the order above)
  --keep-going   run every chosen phase even after one fails; report all failures at the end
                 and exit with the status of the first failing phase
  --dry-run      print what each chosen phase would run, with its environment, and run nothing
  --help         print this and exit

Variables: ENVOY_FUZZ_SECONDS (default 20) and ENVOY_FUZZ_JOBS (default: one per two
processors) for the fuzz phase. Each phase's output is kept in build/logs/PHASE.log.
EOF
}

chosen=()
keep_going=0
dry_run=0
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --keep-going|-k) keep_going=1 ;;
    --dry-run|-n) dry_run=1 ;;
    --phase|--phase=*)
      if [ "$1" = --phase ]; then
        [ $# -ge 2 ] || { echo "test.sh: --phase needs a phase name" >&2; exit 2; }
        name=$2; shift
      else
        name=${1#--phase=}
      fi
      [ -n "${phase_title[$name]+set}" ] ||
        { echo "test.sh: unknown phase '$name' (phases: ${all_phases[*]})" >&2; exit 2; }
      chosen+=("$name") ;;
    *) echo "test.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
selected=()
for p in "${all_phases[@]}"; do
  if [ ${#chosen[@]} -eq 0 ] || [[ " ${chosen[*]} " == *" $p "* ]]; then selected+=("$p"); fi
done

jobs=$(nproc)

# run CMD...: runs the command, or prints it on a dry run.
run() {
  if [ "$dry_run" -eq 1 ]; then
    printf '  +'; printf ' %q' "$@"; printf '\n'
  else
    "$@"
  fi
}

ctest_suite() {
  local dir=$1; shift
  run ctest --test-dir "$dir" --output-on-failure -j "$jobs" --output-junit "$top/$dir/ctest-junit.xml" "$@"
}

build_suite() {
  local dir=$1; shift
  run cmake -S . -B "$dir" -G Ninja -DENVOY_WERROR=ON "$@"
  run cmake --build "$dir" -j "$jobs"
}

run_phase() {
  case $1 in
    deps) run bash scripts/install-deps.sh ;;
    release)
      build_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
      ctest_suite build/release ;;
    asan)
      build_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DENVOY_SANITIZE=ON
      ctest_suite build/asan ;;
    tsan)
      build_suite build/tsan -DENVOY_TSAN=ON -DENVOY_BUILD_TOOL=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
      ctest_suite build/tsan -R "$tsan_tests" ;;
    fuzz)
      compgen -G "fuzz/*/CMakeLists.txt" >/dev/null || { echo "no fuzz targets"; return 0; }
      run env CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DENVOY_WERROR=ON \
        -DENVOY_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
      run cmake --build build/fuzz -j "$jobs"
      run bash scripts/run-fuzzers.sh build/fuzz "${ENVOY_FUZZ_SECONDS:-20}" ;;
    # Built from this checkout (parallel, without the package's own test run, which the
    # builds above cover).
    packages) run bash scripts/check-packages.sh ;;
  esac
}

# The build directory of a phase whose tests ctest runs, for the failure summary.
phase_build_dir() {
  case $1 in release|asan|tsan) echo "build/$1" ;; esac
}

timings=()
failed_phases=()
first_status=0
logs=build/logs
[ "$dry_run" -eq 1 ] || mkdir -p "$logs"

summary() {
  local p dir
  echo "== wall time of each phase =="
  printf '%s\n' "${timings[@]}"
  printf '%5ds  %s\n' "$SECONDS" "in all"
  [ ${#failed_phases[@]} -gt 0 ] || return 0
  echo "== failures =="
  for p in "${failed_phases[@]}"; do
    echo "-- phase $p (${phase_title[$p]}) failed; its log: $logs/$p.log"
    dir=$(phase_build_dir "$p")
    # Not a ctest phase, ctest never ran (the build failed) or no test failed (ctest itself
    # did): the log's end says why.
    if [ -z "$dir" ] || [ ! -s "$dir/ctest-junit.xml" ] ||
       /usr/bin/python3 scripts/ctest-failures.py "$dir/ctest-junit.xml"; then
      tail -n 25 "$logs/$p.log" | sed 's/^/   | /'
    fi
  done
}

for p in "${selected[@]}"; do
  echo "== ${phase_title[$p]} =="
  mapfile -t env_lines < <(phase_env "$p")
  if [ "$dry_run" -eq 1 ]; then
    echo "phase $p"
    for line in "${env_lines[@]}"; do echo "  with $line"; done
    ( [ ${#env_lines[@]} -eq 0 ] || export "${env_lines[@]}"; run_phase "$p" )
    continue
  fi
  start=$SECONDS
  # A report of an earlier run must not stand in for this one's.
  dir=$(phase_build_dir "$p"); [ -z "$dir" ] || rm -f "$dir/ctest-junit.xml"
  # A subshell, so that each phase has its own environment and `set -e` ends only the phase.
  # It must not stand in a condition (`|| status=$?`), where bash would switch `set -e` off.
  set +e
  (
    set -euo pipefail
    [ ${#env_lines[@]} -eq 0 ] || export "${env_lines[@]}"
    run_phase "$p"
  ) 2>&1 | tee "$logs/$p.log"
  status=$?
  set -e
  timings+=("$(printf '%5ds  %s' $((SECONDS - start)) "${phase_title[$p]}")")
  if [ "$status" -ne 0 ]; then
    failed_phases+=("$p")
    [ "$first_status" -ne 0 ] || first_status=$status
    [ "$keep_going" -eq 1 ] || break
  fi
done

[ "$dry_run" -eq 0 ] || exit 0
summary
if [ "$first_status" -ne 0 ]; then
  echo "== ${#failed_phases[@]} phase(s) failed: ${failed_phases[*]} =="
  exit "$first_status"
fi
echo "== all tests passed =="
