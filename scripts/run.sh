#!/usr/bin/env bash
# Builds the program on a fresh machine and runs it with the given arguments, e.g.
#   scripts/run.sh --game=games/Game -H
# With no arguments it runs the self-check: a small game made from the project's own
# sources (a hand-written code module and its guest executable), headless, which starts
# the runtime, talks to the service manager and exits with status 0.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -eq 0 ]; then
  cmake --build build -j"$(nproc)" --target TROQRecomp troq_e2e_game
  exec build/TROQRecomp --game=build/e2e_game/Game -H
fi
cmake --build build -j"$(nproc)" --target TROQRecomp
exec build/TROQRecomp "$@"
