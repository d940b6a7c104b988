#!/usr/bin/env bash
# Video engine speed, side by side in one run.
# - H.264: a 1280x720 stream of our own (the tests' moving pattern, 120 frames, x264 High
#   profile with B-frames) decoded picture by picture as NVDEC jobs through the GPU driver
#   service into block-linear surfaces in guest memory, and by ffmpeg on one thread
#   (decoding only, to the null muxer; its figure also holds its start-up and probing).
# - VP9: the same pattern at 1280x720 (vpxenc, alternate references, frame parallel)
#   through the service, and by vpxdec on one thread without output.
# - VIC: a 1920x1080 NV12 picture composed into a block-linear RGBA surface with a colour
#   matrix, through "/dev/nvhost-vic", on the CPU and on the GPU (lavapipe).
# Prints frames (or jobs) per second for each, by wall time and, for the decoders, by CPU
# time (which a loaded machine does not change), the best of five runs, and the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target troq_nvdec_bench >/dev/null
command -v x264 >/dev/null && command -v ffmpeg >/dev/null && command -v vpxenc >/dev/null || {
  echo "bench-video: x264, ffmpeg and vpxenc are needed (scripts/install-deps.sh)" >&2
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
width=1280 height=720 frames=120
"$build/tests/troq_nvdec_bench" pattern $width $height $frames "$work/in.y4m"
x264 --quiet --no-progress --threads 1 --profile high --preset medium --bframes 3 \
  -o "$work/in.264" "$work/in.y4m" 2>/dev/null

# ffmpeg: the best wall time and the best CPU time (user + system) of five runs.
best_wall="" best_cpu=""
TIMEFORMAT='%R %U %S'
for _ in 1 2 3 4 5; do
  read -r real user sys < <({ time ffmpeg -nostdin -v error -threads 1 -i "$work/in.264" \
    -f null - >/dev/null 2>&1; } 2>&1)
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }')
  if [ -z "$best_wall" ] || awk -v a="$real" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
    best_wall=$real
  fi
  if [ -z "$best_cpu" ] || awk -v a="$cpu" -v b="$best_cpu" 'BEGIN { exit !(a < b) }'; then
    best_cpu=$cpu
  fi
done

read -r _ n wall cpu < <("$build/tests/troq_nvdec_bench" "$work/in.264" $width $height 2>/dev/null |
  grep '^bench ')
printf "%-24s %12s %12s %8s\n" "${width}x${height}, $n frames" "service" "ffmpeg" "ratio"
awk -v n="$n" -v sw="$wall" -v sc="$cpu" -v fw="$best_wall" -v fc="$best_cpu" 'BEGIN {
  printf "%-24s %12.1f %12.1f %8.2f\n", "frames/s by wall time", n / sw, n / fw, fw / sw
  printf "%-24s %12.1f %12.1f %8.2f\n", "frames/s by CPU time", n / sc, n / fc, fc / sc
}'

# VP9: vpxdec's best wall and CPU times of five runs.
vpxenc --codec=vp9 --quiet --threads=1 --good --cpu-used=4 --frame-parallel=1 \
  --auto-alt-ref=1 --lag-in-frames=16 --ivf -o "$work/in.ivf" "$work/in.y4m" 2>/dev/null
best_wall="" best_cpu=""
for _ in 1 2 3 4 5; do
  read -r real user sys < <({ time vpxdec --threads=1 --noblit "$work/in.ivf" \
    >/dev/null 2>&1; } 2>&1)
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }')
  if [ -z "$best_wall" ] || awk -v a="$real" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
    best_wall=$real
  fi
  if [ -z "$best_cpu" ] || awk -v a="$cpu" -v b="$best_cpu" 'BEGIN { exit !(a < b) }'; then
    best_cpu=$cpu
  fi
done
read -r _ n wall cpu < <("$build/tests/troq_nvdec_bench" vp9 "$work/in.ivf" $width $height \
  2>/dev/null | grep '^bench ')
echo
printf "%-24s %12s %12s %8s\n" "VP9 ${width}x${height}, $n jobs" "service" "vpxdec" "ratio"
awk -v n="$n" -v sw="$wall" -v sc="$cpu" -v fw="$best_wall" -v fc="$best_cpu" 'BEGIN {
  printf "%-24s %12.1f %12.1f %8.2f\n", "frames/s by wall time", n / sw, n / fw, fw / sw
  printf "%-24s %12.1f %12.1f %8.2f\n", "frames/s by CPU time", n / sc, n / fc, fc / sc
}'

# VIC: 1080p compositions per second on the CPU and on the GPU.
vic=$("$build/tests/troq_nvdec_bench" vic 20 2>/dev/null | grep '^vic ')
echo
printf "%-24s %12s %12s %8s\n" "VIC 1920x1080 RGBA" "GPU" "CPU" "ratio"
echo "$vic" | awk '$2 == "cpu" { cn = $3; cs = $4 } $2 == "gpu" { gn = $3; gs = $4 } END {
  printf "%-24s %12.1f %12.1f %8.2f\n", "jobs/s by wall time", gs ? gn / gs : 0, cn / cs,
    gs ? (gn / gs) / (cn / cs) : 0
}'
