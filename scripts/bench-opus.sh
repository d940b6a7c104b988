#!/usr/bin/env bash
# Opus decoding speed, side by side in one run: the same packets (20 s of stereo tones
# encoded by opusenc) decoded through the "hwopus" service, as a game's requests reach it,
# and by opusdec (libopus, writing raw PCM to /dev/null), at 48 kHz and at 16 kHz. Prints
# seconds of audio per wall second for each (the best of five runs) and the service's
# ratio to opusdec.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target troq_hwopus_bench >/dev/null
command -v opusenc >/dev/null && command -v opusdec >/dev/null || {
  echo "bench-opus: opusenc and opusdec (opus-tools) are needed" >&2
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tests/troq_hwopus_bench" signal "$work/in.raw"
opusenc --quiet --raw --raw-rate 48000 --raw-chan 2 --bitrate 128 "$work/in.raw" "$work/in.opus"

best_opusdec() { # RATE -> wall seconds, best of five
  local best="" t0 t1 s
  for _ in 1 2 3 4 5; do
    t0=$(date +%s%N)
    opusdec --quiet --no-dither --rate "$1" "$work/in.opus" "$work/out.raw"
    t1=$(date +%s%N)
    s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')
    if [ -z "$best" ] || awk -v s="$s" -v b="$best" 'BEGIN { exit !(s < b) }'; then best=$s; fi
  done
  echo "$best"
}

printf "%-8s %22s %22s %10s\n" "rate" "hwopus (audio s/s)" "opusdec (audio s/s)" "ratio"
for rate in 48000 16000; do
  read -r _ _ _ audio wall < <("$build/tests/troq_hwopus_bench" "$work/in.opus" "$rate")
  dec=$(best_opusdec "$rate")
  awk -v r="$rate" -v a="$audio" -v w="$wall" -v d="$dec" 'BEGIN {
    s = a / w; o = a / d
    printf "%-8s %22.1f %22.1f %10.2f\n", r, s, o, s / o
  }'
done
