#!/usr/bin/env bash
# ASTC 8x8 decode on the GPU beside astcenc on the CPU, and the block-linear upload of a
# 2048x2048 RGBA8 texture beside a memcpy, on lavapipe, side by side in one run with ratios.
#   scripts/bench-vk-tex.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target vk_tex_bench >/dev/null
"$build/tests/vk_tex_bench" 2>/dev/null
