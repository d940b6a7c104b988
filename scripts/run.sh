#!/usr/bin/env bash
# Builds the program on a fresh machine and runs it with the given arguments, e.g.
#   scripts/run.sh --game=games/Game -H
# With no arguments it shows the whole road on the project's own sample game: the sample
# (our own AArch64 C program, packed as an NRO) is recompiled with -r into a prepared game
# folder under build/games/, which is then played headless; the game's lines show on the
# terminal and the status is the game's.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -eq 0 ]; then
  cmake --build build -j"$(nproc)" --target TROQRecomp troq_sample
  build/TROQRecomp -r build/sample/sample.nro Sample --outdir build/games
  exec build/games/Sample/Sample.exe -H
fi
cmake --build build -j"$(nproc)" --target TROQRecomp
exec build/TROQRecomp "$@"
