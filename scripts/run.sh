#!/usr/bin/env bash
# Builds the program on a fresh machine and runs it with the given arguments, e.g.
#   scripts/run.sh --game=games/Game -H
# With no arguments it lists the runtime's settings (TROQRecomp --settings).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target TROQRecomp
if [ $# -eq 0 ]; then
  set -- --settings
fi
exec build/TROQRecomp "$@"
