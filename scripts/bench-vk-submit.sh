#!/usr/bin/env bash
# Submissions per second of the renderer's frames on lavapipe: empty frames and frames of
# 1,000 small uploads, beside a bare vkQueueSubmit2 loop on the same device, side by side
# in one run with their ratios.
#   scripts/bench-vk-submit.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target vk_submit_bench >/dev/null
"$build/tests/vk_submit_bench" 2>/dev/null
