#!/usr/bin/env bash
# Installs what envoy needs, builds it, and runs every test: once in a normal build with
# warnings as errors, once under AddressSanitizer and UndefinedBehaviorSanitizer, the service,
# session and network tests once more under ThreadSanitizer, then the
# fuzz targets for a short fixed time each (ENVOY_FUZZ_SECONDS, default 20).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

jobs=$(nproc)
export LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Each phase's wall time, printed at the end (and after a failure, up to it).
timings=()
phase_name=""
phase_start=$SECONDS
phase() {
  if [ -n "$phase_name" ]; then timings+=("$(printf '%5ds  %s' $((SECONDS - phase_start)) "$phase_name")"); fi
  phase_name=$1
  phase_start=$SECONDS
  [ -z "$1" ] || echo "== $1 =="
}
report_timings() {
  phase ""
  echo "== wall time of each phase =="
  printf '%s\n' "${timings[@]}"
  echo "$(printf '%5ds  %s' "$SECONDS" "in all")"
}
trap report_timings EXIT

phase "the Debian packages that the build and the tests need"
bash scripts/install-deps.sh

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DENVOY_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

phase "normal build and tests"
run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo

phase "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DENVOY_SANITIZE=ON

phase "ThreadSanitizer build: the service, session and network tests"
# Sessions poll on threads of their own; this run keeps their sharing honest. Any report fails
# the test that provoked it.
tsan_tests='^(service_tests|metrics_tests|metrics_gauge_tests|session_peer_tests|exactly_once_tests|delivery_tests|outbound_queue_tests|imap_session_tests|request_pipeline_tests|mail_spool_tests|net_.*_tests|envoyd_process_tests|spool_e2e_tests|hostile_peer_tests|session_control_tests|envoyctl_e2e_tests)$'
# One timing case is left out: under ThreadSanitizer's slowdown a stalled TLS handshake is
# reported by the lowest-pace rule before its single wait runs out, so the text differs.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
GTEST_FILTER="-TlsRecordsTest.SilenceDuringTheHandshakeEndsAfterOneWaitAndIsReported" bash -c '
  set -euo pipefail
  cmake -S . -B build/tsan -G Ninja -DENVOY_WERROR=ON -DENVOY_TSAN=ON -DENVOY_BUILD_TOOL=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build/tsan -j "$1"
  ctest --test-dir build/tsan --output-on-failure -j "$1" -R "$2"
' tsan "$jobs" "$tsan_tests"

if compgen -G "fuzz/*/CMakeLists.txt" >/dev/null; then
  phase "fuzz targets"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DENVOY_WERROR=ON -DENVOY_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build/fuzz -j "$jobs"
  bash scripts/run-fuzzers.sh build/fuzz "${ENVOY_FUZZ_SECONDS:-20}"
fi
# The Debian packages: built from this checkout (parallel, without the package's own test run,
# which the builds above cover), lintian, their contents, the unit's exposure, the manual pages.
phase "Debian packages"
bash scripts/check-packages.sh

echo "== all tests passed =="
