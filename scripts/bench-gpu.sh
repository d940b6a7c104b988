#!/usr/bin/env bash
# Speed of the GPU command processor: method calls per second through the GPU worker for a
# long command list of inline 3D register writes (from submission to its fence), side by
# side in one run with a plain memcpy of the same words, and their ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target troq_gpu_bench >/dev/null
"$build/tests/troq_gpu_bench" | sed 's/^bench //'
