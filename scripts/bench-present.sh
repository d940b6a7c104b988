#!/usr/bin/env bash
# Presentation on lavapipe in a window of a private Xvfb display, vsync off: 1280x720 RGBA
# frames through the buffer queue's QUEUE_BUFFER (time to the present, frames per second)
# beside a bare swapchain loop on the same device, side by side in one run with the ratio.
#   scripts/bench-present.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target vk_present_bench >/dev/null
"$build/tests/vk_present_bench" 2>/dev/null
