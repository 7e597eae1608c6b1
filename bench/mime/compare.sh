#!/usr/bin/env bash
# compare.sh [BUILD_DIR]: times envoy's codecs beside coreutils base64 and Python's binascii on
# the same 64 MB of data and prints the speed ratios against the goals. Needs a build of
# mime_codec_timer (cmake --build BUILD_DIR --target mime_codec_timer); BUILD_DIR defaults to
# build. Exit status 1 when a ratio is below its goal.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
exec /usr/bin/python3 "$top/bench/mime/compare.py" "$build/bench/mime/mime_codec_timer"
