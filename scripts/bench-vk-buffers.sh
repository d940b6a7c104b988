#!/usr/bin/env bash
# Guest buffer requests per second on lavapipe: vk_buf_get of a stable 64 KiB range and of
# one the CPU writes before every call, each in a new memory epoch, with write tracking on
# and off (KIV_NO_WW), side by side in one run with a memcpy of the same bytes and the
# ratios.
#   scripts/bench-vk-buffers.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"${JOBS:-4}" --target vk_buffers_bench >/dev/null
"$build/tests/vk_buffers_bench" 2>/dev/null
