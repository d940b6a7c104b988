#!/usr/bin/env bash
# Audio renderer speed, side by side in one run: the cost of rendering one 5 ms frame of
# 24 voices with four-tap interpolation and a reverb, as a fraction of real time on one
# core, beside a plain float mix of the same samples (no resampling, no effect), and the
# ratio of the two. Goal: the renderer below 5% of one core.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target troq_audren_bench >/dev/null
"$build/tests/troq_audren_bench"
