#!/usr/bin/env bash
# Settings-file load time for 10,000 and 100,000 keys, side by side in one run; the ratio
# tells linear growth (about 10) from quadratic growth (about 100).
#   scripts/bench-settings.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target settings_bench >/dev/null
"$build/tests/settings_bench"
