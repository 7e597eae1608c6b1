#!/usr/bin/env bash
# Installs what envoy needs, builds it, and runs every test: once in a normal build with
# warnings as errors, once under AddressSanitizer and UndefinedBehaviorSanitizer, the service,
# session and network tests once more under ThreadSanitizer, then the
# fuzz targets for a short fixed time each (ENVOY_FUZZ_SECONDS, default 20).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh

jobs=$(nproc)
export LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DENVOY_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== normal build and tests =="
run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests =="
run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DENVOY_SANITIZE=ON

echo "== ThreadSanitizer build: the service, session and network tests =="
# Sessions poll on threads of their own; this run keeps their sharing honest. Any report fails
# the test that provoked it.
tsan_tests='^(service_tests|session_peer_tests|request_pipeline_tests|mail_spool_tests|net_.*_tests|envoyd_process_tests|spool_e2e_tests)$'
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" bash -c '
  set -euo pipefail
  cmake -S . -B build/tsan -G Ninja -DENVOY_WERROR=ON -DENVOY_TSAN=ON -DENVOY_BUILD_TOOL=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build/tsan -j "$1"
  ctest --test-dir build/tsan --output-on-failure -j "$1" -R "$2"
' tsan "$jobs" "$tsan_tests"

if compgen -G "fuzz/*/CMakeLists.txt" >/dev/null; then
  echo "== fuzz targets =="
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DENVOY_WERROR=ON -DENVOY_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build/fuzz -j "$jobs"
  bash scripts/run-fuzzers.sh build/fuzz "${ENVOY_FUZZ_SECONDS:-20}"
fi
echo "== all tests passed =="
