#!/usr/bin/env bash
# Reload and write-back throughput of a 1920x1080 RGBA8 block-linear render target on
# lavapipe, beside a memcpy of the same bytes, side by side in one run with their ratios.
#   scripts/bench-vk-surf.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target vk_surf_bench >/dev/null
"$build/tests/vk_surf_bench" 2>/dev/null
