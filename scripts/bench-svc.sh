#!/usr/bin/env bash
# Speed of supervisor calls and IPC round trips, side by side with host references in one
# run: builds the benchmark game (a code module of ours that times the calls from a guest
# thread) and the host reference program, runs both, and prints the median nanoseconds per
# call with each measure's ratio to a getppid system call and to an empty call through a
# function pointer, and how much slower GetSystemTick is than a direct call of the tick
# function.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${JOBS:-6}" --target troq_svc_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tests/troq_bench_host" >"$work/host.txt"
APPDATA="$work/appdata" "$build/TROQRecomp" --game="$build/bench_game/Bench" -H >"$work/game.txt" 2>&1 || {
  cat "$work/game.txt" >&2
  echo "bench-svc: the benchmark game failed" >&2
  exit 1
}
grep -h '^\(\[game\] \)\?bench ' "$work/host.txt" "$work/game.txt" | sed 's/^\[game\] //' |
  awk '
    { name[NR] = $2; t[$2] = $3 / 10.0 }
    END {
      if (!("getppid" in t) || !("fn_call" in t) || !("ipc_sm" in t)) {
        print "bench-svc: measures missing" > "/dev/stderr"; exit 1
      }
      printf "%-24s %10s %12s %12s\n", "measure", "ns/call", "x getppid", "x fn call"
      for (i = 1; i <= NR; i++) {
        n = name[i]
        printf "%-24s %10.1f %12.2f %12.1f\n", n, t[n], t[n] / t["getppid"], t[n] / t["fn_call"]
      }
      printf "GetSystemTick over a direct tick call: %+.1f ns\n", t["GetSystemTick"] - t["tick_direct"]
    }'
