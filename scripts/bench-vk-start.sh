#!/usr/bin/env bash
# Start-up time of the window and the Vulkan renderer on lavapipe under a private Xvfb
# display: a fresh process to its first swapchain image through the front end's start-up,
# beside a fresh process that creates only a bare instance and device, side by side in one
# run with their ratio.
#   scripts/bench-vk-start.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target vk_start_bench >/dev/null
"$build/tests/vk_start_bench"
