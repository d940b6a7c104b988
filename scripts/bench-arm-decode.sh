#!/usr/bin/env bash
# Decode speed of the AArch32 decoders (A32, VFP/Advanced SIMD, Thumb) beside the AArch64
# decoder, side by side in one run: nanoseconds per word over the same random words and
# over the words each decoder accepts, with each figure's ratio to the AArch64 decoder's.
#   scripts/bench-arm-decode.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"${JOBS:-4}" --target arm_decode_bench >/dev/null
"$build/tests/arm_decode_bench"
