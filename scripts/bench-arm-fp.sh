#!/usr/bin/env bash
# Speed of translated AArch32 floating-point and vector code: kernels of ours (n-body,
# matrix product and FFT in single and double precision on VFP; a 16-bit dot product and
# saturating pixel arithmetic vectorised for Advanced SIMD), each built for the host with
# clang-22 -O2 (native) and for the guest as A32 with VFPv4 and NEON (hard-float), and run
# natively, through the block translator (arm_kernel_bench) and under qemu-arm, side by side
# in one run. Prints seconds (best of three, translation time apart) and the ratios; every
# run of a kernel must print the same checksum.
#   scripts/bench-arm-fp.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"${JOBS:-4}" --target arm_kernel_bench >/dev/null
src=tests/common/cpu/arm/bench/fp_kernels.c
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
libs=/usr/lib/picolibc/arm-none-eabi/lib/release/thumb/v7-a+simd/hard
common=(-O2 -ffp-contract=off -fno-math-errno)
guest_flags=(--target=armv7a-none-eabihf -march=armv7-a -mfpu=neon-vfpv4 -mfloat-abi=hard
  -ffreestanding -nostdlib -DGUEST -marm)

best() { # best of three runs of "$@": the first number the command prints on stderr
  local b="" t
  for _ in 1 2 3; do
    t=$("$@" 2>&1 >"$out/stdout" | awk '{print $1}')
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN{exit !(t<b)}'; then b=$t; fi
  done
  echo "$b"
}
qemu_time() { # wall time of a qemu run
  local s e
  s=$(date +%s.%N)
  qemu-arm -cpu max "$1" >"$out/stdout"
  e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN{printf "%.6f\n", e-s}' >&2
}

names=(nbody_f32 nbody_f64 matmul_f32 matmul_f64 fft_f32 fft_f64 dot_s16 pixel_sat)
printf '%-11s %10s %10s %10s %9s %9s %11s %7s\n' kernel native_s transl_s qemu_s \
  x_native qemu/nat transl/qemu blocks
for k in 0 1 2 3 4 5 6 7; do
  name=${names[$k]}
  clang-22 "${common[@]}" -DKERNEL=$k "$src" -o "$out/native$k"
  native=$(best "$out/native$k")
  want=$(cat "$out/stdout")
  clang-22 "${common[@]}" "${guest_flags[@]}" -DKERNEL=$k -c "$src" -o "$out/arm$k.o"
  ld.lld-22 -static -e _start "$out/arm$k.o" "$libs/libc.a" -o "$out/arm$k.elf"
  stats=$("$build/tests/arm_kernel_bench" "$out/arm$k.elf" 2>&1 >"$out/stdout")
  [ "$(cat "$out/stdout")" = "$want" ] || { echo "bench: $name: the translated run's checksum $(cat "$out/stdout") differs from $want" >&2; exit 1; }
  transl=$(best "$build/tests/arm_kernel_bench" "$out/arm$k.elf")
  blocks=$(echo "$stats" | awk '{print $3}')
  qemu=$(best qemu_time "$out/arm$k.elf")
  [ "$(cat "$out/stdout")" = "$want" ] || { echo "bench: $name: qemu's checksum differs" >&2; exit 1; }
  awk -v k="$name" -v n="$native" -v t="$transl" -v q="$qemu" -v b="$blocks" \
    'BEGIN{printf "%-11s %10.3f %10.3f %10.3f %9.2f %9.2f %11.2f %7d\n", k, n, t, q, t/n, q/n, t/q, b}'
done
